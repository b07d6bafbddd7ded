// SPDX-License-Identifier: Apache-2.0
#include "serial/port_info.h"

#include <sys/sysmacros.h>

#include <cerrno>
#include <limits>
#include <stdexcept>

#include "common/never_destroyed.h"

namespace halcyon {

// Holds the state of an open port, works out whether its device is still there, and keeps the
// table from integer handles to ports. A new port takes over the descriptor and gets two buffers
// with unset contents; complete() then tells whether its locks and wake-ups came up. The device
// state combines the end recorded in the port with a fresh poll, and modem lines are read only
// when neither shows an end. The table has its own lock, separate from the lock of each port.
PortInfo::PortInfo(UniqueFd device)
    : fd(std::move(device)),
      ringBuf(std::make_unique_for_overwrite<std::uint8_t[]>(kRingSize)),
      readBuf(std::make_unique_for_overwrite<std::uint8_t[]>(kReadBufSize)) {}

bool PortInfo::complete() const {
    return mutex.initError() == 0 && cond.initError() == 0 && lease.initError() == 0 &&
           closeWakeup.valid() && roomWakeup.valid();
}

namespace {

// The Unix98 pseudo-terminal slaves' major numbers.
constexpr unsigned kPtySlaveMajorFirst = 136;
constexpr unsigned kPtySlaveMajorLast = 143;

// Whether the device's node was deleted (a USB adapter unplugged); a pseudo-terminal's node
// goes with every hang-up, so it never counts.
bool nodeRemoved(int fd) {
    struct stat st {};
    // A deleted node leaves the open descriptor usable with a link count of 0. A failed fstat
    // counts as not removed.
    if (!os::fstatFd(fd, st) || st.st_nlink != 0) return false;
    const unsigned devMajor = major(st.st_rdev);
    return devMajor < kPtySlaveMajorFirst || devMajor > kPtySlaveMajorLast;
}

}  // namespace

DeviceEnd probeDeviceEnd(int fd) {
    // With no events asked for, poll reports only a hang-up or an error, not pending input.
    pollfd probe{fd, 0, 0};
    // The zero timeout keeps this from blocking, and a failed poll is taken as no end.
    if (os::poll(&probe, 1, 0) <= 0 || (probe.revents & (POLLHUP | POLLERR | POLLNVAL)) == 0) {
        return DeviceEnd::None;
    }
    return nodeRemoved(fd) ? DeviceEnd::Removed : DeviceEnd::HungUp;
}

DeviceEnd currentDeviceEnd(const PortInfo& port) {
    // Loaded once so that the checks below judge the same value even if another thread records an
    // end meanwhile.
    const DeviceEnd recorded = port.deviceEnd.load();
    // The probe's answer is returned but not recorded in the port.
    if (recorded == DeviceEnd::None) return probeDeviceEnd(port.fd.get());
    // An unplugged adapter hangs up first and loses its node a moment later.
    if (recorded == DeviceEnd::HungUp && nodeRemoved(port.fd.get())) return DeviceEnd::Removed;
    return recorded;
}

transmit::ModemLines readPortModemLines(const PortInfo& port) {
    // Reports EIO without asking the driver once the device has ended.
    if (currentDeviceEnd(port) != DeviceEnd::None) return {std::nullopt, EIO};
    return transmit::readModemLines(port.fd.get());
}

// Gives nullptr for None, so check before using the result as a string.
const char* deviceEndMessage(DeviceEnd end) {
    switch (end) {
        case DeviceEnd::HungUp:
            return "device hung up";
        case DeviceEnd::Removed:
            return "device removed";
        case DeviceEnd::Failed:
            return "device failed";
        case DeviceEnd::None:
            break;
    }
    return nullptr;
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
    port->notices.handle = handle;  // before any other thread can find the record
    ports_.emplace(handle, std::move(port));
    return handle;
}

PortRef PortTable::find(int handle) const {
    std::lock_guard guard(lock_);
    // The reference is copied while the lock is held, so a concurrent unlink cannot erase the
    // entry halfway through.
    auto it = ports_.find(handle);
    return it == ports_.end() ? nullptr : it->second;
}

PortRef PortTable::unlink(int handle) {
    std::lock_guard guard(lock_);
    auto it = ports_.find(handle);
    if (it == ports_.end()) return nullptr;
    // Moved out before the erase, so when two threads unlink the same handle one gets the port and
    // the other nullptr.
    PortRef port = std::move(it->second);
    ports_.erase(it);
    return port;
}

std::vector<int> PortTable::handles() const {
    std::lock_guard guard(lock_);
    std::vector<int> out;
    out.reserve(ports_.size());
    // Walks backwards, giving the newest handle first. The list is a snapshot, so a later find may
    // return nullptr for a handle in it.
    for (auto it = ports_.rbegin(); it != ports_.rend(); ++it) out.push_back(it->first);
    return out;
}

PortTable& allports() {
    // Created on first use and kept past static destruction, so threads still running at process
    // exit can use the table.
    static NeverDestroyed<PortTable> table;
    return table.get();
}

}  // namespace halcyon
