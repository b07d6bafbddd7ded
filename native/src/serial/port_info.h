// SPDX-License-Identifier: Apache-2.0
// The record of one open serial port, its lock helpers, and the process-wide table of open
// ports that maps Java's int handles to records.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "os/os.h"
#include "os/sync.h"
#include "os/unique_fd.h"
#include "serial/notices.h"
#include "serial/receive/device_lease.h"
#include "serial/receive/mark_log.h"
#include "serial/transmit.h"

namespace halcyon {

inline constexpr int kRingSize = 8192;
inline constexpr int kReadBufSize = 8192;

// Why the device gave out while the port was open; the values are the Java side's.
enum class DeviceEnd : int {
    None = 0,
    HungUp = 1,   // the device hung up (a carrier loss, the far end of a pseudo-terminal closed)
    Removed = 2,  // the device is gone (a USB adapter unplugged: its node was deleted)
    Failed = 3,   // receiving failed for another reason
};

// What the receive loop keeps while it is idle: it returned instead of waiting for input (the
// device lent to waiting reads and watched by the notice hub) or for reads in progress to give
// the device back, and goes on where it was when it is called again (runReceiveLoopUntilIdle).
struct IdleLoop {
    bool idle = false;
    // Idle where it would wait for the reads to give the device back (DeviceLease::parkIdle),
    // not for input.
    bool forReads = false;
    bool readAheadTried = false;
    bool watchInput = true;
    bool wokenForInput = false;
    unsigned readerReadsAtPoll = 0;
};

// One open serial port. Fields are named as the Java side's documentation names them.
// Receive fields (ring, decoder state, counters) are guarded by `mutex`.
struct PortInfo {
    explicit PortInfo(UniqueFd device);
    PortInfo(const PortInfo&) = delete;
    PortInfo& operator=(const PortInfo&) = delete;

    // The device. Closed with the record, by whoever lets go of it last: normally the receive
    // loop ending after close; a read or write in progress keeps it open until it returns.
    // The number stays the same for the record's life: a release puts a stand-in behind it.
    UniqueFd fd;
    Mutex mutex;
    CondVar cond;
    // Wakes the receive loop out of its idle poll when the port is closed.
    os::Wakeup closeWakeup;
    // Wakes the receive loop out of its wait for ring space when a read made room.
    os::Wakeup roomWakeup;

    std::unique_ptr<std::uint8_t[]> ringBuf;
    std::unique_ptr<std::uint8_t[]> readBuf;

    // 1 while open; set to 0 exactly once, by close, under the lock. Read without the lock by
    // the receive loop after its idle poll.
    std::atomic<int> isOpen{1};

    // Guarded by `mutex`; grows only when the device is released with more bytes held than
    // fit (releaseDevice), after the receive loop has ended.
    int ringSize = kRingSize;
    int ringHead = 0;
    int ringCount = 0;
    int escPending = 0;
    int markPending = 0;
    int breakCount = 0;
    int parityErrCount = 0;
    // The receive mode, guarded by `mutex`. true (the default): the device marks breaks and
    // errors in its input (parity marking) and the decoder takes the marks out and counts them
    // in breakCount and parityErrCount. false (fast receive): the input is plain data, copied
    // as it comes, and the counts are the driver's own (TIOCGICOUNT), taken from the counters'
    // values at driverBreaksSeen and driverErrorsSeen on.
    bool errorMarks = true;
    long long driverBreaksSeen = 0;
    long long driverErrorsSeen = 0;
    // -1 for none, else a byte value; written without the lock by nSetFramingByte.
    std::atomic<int> framingByte{-1};
    int framingByteCount = 0;
    // Where the breaks and errors are among the ring's bytes, once a marked receive turned
    // positions on (receiveMarked); null until then. Guarded by `mutex`.
    std::unique_ptr<MarkLog> markLog;

    // Line state: which of the Java side's hardware flow-control keys were set last
    // (CRTSCTS realises both, so the port remembers the keys). Bit 0: in, bit 1: out.
    std::atomic<int> hardFlowKeys{0};

