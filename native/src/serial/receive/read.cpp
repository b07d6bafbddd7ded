// SPDX-License-Identifier: Apache-2.0
// The blocking read and the queries that take from the ring (the design is described in
// receive.h).
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "common/diagnostics.h"
#include "os/os.h"
#include "os/serial_ioctl.h"
#include "serial/receive/marks.h"
#include "serial/receive/receive.h"
#include "serial/wait_token.h"

namespace halcyon {
namespace {

constexpr auto kEventWait = std::chrono::milliseconds(1000);

}  // namespace

int takeFromRing(PortInfo& port, ReadSink& sink, int at, int max) {
    int copied = 0;
    MarkLog* const log = markLogOf(port);
    if (log != nullptr) log->syncWithRing(port.ringCount);
    while (port.ringCount > 0 && copied < max) {
        const int chunk = std::min({max - copied, port.ringCount, port.ringSize - port.ringHead});
        sink.store(port.ringBuf.get() + port.ringHead, chunk, at + copied);
        if (log != nullptr) {
            log->take(chunk,
                      [&](int index, MarkKind kind) { sink.mark(at + copied + index, kind); });
        }
        port.ringHead += chunk;
        if (port.ringHead == port.ringSize) port.ringHead = 0;
        port.ringCount -= chunk;
        copied += chunk;
    }
    return copied;
}

namespace {

// The count of the first `max` ring bytes up to and with the first `stopByte`, or 0 when none
// of them is the stop byte. Call with the lock.
int countUpToStopByte(const PortInfo& port, int max, int stopByte) {
    const std::uint8_t* ring = port.ringBuf.get();
    const int total = std::min(max, port.ringCount);
    int looked = 0;
    while (looked < total) {
        const int at = (port.ringHead + looked) % port.ringSize;
        const int chunk = std::min(total - looked, port.ringSize - at);
        const void* found = std::memchr(ring + at, stopByte, static_cast<std::size_t>(chunk));
        if (found != nullptr) {
            return looked +
                   static_cast<int>(static_cast<const std::uint8_t*>(found) - (ring + at)) + 1;
        }
        looked += chunk;
    }
    return 0;
}

// Takes up to `max` bytes as takeFromRing does, and with `stopByte` (0 to 255; -1 for none) up
// to and with the first stop byte, which sets `*tookStopByte`; the bytes after it stay in the
// ring. A take from a full ring is a receive event and wakes the loop's wait for room. Once
// the loop has ended on a device end, the bytes it read and could not yet decode (the ring was
// full) are decoded here as room is made, so every byte received stays readable. Call with the
// lock.
int takeReceived(PortInfo& port, ReadSink& sink, int at, int max, int stopByte = -1,
                 bool* tookStopByte = nullptr) {
    int copied = 0;
    for (;;) {
        const bool wasFull = port.ringCount == port.ringSize;
        int take = max - copied;
        bool stop = false;
        if (stopByte >= 0) {
            if (const int upTo = countUpToStopByte(port, take, stopByte); upTo > 0) {
                take = upTo;
                stop = true;
            }
        }
        copied += takeFromRing(port, sink, at + copied, take);
        if (wasFull) {
            noteReceiveEvent(port);
            port.cond.broadcast();  // wakes other reads waiting for this event
            port.roomWakeup.signal();
        }
        // Refilled at once, so that the ring is empty only once everything is taken.
        const bool refill =
            receiveEnded(port) && port.rawStart != port.rawEnd && port.ringCount < port.ringSize;
        if (refill) decodePending(port);
        if (stop) {
            *tookStopByte = true;
            return copied;
        }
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
// timeoutMs (-1: no limit) until it has some, the port is closed or `token` (null: none) is
// woken. Input found is read into readBuf and decoded exactly as the loop would, so the read
// wakes as soon as the device has something, without a hand-over between threads. Returns 0,
// ETIMEDOUT or EINTR. Called and returns with the lock held.
int pollDeviceForRead(PortInfo& port, PortLock& lock, int timeoutMs, const WaitToken* token) {
    port.lease.takeForRead();
    lock.unlock();
    // Under a steady stream the driver has mostly refilled by the time the read comes back, so
    // the read comes first and the poll only when the device is empty.
    DeviceInput got = readDeviceNow(port);
    int ready = 1;
    int pollError = 0;
    short events = 0;
    if (got.count == 0 && !got.failed) {
        pollfd fds[3] = {{port.fd.get(), POLLIN, 0},
                         {port.closeWakeup.fd(), POLLIN, 0},
                         {token != nullptr ? token->fd() : -1, POLLIN, 0}};
        ready = os::poll(fds, token != nullptr ? 3 : 2, timeoutMs);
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

// Waits until a receive event newer than `seen` or a close, or the deadline (none: no limit),
// or a wake of `token` (null: none). Returns 0, ETIMEDOUT, EINTR, ECANCELED for the wake (left
// pending for the caller to consume) or the condition wait's error. Called and returns with the
// lock.
int waitForReceive(PortInfo& port, PortLock& lock,
                   const std::chrono::steady_clock::time_point* deadline, unsigned seen,
                   const WaitToken* token = nullptr) {
    using std::chrono::steady_clock;
    for (;;) {
        if (port.receiveEvents != seen || port.isOpen.load() == 0 || receiveEnded(port)) return 0;
        // Checked under the lock, which the waker takes after it sets the flag: a wake that
        // comes after this check finds the read waiting and broadcasts.
        if (token != nullptr && token->pending()) return ECANCELED;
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
            pollDeviceForRead(port, lock, timeoutMs, token);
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

ReceiveOutcome receiveFromRing(PortInfo& port, ReadSink& sink, const ReceiveRequest& request) {
    using std::chrono::steady_clock;
    ReceiveOutcome out;
    // One deadline for the whole call, however many waits it takes.
    std::optional<steady_clock::time_point> deadline;
    if (request.timeoutMs > 0) {
        deadline = steady_clock::now() + std::chrono::milliseconds(request.timeoutMs);
    }
    const int length = std::max(request.length, 0);
    const int minimum = std::clamp(request.minimum, 0, length);
    const int stopByte = request.stopByte >= 0 && request.stopByte <= 0xFF ? request.stopByte : -1;
    WaitToken* const token = request.token;

    PortLock lock(port);
    if (const int rc = lock.lock(); rc != 0) {
        diagnostics::printErr("Error %d locking mutex from receive\n", rc);
        out.why = ReceiveEnd::Woken;
        return out;
    }
    port.lease.readStarted();
    for (;;) {
        bool tookStopByte = false;
        out.count +=
            takeReceived(port, sink, out.count, length - out.count, stopByte, &tookStopByte);
        if (tookStopByte) {
            out.why = ReceiveEnd::StopByte;
            break;
        }
        if (port.framingByte.load(std::memory_order_relaxed) != -1 && port.framingByteCount > 0) {
            port.framingByteCount = 0;
            out.why = ReceiveEnd::Framed;
            break;
        }
        if (receivedAllTaken(port)) {
            out.why = ReceiveEnd::Ended;
            break;
        }
        if (out.count >= minimum) {
            out.why = ReceiveEnd::Enough;
            break;
        }
        if (port.isOpen.load() == 0) {
            // Closed while the receive waited: what it took is the caller's.
            out.portClosed = true;
            out.why = ReceiveEnd::Woken;
            break;
        }
        if (token != nullptr && token->consume()) {
            out.why = ReceiveEnd::Woken;
            break;
        }
        if (request.timeoutMs == 0 || (deadline && steady_clock::now() >= *deadline)) {
            out.why = ReceiveEnd::TimedOut;
            break;
        }
        const int rc =
            waitForReceive(port, lock, deadline ? &*deadline : nullptr, port.receiveEvents, token);
        // A receive event, a close, the device's end, a wake, the deadline or a signal: each
        // pass takes what came and looks again.
        if (rc != 0 && rc != ETIMEDOUT && rc != EINTR && rc != ECANCELED) {
            errno = rc;
            diagnostics::printErrno("cond_wait error in receive");
            out.why = ReceiveEnd::Woken;
            break;
        }
    }
    port.lease.readEnded();
    if (const int rc = lock.unlock(); rc != 0) {
        diagnostics::printErr("Error %d unlocking mutex from receive\n", rc);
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

EventWait awaitReceiveEvent(PortInfo& port, long long seen, int timeoutMs) {
    using std::chrono::steady_clock;
    const auto deadline = steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    EventWait out;
    PortLock lock(port);
    if (lock.lock() != 0) return out;
    for (;;) {
        out.count = port.receiveEvents;
        out.closed = port.isOpen.load() == 0;
        if (out.closed || receiveEnded(port) || static_cast<long long>(out.count) != seen ||
            timeoutMs == 0) {
            return out;
        }
        const int rc =
            timeoutMs < 0 ? port.cond.wait(port.mutex) : port.cond.waitUntil(port.mutex, deadline);
        if (rc == ETIMEDOUT) {
            out.count = port.receiveEvents;
            out.closed = port.isOpen.load() == 0;
            return out;
        }
        if (rc != 0) return out;
    }
}

namespace {

// The driver's breaks, respectively parity and framing errors together, as counted so far;
// nullopt where the driver keeps no counters.
std::optional<std::pair<long long, long long>> driverCounts(int fd) {
    os::ErrorCounters c;
    if (os::readErrorCounters(fd, c) != 0) return std::nullopt;
    return std::pair{c.breaks, c.parity + c.framing};
}

// Breaks (`breaks`) or parity and framing errors since the previous call. With error marks the
// decoder's count, which is reset; in fast receive what the driver counted since the count last
// taken, which moves on. The driver is asked without the lock (its request may block), and the
// count taken never moves back, so two calls that overlap count each error once.
int takeCount(PortInfo& port, bool breaks) {
    PortLock lock(port);
    if (lock.lock() != 0) return 0;
    for (;;) {
        if (port.errorMarks)
            return std::exchange(breaks ? port.breakCount : port.parityErrCount, 0);
        lock.unlock();
        const auto counts = driverCounts(port.fd.get());
        if (lock.lock() != 0) return 0;
        // Switched back to error marks meanwhile: the decoder's count is the one.
        if (port.errorMarks) continue;
        if (!counts) return 0;
        long long& seen = breaks ? port.driverBreaksSeen : port.driverErrorsSeen;
        const long long now = breaks ? counts->first : counts->second;
        const long long grown = std::max(now - seen, 0LL);
        seen = std::max(seen, now);
        return static_cast<int>(std::min<long long>(grown, std::numeric_limits<int>::max()));
    }
}

}  // namespace

int takeBreakCount(PortInfo& port) {
    return takeCount(port, true);
}

int takeParityErrorCount(PortInfo& port) {
    return takeCount(port, false);
}

void setErrorMarks(PortInfo& port, bool marks) {
    // The driver's counts now, asked before the lock: the start of fast receive's counting.
    const auto counts = marks ? std::nullopt : driverCounts(port.fd.get());
    PortLock lock(port);
    if (lock.lock() != 0) return;
    if (port.errorMarks == marks) return;
    // A mark split by the switch is not finished under the other mode.
    port.escPending = 0;
    port.markPending = 0;
    if (!marks) {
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
    {
        PortLock lock(port);
        if (lock.lock() != 0) return false;
        if (port.errorMarks) return true;
    }
    // Asked without the lock: the driver's request may block.
    return driverCounts(port.fd.get()).has_value();
}

void setFramingByte(PortInfo& port, int value) {
    port.framingByte.store(value & 0xFF, std::memory_order_relaxed);
}

void clearFramingByte(PortInfo& port) {
    port.framingByte.store(-1, std::memory_order_relaxed);
}

}  // namespace halcyon
