// SPDX-License-Identifier: Apache-2.0
// The blocking read and the queries that take from the ring (the design is described in
// receive.h).
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <limits>
#include <optional>
#include <utility>

#include "common/diagnostics.h"
#include "os/os.h"
#include "os/serial_ioctl.h"
#include "serial/receive/receive.h"

namespace halcyon {
namespace {

constexpr auto kEventWait = std::chrono::milliseconds(1000);

}  // namespace

int takeFromRing(PortInfo& port, ReadSink& sink, int at, int max) {
    int copied = 0;
    while (port.ringCount > 0 && copied < max) {
        const int chunk = std::min({max - copied, port.ringCount, port.ringSize - port.ringHead});
        sink.store(port.ringBuf.get() + port.ringHead, chunk, at + copied);
        port.ringHead += chunk;
        if (port.ringHead == port.ringSize) port.ringHead = 0;
        port.ringCount -= chunk;
        copied += chunk;
    }
    return copied;
}

namespace {

// Takes up to `max` bytes as takeFromRing does; a take from a full ring is a receive event and
// wakes the loop's wait for room. Once the loop has ended on a device end, the bytes it read
// and could not yet decode (the ring was full) are decoded here as room is made, so every
// byte received stays readable. Call with the lock.
int takeReceived(PortInfo& port, ReadSink& sink, int at, int max) {
    int copied = 0;
    for (;;) {
        const bool wasFull = port.ringCount == port.ringSize;
        copied += takeFromRing(port, sink, at + copied, max - copied);
        if (wasFull) {
            ++port.receiveEvents;
            port.cond.broadcast();  // wakes other reads waiting for this event
            port.roomWakeup.signal();
        }
        // Refilled at once, so that the ring is empty only once everything is taken.
        const bool refill =
            receiveEnded(port) && port.rawStart != port.rawEnd && port.ringCount < port.ringSize;
        if (refill) decodePending(port);
        if (!refill || copied == max) return copied;
    }
}

// True once nothing more can come: the loop ended on a device end and every byte it received
// was taken. Call with the lock.
bool receivedAllTaken(const PortInfo& port) {
    return receiveEnded(port) && port.ringCount == 0 && port.rawStart == port.rawEnd;
}

// Whether a waiting read may take input from the device itself instead of waiting on `cond`
// for the loop to hand it over: only while the loop runs and either waits for input or has
// left the device to reads (the lease allows it), nothing is buffered anywhere and the port is
// open. Call with the lock.
bool readerMayPollDevice(const PortInfo& port) {
    return port.lease.readerMayTake() && port.ringCount == 0 && port.rawStart == port.rawEnd &&
           port.receiveLoopActive.load() && port.isOpen.load() != 0;
}

// What a read of the device without waiting found: `count` bytes in readBuf, or none and
// `failed` when the read reported an error (a hung-up terminal answers EIO).
struct DeviceInput {
    ssize_t count = 0;
    bool failed = false;
};

DeviceInput readDeviceNow(PortInfo& port) {
    ssize_t n;
    do {
        n = os::read(port.fd.get(), port.readBuf.get(), kReadBufSize);
    } while (n < 0 && errno == EINTR);
    if (n > 0) return {n, false};
    return {0, n < 0 && errno != EAGAIN && errno != EWOULDBLOCK};
}

// Uses the device (taken through the lease) and takes its input without the lock, waiting for up to
// timeoutMs (-1: no limit) until it has some or the port is closed. Input found is read into
// readBuf and decoded exactly as the loop would, so the read wakes as soon as the device has
// something, without a hand-over between threads. Returns 0, ETIMEDOUT or EINTR. Called and
// returns with the lock held.
int pollDeviceForRead(PortInfo& port, PortLock& lock, int timeoutMs) {
    port.lease.takeForRead();
    lock.unlock();
    // Under a steady stream the driver has mostly refilled by the time the read comes back, so
    // the read comes first and the poll only when the device is empty.
    DeviceInput got = readDeviceNow(port);
    int ready = 1;
    int pollError = 0;
    short events = 0;
    if (got.count == 0 && !got.failed) {
        pollfd fds[2] = {{port.fd.get(), POLLIN, 0}, {port.closeWakeup.fd(), POLLIN, 0}};
        ready = os::poll(fds, 2, timeoutMs);
        pollError = errno;
        events = ready > 0 ? fds[0].revents : 0;
        if ((events & POLLIN) != 0 && port.isOpen.load() != 0) got = readDeviceNow(port);
    }
    lock.lock();
    if (got.count > 0) {
        port.lease.giveBackFromRead(DeviceLease::ReadResult::Input);
        port.rawStart = 0;
        port.rawEnd = static_cast<int>(got.count);
        decodePending(port);  // the ring is empty and holds a whole readBuf
    } else if (got.failed || (events & (POLLERR | POLLHUP | POLLNVAL)) != 0 ||
               (ready < 0 && pollError != EINTR)) {
        // A hang-up or failure (a hung-up terminal may report POLLIN with it, and its read
        // fails): the loop takes the device back, finds the same and ends; reads wait on
        // `cond` from now on instead of polling the device again.
        port.lease.giveBackFromRead(DeviceLease::ReadResult::Failed);
    } else {
        port.lease.giveBackFromRead(DeviceLease::ReadResult::NoInput);
    }
    // Wakes the other reads waiting on `cond` and the event wait.
    port.cond.broadcast();
    if (ready < 0 && pollError == EINTR) return EINTR;
    return ready == 0 ? ETIMEDOUT : 0;
}

// Waits until a receive event newer than `seen` or a close, or the deadline (none: no limit).
// Returns 0, ETIMEDOUT, EINTR or the condition wait's error. Called and returns with the lock.
int waitForReceive(PortInfo& port, PortLock& lock,
                   const std::chrono::steady_clock::time_point* deadline, unsigned seen) {
    using std::chrono::steady_clock;
    for (;;) {
        if (port.receiveEvents != seen || port.isOpen.load() == 0 || receiveEnded(port)) return 0;
        const auto now = steady_clock::now();
        if (deadline != nullptr && now >= *deadline) return ETIMEDOUT;
        if (readerMayPollDevice(port)) {
            int timeoutMs = -1;
            if (deadline != nullptr) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now);
                timeoutMs = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
            }
            // A signal that ends the poll early ends no wait: the next pass polls again for
            // the time left to the deadline.
            pollDeviceForRead(port, lock, timeoutMs);
            continue;
        }
        // This read waits on `cond`: it asks the loop for the lease, or, when the reads hold
        // it with bytes still in the ring and nobody uses the device, gives it back, so that
        // the loop moves the input meanwhile and new data ends the wait.
        port.lease.beforeReadWaits(port.receiveLoopActive.load());
        const int rc = deadline != nullptr ? port.cond.waitUntil(port.mutex, *deadline)
                                           : port.cond.wait(port.mutex);
        if (rc == ETIMEDOUT) {
            return (port.receiveEvents != seen || port.isOpen.load() == 0) ? 0 : ETIMEDOUT;
        }
        if (rc != 0) return rc;
    }
}

}  // namespace