    // Receive state. Raw bytes read from the device that did not fit into the ring yet lie
    // undecoded at readBuf[rawStart, rawEnd), guarded by `mutex`. The device is read by one
    // thread at a time (see `lease`), so bytes keep their order whichever thread reads them:
    // the receive loop, or a waiting read that takes the device's input itself.
    // receiveLoopActive refuses a second loop on the same port.
    int rawStart = 0;
    int rawEnd = 0;
    std::atomic<bool> receiveLoopActive{false};
    // Counts the receive events a waiting read ends on (new data, a counter change, a full
    // ring, room made in a full ring); guarded by `mutex`. A read that wakes without a new
    // event, as after a broadcast for bytes it already took, waits on.
    unsigned receiveEvents = 0;
    // Set once, under `mutex`, by the receive loop as it ends while the port is open (a hang-up
    // or a failure of the device); read without the lock too. Reads then end once the ring and
    // the undecoded bytes are empty, which they decode themselves from then on.
    std::atomic<DeviceEnd> deviceEnd{DeviceEnd::None};
    // The event wait has returned since the loop ended (guarded by `mutex`): its first call
    // after the end returns at once, later calls wait as before.
    bool eventWaitSawEnd = false;
    // Who may read the device and readBuf without the lock: the loop or the waiting reads.
    // Guarded by `mutex`.
    DeviceLease lease;
    // The device was let go after its end (releaseDevice): `fd` names a hung-up stand-in and
    // the received bytes are all in the ring. Set once, under `mutex`.
    std::atomic<bool> deviceReleased{false};
    // A release was asked for while the receive loop ran: the loop releases the device as it
    // ends on a device end. Guarded by `mutex`.
    bool releaseAsked = false;

    // The notices armed on the port (notices.h), guarded by `mutex`; the handle is set as the
    // record is linked into the table.
    PortNotices notices;
    // The receive loop's state while it is idle (runReceiveLoopUntilIdle), guarded by `mutex`.
    IdleLoop idleLoop;

    // True once every resource of the record was created.
    bool complete() const;
};

// Whether the receive loop has ended on a device end; the reads own readBuf from then on. Call
// with the lock.
inline bool receiveEnded(const PortInfo& port) {
    return port.deviceEnd.load() != DeviceEnd::None && !port.receiveLoopActive.load();
}

// Whether the device `fd` has hung up or gone right now (its poll reports a hang-up or an
// error): Removed when its node was deleted (a pseudo-terminal's node goes with every hang-up,
// so a pseudo-terminal counts as hung up), HungUp otherwise; None while it is up.
DeviceEnd probeDeviceEnd(int fd);

// The port's recorded device end, or, while none is recorded, what the device shows now. A
// recorded hang-up reads as Removed once the node is gone: an unplugged USB adapter hangs up
// first and loses its node a moment later.
DeviceEnd currentDeviceEnd(const PortInfo& port);

// The port's modem lines, for a caller that reports a failed query: once the device has hung
// up or gone it is not asked any more (its query fails with EIO then, and a USB adapter's
// driver may hold a query to an adapter being pulled out for seconds), and the result is EIO.
transmit::ModemLines readPortModemLines(const PortInfo& port);

// "device hung up", "device removed", "device failed", or null for None.
const char* deviceEndMessage(DeviceEnd end);

using PortRef = std::shared_ptr<PortInfo>;

// Take and release the port's mutex; 0 or the lock call's error number.
int port_lock(PortInfo& port);
int port_unlock(PortInfo& port);

// Holds the port lock through port_lock/port_unlock and gives it back on every way out.
class PortLock {
public:
    explicit PortLock(PortInfo& port) : port_(port) {}
    PortLock(const PortLock&) = delete;
    PortLock& operator=(const PortLock&) = delete;
    ~PortLock() {
        if (held_) port_unlock(port_);
    }
    int lock() {
        const int rc = port_lock(port_);
        held_ = rc == 0;
        return rc;
    }
    int unlock() {
        held_ = false;
        return port_unlock(port_);
    }
    bool held() const { return held_; }

private:
    PortInfo& port_;
    bool held_ = false;
};

// The process-wide list of open ports. Handles are positive, increase monotonically and are
// never reused within the process, so a stale handle can never reach a newer port.
class PortTable {
public:
    // Links the record in and returns its new handle.
    int insert(PortRef port);
    // The record of an open port, or null for an unknown or closed handle.
    PortRef find(int handle) const;
    // Removes the record from the table and returns it, or null when not there.
    PortRef unlink(int handle);
    // Handles of the open ports, most recently opened first.
    std::vector<int> handles() const;

private:
    mutable std::mutex lock_;
    std::map<int, PortRef> ports_;
    int nextHandle_ = 1;
};

// The table that the JNI entry points use. Never destroyed, so that a thread still inside the
// library while the process exits finds it intact.
PortTable& allports();

}  // namespace halcyon
