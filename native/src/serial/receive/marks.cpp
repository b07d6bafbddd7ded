// SPDX-License-Identifier: Apache-2.0
#include "serial/receive/marks.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "common/diagnostics.h"
#include "os/serial_ioctl.h"
#include "serial/receive/receive.h"

namespace halcyon {
namespace {

// The driver's overrun count, or -1 where it keeps none. Without the lock: it asks the driver.
long long driverOverruns(const PortInfo& port) {
    os::ErrorCounters counters;
    return os::readErrorCounters(port.fd.get(), counters) == 0 ? counters.overruns : -1;
}

// The logs of the ports that keep positions, by record. An entry whose record is gone (its
// weak reference expired) belongs to no live port, even where a new record took its address;
// such entries are dropped when a port turns positions on. Lookups, one per decode and per take
// of every port while any keeps positions, share the lock; `active` lets every port skip the
// table while none does.
struct MarkLogs {
    struct Entry {
        std::weak_ptr<PortInfo> owner;
        std::unique_ptr<MarkLog> log;
    };
    std::shared_mutex mutex;
    std::unordered_map<const PortInfo*, Entry> entries;
    std::atomic<int> active{0};
};

MarkLogs& logs() {
    static MarkLogs all;
    return all;
}

}  // namespace

void MarkLog::syncWithRing(int ringCount) {
    const std::uint64_t unread = produced_ - consumed_;
    if (static_cast<std::uint64_t>(ringCount) >= unread) return;
    take(static_cast<int>(unread - static_cast<std::uint64_t>(ringCount)), [](int, MarkKind) {});
}

MarkLog* markLogOf(const PortInfo& port) {
    MarkLogs& all = logs();
    if (all.active.load(std::memory_order_acquire) == 0) return nullptr;
    const std::shared_lock guard(all.mutex);
    const auto it = all.entries.find(&port);
    if (it == all.entries.end() || it->second.owner.expired()) return nullptr;
    return it->second.log.get();
}

MarkLog& keepMarkPositions(const PortRef& port) {
    if (MarkLog* log = markLogOf(*port); log != nullptr) return *log;
    MarkLogs& all = logs();
    const std::unique_lock guard(all.mutex);
    for (auto it = all.entries.begin(); it != all.entries.end();) {
        if (it->second.owner.expired()) {
            it = all.entries.erase(it);
            all.active.fetch_sub(1, std::memory_order_release);
        } else {
            ++it;
        }
    }
    auto [it, added] = all.entries.try_emplace(port.get());
    if (added) {
        it->second.owner = port;
        it->second.log = std::make_unique<MarkLog>();
        // The ring's bytes before now have no marks: they count as produced, unread.
        it->second.log->produced(port->ringCount);
        all.active.fetch_add(1, std::memory_order_release);
    }
    return *it->second.log;
}

MarkedReceiveOutcome receiveMarked(const PortRef& port, ReadSink& sink, ReceiveRequest request) {
    MarkedReceiveOutcome out;
    const long long before = driverOverruns(*port);
    {
        PortLock lock(*port);
        if (const int rc = lock.lock(); rc != 0) {
            diagnostics::printErr("Error %d locking mutex from receive\n", rc);
            out.receive.why = ReceiveEnd::Woken;
            return out;
        }
        MarkLog& log = keepMarkPositions(port);
        if (log.overrunsSeen < 0) log.overrunsSeen = before;
    }
    request.stopByte = -1;
    out.receive = receiveFromRing(*port, sink, request);
    const long long after = driverOverruns(*port);
    PortLock lock(*port);
    if (lock.lock() == 0) {
        if (MarkLog* log = markLogOf(*port); log != nullptr && after >= 0) {
            out.overruns = log->overrunsSeen >= 0 ? after - log->overrunsSeen : 0;
            log->overrunsSeen = after;
        }
    }
    return out;
}

}  // namespace halcyon