ReadOutcome readFromRing(PortInfo& port, ReadSink& sink, int length, int timeoutMs, int threshold) {
    ReadOutcome out;
    PortLock lock(port);
    if (const int rc = lock.lock(); rc != 0) {
        diagnostics::printErr("Error %d locking mutex from read\n", rc);
        return out;
    }
    port.lease.readStarted();
    int waits = 0;
    for (;;) {
        out.total += takeReceived(port, sink, out.total, length - out.total);

        if (port.framingByte.load(std::memory_order_relaxed) != -1 && port.framingByteCount > 0) {
            port.framingByteCount = 0;
            break;
        }
        if (timeoutMs == 0 || threshold == 0 || receivedAllTaken(port)) break;
        if (threshold > 0 && out.total >= std::min(length, threshold)) break;
        if (timeoutMs > 0 && waits >= 1) break;
        if (timeoutMs < 0 && threshold < 0 && (out.total > 0 || length <= 0)) break;

        // A wake-up counts only with a new receive event or a close.
        const unsigned seen = port.receiveEvents;
        if (timeoutMs > 0) {
            const auto deadline =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
            const int rc = waitForReceive(port, lock, &deadline, seen);
            if (rc == 0 || rc == ETIMEDOUT) {
                ++waits;
            } else if (rc == EINTR) {
                break;
            } else {
                errno = rc;
                diagnostics::printErrno("cond_timedwait error in read");
                break;
            }
        } else {
            for (;;) {
                const int rc = waitForReceive(port, lock, nullptr, seen);
                if (rc == 0) break;
                if (rc != EINTR) {
                    diagnostics::printErr(
                        "Unexpected error in tessera.comm native code.\n"
                        "Please report this bug:\n"
                        "   HalcyonSerial, cond_wait(), rv=%d, errno=%d\n",
                        rc, errno);
                }
            }
        }
        if (port.isOpen.load() == 0) break;
    }
    out.portClosed = port.isOpen.load() == 0;
    out.endOfInput = receivedAllTaken(port);
    port.lease.readEnded();
    if (const int rc = lock.unlock(); rc != 0) {
        diagnostics::printErr("Error %d unlocking mutex from read\n", rc);
    }
    return out;
}

