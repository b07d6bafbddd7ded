// SPDX-License-Identifier: Apache-2.0
#include "serial/receive/marks.h"

#include <memory>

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

}  // namespace

void MarkLog::syncWithRing(int ringCount) {
    // With 100 bytes produced, 60 consumed and 10 left in the ring, 40 count as unread, so the 30
    // oldest are taken and marks at positions 60 to 89 go with them.
    const std::uint64_t unread = produced_ - consumed_;
    if (static_cast<std::uint64_t>(ringCount) >= unread) return;
    take(static_cast<int>(unread - static_cast<std::uint64_t>(ringCount)), [](int, MarkKind) {});
}

MarkLog& keepMarkPositions(const PortRef& port) {
    if (!port->markLog) {
        port->markLog = std::make_unique<MarkLog>();
        // The ring's bytes before now have no marks: they count as produced, unread.
        port->markLog->produced(port->ringCount);
    }
    return *port->markLog;
}

MarkedReceiveOutcome receiveMarked(const PortRef& port, ReadSink& sink, ReceiveRequest request) {
    MarkedReceiveOutcome out;
    // Asked before the receive, so that on the first marked call overruns during its wait are
    // counted.
    const long long before = driverOverruns(*port);
    {
        PortLock lock(*port);
        if (const int rc = lock.lock(); rc != 0) {
            diagnostics::printErr("Error %d locking mutex from receive\n", rc);
            out.receive.why = ReceiveEnd::Woken;
            return out;
        }
        MarkLog& log = keepMarkPositions(port);
        // Set only while still -1: later calls keep the previous count, so overruns between two
        // calls are reported too.
        if (log.overrunsSeen < 0) log.overrunsSeen = before;
    }
    // A marked receive never ends on a stop byte; `request` is a copy, so the caller's stays
    // unchanged.
    request.stopByte = -1;
    out.receive = receiveFromRing(*port, sink, request);
    const long long after = driverOverruns(*port);
    PortLock lock(*port);
    if (lock.lock() == 0) {
        if (MarkLog* log = markLogOf(*port); log != nullptr && after >= 0) {
            // With 5 seen before and 8 now, this call reports 3 and the next one counts from 8.
            out.overruns = log->overrunsSeen >= 0 ? after - log->overrunsSeen : 0;
            log->overrunsSeen = after;
        }
    }
    return out;
}

}  // namespace halcyon
