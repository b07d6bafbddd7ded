// SPDX-License-Identifier: Apache-2.0
#include "serial/receive/receive.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

#include "os/os.h"

namespace halcyon {
namespace {

constexpr std::uint8_t kEscape = 0xFF;
constexpr auto kSpaceWait = std::chrono::milliseconds(3000);
constexpr auto kEventWait = std::chrono::milliseconds(1000);
// Free room in readBuf worth a read while the ring is full.
constexpr int kReadAhead = kReadBufSize / 4;
// How long reads keep the device after their last activity before the loop takes it back:
// input that arrives while no read is in progress waits at most this long in the driver.
constexpr auto kDeviceLease = std::chrono::milliseconds(1);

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

std::size_t countByte(const std::uint8_t* p, std::size_t n, std::uint8_t value) {
    std::size_t found = 0;
    const std::uint8_t* end = p + n;
    while (p < end) {
        const void* hit = std::memchr(p, value, static_cast<std::size_t>(end - p));
        if (hit == nullptr) break;
        ++found;
        p = static_cast<const std::uint8_t*>(hit) + 1;
    }
    return found;
}

// Copies a run of plain bytes into the ring at w, wrapping at the end: at most two blocks.
void copyIntoRing(std::uint8_t* ring, int size, int& w, const std::uint8_t* src, int n) {
    const int first = std::min(n, size - w);
    std::memcpy(ring + w, src, static_cast<std::size_t>(first));
    if (first < n) std::memcpy(ring, src + first, static_cast<std::size_t>(n - first));
    w += n;
    if (w >= size) w -= size;
}

void printBail() {
    std::fputs("in bail:\n", stdout);
    std::fflush(stdout);
}

enum class DeviceRead { Got, NoInput, End };

// True when the device reports a hang-up or an error right now.
bool deviceHungUp(int fd) {
    pollfd probe{fd, POLLIN, 0};
    return os::poll(&probe, 1, 0) > 0 && (probe.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

// Reads what the device holds into the empty readBuf, without waiting and without the lock;
// the caller holds the device (deviceBusy), so no other thread reads it or touches readBuf
// meanwhile and bytes keep their order. `inputReported`: a poll said input was there and no
// waiting read has taken the device's input since; a read of nothing then means end of input.
// Got: `count` bytes in readBuf. End: the loop must stop (a hang-up quietly, anything else
// reported here).
DeviceRead readInput(PortInfo& port, bool inputReported, int& count) {
    const int fd = port.fd.get();
    ssize_t n;
    do {
        n = os::read(fd, port.readBuf.get(), kReadBufSize);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        count = static_cast<int>(n);
        return DeviceRead::Got;
    }
    // A terminal in non-canonical mode with VMIN 0 answers 0 when it holds nothing, so 0 means
    // "no input" unless a poll has just reported input that nobody else took.
    if ((n < 0 && errno == EAGAIN) || (n == 0 && !inputReported)) return DeviceRead::NoInput;
    const int readError = n < 0 ? errno : 0;
    // After a hang-up, whatever arrived before it has been taken, and the hang-up ends the loop
    // quietly; anything else is reported.
    if (!deviceHungUp(fd)) {
        errno = readError;
        std::perror("Read error: bailing \n");
    }
    return DeviceRead::End;
}

enum class InputWait { Input, Stop };

// Waits without the lock until the device has input, the port is closed, or the device hangs
// up or fails (a failed poll is reported). No time limit: close makes closeWakeup readable, so
// an idle port never wakes.
InputWait waitForInput(PortInfo& port) {
    pollfd fds[2] = {{port.fd.get(), POLLIN, 0}, {port.closeWakeup.fd(), POLLIN, 0}};
    for (;;) {
        fds[0].revents = 0;
        fds[1].revents = 0;
        if (os::poll(fds, 2, -1) < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            std::perror("HalcyonSerial [nReaderThread() - poll error]");
            return InputWait::Stop;
        }
        if (port.isOpen.load() == 0) return InputWait::Stop;
        const short events = fds[0].revents;
        if ((events & POLLIN) != 0) return InputWait::Input;
        if ((events & (POLLERR | POLLHUP | POLLNVAL)) != 0) return InputWait::Stop;
    }
}

// With the ring full: moves the undecoded bytes to the start of readBuf and adds what the
// driver holds now behind them, without waiting; the device is read without the lock, holding
// it through deviceBusy. A failure shows again on the next read. Called and returns with the
// lock.
void readAhead(PortInfo& port, PortLock& lock) {
    std::uint8_t* buf = port.readBuf.get();
    const int pending = port.rawEnd - port.rawStart;
    if (port.rawStart > 0) {
        std::memmove(buf, buf + port.rawStart, static_cast<std::size_t>(pending));
        port.rawStart = 0;
        port.rawEnd = pending;
    }
    const int end = port.rawEnd;
    port.deviceBusy = true;
    lock.unlock();
    ssize_t n;
    do {
        n = os::read(port.fd.get(), buf + end, static_cast<std::size_t>(kReadBufSize - end));
    } while (n < 0 && errno == EINTR);
    lock.lock();
    port.deviceBusy = false;
    if (n > 0) port.rawEnd += static_cast<int>(n);
}

// Decodes as much of the undecoded raw bytes as the ring takes; true when the ring or an error
// counter changed (a receive event), so waiters are to be woken. Call with the lock.
bool decodePending(PortInfo& port) {
    const unsigned events = port.receiveEvents;  // decodeIntoRing counts a change as an event
    const std::size_t used = decodeIntoRing(port, port.readBuf.get() + port.rawStart,
                                            static_cast<std::size_t>(port.rawEnd - port.rawStart));
    port.rawStart += static_cast<int>(used);
    if (port.rawStart == port.rawEnd) port.rawStart = port.rawEnd = 0;
    return port.receiveEvents != events;
}

// Records that a read used the device or ended while reads own it, and wakes the loop if it
// waits without a time limit, so that it measures the lease from now. Call with the lock.
void noteReaderActivity(PortInfo& port) {
    port.readerActivity = std::chrono::steady_clock::now();
    if (port.loopParked) {
        port.loopParked = false;
        port.loopCond.broadcast();
    }
}

// Gives the device back to the loop and wakes it. Call with the lock.
void returnDeviceToLoop(PortInfo& port) {
    port.readerOwnsDevice = false;
    port.loopParked = false;
    port.loopCond.broadcast();
}

// The loop's wait while reads own the device. True when the loop takes the device back: no
// read is in progress and none has been active for kDeviceLease. Otherwise waits on loopCond
// and returns false. Called and returns with the lock.
bool waitOutReaderLease(PortInfo& port) {
    const auto leaseEnd = port.readerActivity + kDeviceLease;
    if (std::chrono::steady_clock::now() < leaseEnd) {
        port.loopCond.waitUntil(port.mutex, leaseEnd);
        return false;
    }
    if (port.activeReads == 0) {
        port.readerOwnsDevice = false;
        return true;
    }
    // A read is in progress but waits on a quiet device: no time limit, so an idle port does
    // not wake; that read's next activity, its end, a hang-up or a close wakes the loop.
    port.loopParked = true;
    port.loopCond.wait(port.mutex);
    port.loopParked = false;
    return false;
}

}  // namespace

std::size_t decodeIntoRing(PortInfo& port, const std::uint8_t* raw, std::size_t n) {
    std::uint8_t* ring = port.ringBuf.get();
    const int size = port.ringSize;
    const int framing = port.framingByte.load(std::memory_order_relaxed);
    int count = port.ringCount;
    int w = port.ringHead + count;
    if (w >= size) w -= size;
    bool escape = port.escPending != 0;
    bool mark = port.markPending != 0;
    int breaks = port.breakCount;
    int parity = port.parityErrCount;
    int framingSeen = 0;

    std::size_t i = 0;
    while (i < n) {
        if (mark) {
            // The byte after 0xFF 0x00: 0x00 means a break, anything else is the byte that
            // arrived with a parity or framing error. Either way it is dropped.
            mark = false;
            if (raw[i] == 0x00) {
                ++breaks;
            } else {
                ++parity;
            }
            ++i;
        } else if (escape) {
            if (raw[i] == kEscape) {
                if (count == size) break;
                ring[w] = kEscape;
                if (++w == size) w = 0;
                ++count;
                if (framing == kEscape) ++framingSeen;
            } else {
                mark = true;  // any byte but 0xFF starts a mark
            }
            escape = false;
            ++i;
        } else {
            // Common path: a run of plain bytes up to the next 0xFF goes in as one block.
            const std::uint8_t* run = raw + i;
            const auto* hit = static_cast<const std::uint8_t*>(std::memchr(run, kEscape, n - i));
            std::size_t len = hit != nullptr ? static_cast<std::size_t>(hit - run) : n - i;
            len = std::min(len, static_cast<std::size_t>(size - count));
            if (len > 0) {
                const int chunk = static_cast<int>(len);
                copyIntoRing(ring, size, w, run, chunk);
                count += chunk;
                if (framing >= 0 && framing != kEscape) {
                    framingSeen +=
                        static_cast<int>(countByte(run, len, static_cast<std::uint8_t>(framing)));
                }
                i += len;
            } else if (run == hit) {
                escape = true;
                ++i;
            } else {
                break;  // ring full
            }
        }
    }

    if (count != port.ringCount || breaks != port.breakCount || parity != port.parityErrCount) {
        ++port.receiveEvents;
    }
    port.ringCount = count;
    port.breakCount = breaks;
    port.parityErrCount = parity;
    port.escPending = escape ? 1 : 0;
    port.markPending = mark ? 1 : 0;
    port.framingByteCount += framingSeen;
    return i;
}

void process_esc(PortInfo& port, int n) {
    if (n <= 0) return;
    decodeIntoRing(port, port.readBuf.get(), static_cast<std::size_t>(n));
}

int runReceiveLoop(PortInfo& port) {
    PortLock lock(port);
    if (const int rc = lock.lock(); rc != 0) {
        std::fprintf(stderr, "nReaderThread: Error %d locking mutex\n", rc);
        return -1;
    }
    // readBuf and the undecoded range belong to the one loop of the port.
    bool idle = false;
    if (!port.receiveLoopActive.compare_exchange_strong(idle, true)) {
        lock.unlock();
        printBail();
        return -1;
    }

    bool readAheadTried = false;
    // A receive event whose broadcast is still due. It is sent once the lock is given up, so
    // that a woken reader does not at once block on the lock; receiveEvents keeps readers
    // from taking a late broadcast for a new event.
    bool wake = false;
    bool inputReported = false;
    unsigned readerReadsAtPoll = 0;
    for (;;) {
        if (port.isOpen.load() == 0) break;
        if (port.readerOwnsDevice) {
            if (wake) {
                port.cond.broadcast();
                wake = false;
            }
            if (!waitOutReaderLease(port)) continue;
        }
        const bool ringFull = port.ringCount == port.ringSize;
        if (port.rawStart < port.rawEnd && !ringFull) {
            wake = decodePending(port) || wake;
            readAheadTried = false;
            continue;
        }
        if (ringFull) {
            // Once before each wait for space: tell waiters that the ring is full.
            if (!readAheadTried) {
                ++port.receiveEvents;
                port.cond.broadcast();
                wake = false;
            }
            if (!readAheadTried && kReadBufSize - (port.rawEnd - port.rawStart) >= kReadAhead) {
                // While a reader makes room, take what the driver holds into readBuf, so the
                // device can deliver more meanwhile and the room is filled without a system
                // call.
                readAheadTried = true;
                readAhead(port, lock);
                continue;
            }
            readAheadTried = false;
            // The rest stays in the driver until a reader makes room; its broadcast, or a
            // close, ends the wait early.
            port.cond.waitFor(port.mutex, kSpaceWait);
            continue;
        }
        if (port.readerWantsDevice && port.activeReads > 0) {
            // A read waits while the loop keeps finding input: a steady stream. Everything
            // read so far is decoded, so the read may take the device from here on and the
            // stream no longer passes between threads.
            port.readerWantsDevice = false;
            port.readerOwnsDevice = true;
            port.readerActivity = std::chrono::steady_clock::now();
            // The read waits on `cond`: wake it, so that it takes the device.
            port.cond.broadcast();
            wake = false;
            continue;
        }
        // Read first, without the lock: under a steady stream the driver has refilled by the
        // time the last bytes are decoded, and a wait would only cost a system call.
        const bool reported = inputReported && port.readerDeviceReads == readerReadsAtPoll;
        inputReported = false;
        port.deviceBusy = true;
        lock.unlock();
        if (wake) {
            port.cond.broadcast();
            wake = false;
        }
        int count = 0;
        const DeviceRead got = readInput(port, reported, count);
        if (const int rc = lock.lock(); rc != 0) {
            std::fprintf(stderr, "nReaderThread: Error %d locking mutex\n", rc);
            break;
        }
        port.deviceBusy = false;
        if (got == DeviceRead::Got) {
            port.rawStart = 0;
            port.rawEnd = count;
            continue;
        }
        if (got == DeviceRead::End) break;
        // Nothing there: wait for the device without the lock and without holding the device,
        // so that a read waiting meanwhile may take the input straight from it.
        readerReadsAtPoll = port.readerDeviceReads;
        port.loopWaiting = true;
        lock.unlock();
        const InputWait waited = waitForInput(port);
        if (const int rc = lock.lock(); rc != 0) {
            std::fprintf(stderr, "nReaderThread: Error %d locking mutex\n", rc);
            break;
        }
        port.loopWaiting = false;
        if (waited == InputWait::Stop) break;
        inputReported = true;
    }

    const bool closed = port.isOpen.load() == 0;
    if (lock.held()) lock.unlock();
    if (wake) port.cond.broadcast();
    port.receiveLoopActive.store(false);
    printBail();
    return closed ? 0 : -1;
}

int runReceiveLoopForHandle(int handle) {
    if (handle != 0) {
        if (PortRef port = allports().find(handle)) return runReceiveLoop(*port);
    }
    printBail();
    return -1;
}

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

// Whether a waiting read may take input from the device itself instead of waiting on `cond`
// for the loop to hand it over: only while the loop runs and either waits for input or has
// left the device to reads, nothing is buffered anywhere, no thread holds the device and it
// has not reported a hang-up. Call with the lock.
bool readerMayPollDevice(const PortInfo& port) {
    return (port.loopWaiting || port.readerOwnsDevice) && !port.deviceBusy && !port.deviceDown &&
           port.ringCount == 0 && port.rawStart == port.rawEnd && port.receiveLoopActive.load() &&
           port.isOpen.load() != 0;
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

// Holds the device (deviceBusy) and takes its input without the lock, waiting for up to
// timeoutMs (-1: no limit) until it has some or the port is closed. Input found is read into
// readBuf and decoded exactly as the loop would, so the read wakes as soon as the device has
// something, without a hand-over between threads. Returns 0, ETIMEDOUT or EINTR. Called and
// returns with the lock held.
int pollDeviceForRead(PortInfo& port, PortLock& lock, int timeoutMs) {
    port.deviceBusy = true;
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
    port.deviceBusy = false;
    if (got.count > 0) {
        ++port.readerDeviceReads;
        port.rawStart = 0;
        port.rawEnd = static_cast<int>(got.count);
        decodePending(port);  // the ring is empty and holds a whole readBuf
        noteReaderActivity(port);
    } else if (got.failed || (events & (POLLERR | POLLHUP | POLLNVAL)) != 0 ||
               (ready < 0 && pollError != EINTR)) {
        // A hang-up or failure (a hung-up terminal may report POLLIN with it, and its read
        // fails): the loop takes the device back, finds the same and ends; reads wait on
        // `cond` from now on instead of polling the device again.
        port.deviceDown = true;
        returnDeviceToLoop(port);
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
        if (port.receiveEvents != seen || port.isOpen.load() == 0) return 0;
        const auto now = steady_clock::now();
        if (deadline != nullptr && now >= *deadline) return ETIMEDOUT;
        if (readerMayPollDevice(port)) {
            port.readerOwnsDevice = true;
            int timeoutMs = -1;
            if (deadline != nullptr) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now);
                timeoutMs = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
            }
            const int rc = pollDeviceForRead(port, lock, timeoutMs);
            if (rc == EINTR) return EINTR;
            continue;
        }
        if (!port.readerOwnsDevice) {
            if (port.receiveLoopActive.load()) port.readerWantsDevice = true;
        } else if (!port.deviceBusy) {
            // This read waits on `cond` with bytes still in the ring and no read holds the
            // device: the loop must move the input meanwhile, so that new data ends the wait.
            returnDeviceToLoop(port);
        }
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
        std::fprintf(stderr, "Error %d locking mutex from read\n", rc);
        return out;
    }
    ++port.activeReads;
    int waits = 0;
    for (;;) {
        const bool wasFull = port.ringCount == port.ringSize;
        out.total += takeFromRing(port, sink, out.total, length - out.total);
        if (wasFull) {
            ++port.receiveEvents;
            port.cond.broadcast();  // wakes the loop's wait for space
        }

        if (port.framingByte.load(std::memory_order_relaxed) != -1 && port.framingByteCount > 0) {
            port.framingByteCount = 0;
            break;
        }
        if (timeoutMs == 0 || threshold == 0) break;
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
                std::perror("cond_timedwait error in read");
                break;
            }
        } else {
            for (;;) {
                const int rc = waitForReceive(port, lock, nullptr, seen);
                if (rc == 0) break;
                if (rc != EINTR) {
                    std::fprintf(stderr,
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
    if (--port.activeReads == 0) port.readerWantsDevice = false;
    if (port.readerOwnsDevice) noteReaderActivity(port);
    if (const int rc = lock.unlock(); rc != 0) {
        std::fprintf(stderr, "Error %d unlocking mutex from read\n", rc);
    }
    return out;
}

int availableBytes(PortInfo& port) {
    PortLock lock(port);
    if (const int rc = lock.lock(); rc != 0) {
        std::fprintf(stderr, "available: Error %d locking mutex\n", rc);
        return 0;
    }
    const int count = port.ringCount;
    if (const int rc = lock.unlock(); rc != 0) {
        std::fprintf(stderr, "available: Err %d unlocking mutex\n", rc);
    }
    return count;
}

void waitForEvent(PortInfo& port) {
    const auto deadline = std::chrono::steady_clock::now() + kEventWait;
    PortLock lock(port);
    if (lock.lock() != 0) return;
    port.cond.waitUntil(port.mutex, deadline);
}

int takeBreakCount(PortInfo& port) {
    PortLock lock(port);
    if (lock.lock() != 0) return 0;
    return std::exchange(port.breakCount, 0);
}

int takeParityErrorCount(PortInfo& port) {
    PortLock lock(port);
    if (lock.lock() != 0) return 0;
    return std::exchange(port.parityErrCount, 0);
}

void setFramingByte(PortInfo& port, int value) {
    port.framingByte.store(value & 0xFF, std::memory_order_relaxed);
}

}  // namespace halcyon
