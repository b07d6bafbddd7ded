// SPDX-License-Identifier: Apache-2.0
#include "serial/port_info.h"

#include <limits>
#include <stdexcept>

#include "common/never_destroyed.h"

namespace halcyon {

PortInfo::PortInfo(UniqueFd device)
    : fd(std::move(device)),
      ringBuf(std::make_unique_for_overwrite<std::uint8_t[]>(kRingSize)),
      readBuf(std::make_unique_for_overwrite<std::uint8_t[]>(kReadBufSize)) {}

bool PortInfo::complete() const {
    return mutex.initError() == 0 && cond.initError() == 0 && lease.initError() == 0 &&
           closeWakeup.valid();
}

int port_lock(PortInfo& port) {
    return port.mutex.lock();
}

int port_unlock(PortInfo& port) {
    return port.mutex.unlock();
}

int PortTable::insert(PortRef port) {
    std::lock_guard guard(lock_);
    if (nextHandle_ == std::numeric_limits<int>::max()) {
        throw std::overflow_error("serial port handles exhausted");
    }
    const int handle = nextHandle_++;
    ports_.emplace(handle, std::move(port));
    return handle;
}

PortRef PortTable::find(int handle) const {
    std::lock_guard guard(lock_);
    auto it = ports_.find(handle);
    return it == ports_.end() ? nullptr : it->second;
}

PortRef PortTable::unlink(int handle) {
    std::lock_guard guard(lock_);
    auto it = ports_.find(handle);
    if (it == ports_.end()) return nullptr;
    PortRef port = std::move(it->second);
    ports_.erase(it);
    return port;
}

std::vector<int> PortTable::handles() const {
    std::lock_guard guard(lock_);
    std::vector<int> out;
    out.reserve(ports_.size());
    for (auto it = ports_.rbegin(); it != ports_.rend(); ++it) out.push_back(it->first);
    return out;
}

PortTable& allports() {
    static NeverDestroyed<PortTable> table;
    return table.get();
}

}  // namespace halcyon