int availableBytes(PortInfo& port) {
    PortLock lock(port);
    if (const int rc = lock.lock(); rc != 0) {
        diagnostics::printErr("available: Error %d locking mutex\n", rc);
        return 0;
    }
    const int count = port.ringCount;
    if (const int rc = lock.unlock(); rc != 0) {
        diagnostics::printErr("available: Err %d unlocking mutex\n", rc);
    }
    return count;
}

void waitForEvent(PortInfo& port) {
    const auto deadline = std::chrono::steady_clock::now() + kEventWait;
    PortLock lock(port);
    if (lock.lock() != 0) return;
    // The first wait after the loop ended returns at once, so that an end that came just
    // before the wait is seen; later ones wait as before instead of returning at once forever.
    if (receiveEnded(port) && !port.eventWaitSawEnd) {
        port.eventWaitSawEnd = true;
        return;
    }
    port.cond.waitUntil(port.mutex, deadline);
    if (receiveEnded(port)) port.eventWaitSawEnd = true;
}

namespace {

// The driver's breaks, respectively parity and framing errors together, as counted so far;
// nullopt where the driver keeps no counters.
std::optional<std::pair<long long, long long>> driverCounts(int fd) {
    os::ErrorCounters c;
    if (os::readErrorCounters(fd, c) != 0) return std::nullopt;
    return std::pair{c.breaks, c.parity + c.framing};
}

// What the driver counted since `seen`, which moves on to the count; 0 without counters.
int takeDriverCount(PortInfo& port, bool breaks) {
    const auto counts = driverCounts(port.fd.get());
    if (!counts) return 0;
    long long& seen = breaks ? port.driverBreaksSeen : port.driverErrorsSeen;
    const long long now = breaks ? counts->first : counts->second;
    const long long grown = std::max(now - seen, 0LL);
    seen = now;
    return static_cast<int>(std::min<long long>(grown, std::numeric_limits<int>::max()));
}

}  // namespace

int takeBreakCount(PortInfo& port) {
    PortLock lock(port);
    if (lock.lock() != 0) return 0;
    if (!port.errorMarks) return takeDriverCount(port, true);
    return std::exchange(port.breakCount, 0);
}

int takeParityErrorCount(PortInfo& port) {
    PortLock lock(port);
    if (lock.lock() != 0) return 0;
    if (!port.errorMarks) return takeDriverCount(port, false);
    return std::exchange(port.parityErrCount, 0);
}

void setErrorMarks(PortInfo& port, bool marks) {
    PortLock lock(port);
    if (lock.lock() != 0) return;
    if (port.errorMarks == marks) return;
    // A mark split by the switch is not finished under the other mode.
    port.escPending = 0;
    port.markPending = 0;
    if (!marks) {
        const auto counts = driverCounts(port.fd.get());
        port.driverBreaksSeen = counts ? counts->first : 0;
        port.driverErrorsSeen = counts ? counts->second : 0;
    }
    port.errorMarks = marks;
}

bool errorMarks(PortInfo& port) {
    PortLock lock(port);
    if (lock.lock() != 0) return true;
    return port.errorMarks;
}

bool errorCountsAvailable(PortInfo& port) {
    PortLock lock(port);
    if (lock.lock() != 0) return false;
    return port.errorMarks || driverCounts(port.fd.get()).has_value();
}

void setFramingByte(PortInfo& port, int value) {
    port.framingByte.store(value & 0xFF, std::memory_order_relaxed);
}

void clearFramingByte(PortInfo& port) {
    port.framingByte.store(-1, std::memory_order_relaxed);
}

}  // namespace halcyon
