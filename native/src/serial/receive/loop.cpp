// SPDX-License-Identifier: Apache-2.0
// The receive loop: one thread per port that moves the device's input into the ring (the
// design is described in receive.h).
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

#include "common/diagnostics.h"
#include "os/os.h"
#include "serial/receive/receive.h"

namespace halcyon {
namespace {

constexpr auto kSpaceWait = std::chrono::milliseconds(3000);
// Free room in readBuf worth a read while the ring is full.
constexpr int kReadAhead = kReadBufSize / 4;

void printBail() {
    diagnostics::printOut(diagnostics::Kind::lifecycle, "in bail:\n");
}

enum class DeviceRead { Got, NoInput, End };

// Reads what the device holds into the empty readBuf, without waiting and without the lock;
// the caller uses the device (its lease), so no other thread reads it or touches readBuf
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
    if (probeDeviceEnd(fd) == DeviceEnd::None) {
        errno = readError;
        diagnostics::printErrno("Read error: bailing \n");
    }
    return DeviceRead::End;
}

enum class InputWait { Input, Stop, Quiet };

// How long a loop that may go idle waits for more input first: a device that answers within it
// (a request and its reply, the next chunk of a stream) is read by the turn under way, without a
// resume's round through the notice hub and the pool. One wait per quiet spell, not a period.
constexpr int kIdleLingerMs = 50;

// Waits without the lock until the device has input, the port is closed, or the device hangs
// up or fails (a failed poll is reported). No time limit: close makes closeWakeup readable, so
// an idle port never wakes.
InputWait waitForInput(PortInfo& port, int timeoutMs = -1) {
    pollfd fds[2] = {{port.fd.get(), POLLIN, 0}, {port.closeWakeup.fd(), POLLIN, 0}};
    for (;;) {
        fds[0].revents = 0;
        fds[1].revents = 0;
        const int ready = os::poll(fds, 2, timeoutMs);
        if (ready == 0) return InputWait::Quiet;
        if (ready < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            diagnostics::printErrno("HalcyonSerial [nReaderThread() - poll error]");
            return InputWait::Stop;
        }
        if (port.isOpen.load() == 0) return InputWait::Stop;
        const short events = fds[0].revents;
        if ((events & POLLIN) != 0) return InputWait::Input;
        if ((events & (POLLERR | POLLHUP | POLLNVAL)) != 0) return InputWait::Stop;
    }
}

enum class RoomWait { Woken, Input, DeviceEnded };

// With the ring full: waits without the lock until a read makes room (roomWakeup), the port is
// closed, the device hangs up or fails, input arrives (only with `watchInput`: readBuf has room
// to read ahead), or kSpaceWait has passed. A hang-up is seen at once although nobody reads.
// Called and returns with the lock.
RoomWait waitForRoom(PortInfo& port, PortLock& lock, bool watchInput) {
    lock.unlock();
    pollfd fds[3] = {{port.fd.get(), static_cast<short>(watchInput ? POLLIN : 0), 0},
                     {port.closeWakeup.fd(), POLLIN, 0},
                     {port.roomWakeup.fd(), POLLIN, 0}};
    const auto deadline = std::chrono::steady_clock::now() + kSpaceWait;
    int ready;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        ready = os::poll(fds, 3, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (ready >= 0 || errno != EINTR) break;
    }
    port.roomWakeup.drain();
    lock.lock();
    if (ready > 0 && (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        return RoomWait::DeviceEnded;
    }
    return ready > 0 && (fds[0].revents & POLLIN) != 0 ? RoomWait::Input : RoomWait::Woken;
}

// With the ring full: moves the undecoded bytes to the start of readBuf and adds what the
// driver holds now behind them, without waiting; the device is read without the lock, in use
// by the loop. A failure shows again on the next read. True when bytes were added. Called and
// returns with the lock.
bool readAhead(PortInfo& port, PortLock& lock) {
    std::uint8_t* buf = port.readBuf.get();
    const int pending = port.rawEnd - port.rawStart;
    if (port.rawStart > 0) {
        std::memmove(buf, buf + port.rawStart, static_cast<std::size_t>(pending));
        port.rawStart = 0;
        port.rawEnd = pending;
    }
    const int end = port.rawEnd;
    port.lease.take();
    lock.unlock();
    ssize_t n;
    do {
        n = os::read(port.fd.get(), buf + end, static_cast<std::size_t>(kReadBufSize - end));
    } while (n < 0 && errno == EINTR);
    lock.lock();
    port.lease.giveBack();
    if (n <= 0) return false;
    port.rawEnd += static_cast<int>(n);
    return true;
}

// How an idle loop goes on: with input reported (as waitForInput returns Input), on to its next
// read without (the input was taken by a waiting read meanwhile, or the resume came for
// nothing), or to its end (as waitForInput returns Stop).
enum class Resume { Input, Look, Stop };

// A loop that went idle is resumed: it looks at the device now, without waiting. Called with
// the lock.
Resume resumeIdle(PortInfo& port) {
    port.idleLoop.idle = false;
    if (std::exchange(port.idleLoop.forReads, false)) {
        // Idle while the reads held the device: the loop looks at the lease again.
        port.lease.endIdle();
        return port.isOpen.load() == 0 ? Resume::Stop : Resume::Look;
    }
    port.lease.endWaiting();
    if (port.isOpen.load() == 0) return Resume::Stop;
    pollfd probe{port.fd.get(), POLLIN, 0};
    if (os::poll(&probe, 1, 0) < 0) return Resume::Look;
    if ((probe.revents & POLLIN) != 0) return Resume::Input;
    if ((probe.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return Resume::Stop;
    return Resume::Look;
}

// The loop, as runReceiveLoop and runReceiveLoopUntilIdle describe it.
int receiveLoop(PortInfo& port, bool mayIdle) {
    PortLock lock(port);
    if (const int rc = lock.lock(); rc != 0) {
        diagnostics::printErr("nReaderThread: Error %d locking mutex\n", rc);
        return -1;
    }
    IdleLoop& saved = port.idleLoop;
    Resume resumed = Resume::Look;
    if (mayIdle && saved.idle) {
        resumed = resumeIdle(port);
    } else {
        // readBuf and the undecoded range belong to the one loop of the port; a released
        // device has nothing left to receive.
        bool idle = false;
        if (port.deviceReleased.load() ||
            !port.receiveLoopActive.compare_exchange_strong(idle, true)) {
            const bool running = mayIdle && idle && !port.deviceReleased.load();
            lock.unlock();
            if (running) return kReceiveLoopRunning;
            printBail();
            return -1;
        }
        saved = IdleLoop{};
    }

    bool readAheadTried = saved.readAheadTried;
    // While the ring is full, input that arrives is read ahead into readBuf as long as it has
    // room, so that the port's buffers hold what the device delivered (a hang-up discards what
    // the driver holds). Off when a wake-up for input brought nothing, until the ring drains.
    bool watchInput = saved.watchInput;
    bool wokenForInput = saved.wokenForInput;
    // A receive event whose broadcast is still due. It is sent once the lock is given up, so
    // that a woken reader does not at once block on the lock; receiveEvents keeps readers
    // from taking a late broadcast for a new event.
    bool wake = false;
    bool inputReported = resumed == Resume::Input;
    unsigned readerReadsAtPoll = saved.readerReadsAtPoll;
    // Goes idle (again) at the wait for input, or for reads in progress to give the device back
    // (`forReads`): the state stays in the port for the resume.
    const auto goIdle = [&](bool forReads) -> bool {
        if (!mayIdle) return false;
        if (forReads) {
            if (!noticeHubReady()) return false;
            port.lease.parkIdle([&port] { queueResumeNotice(port); });
        } else if (!armResumeNotice(port)) {
            return false;
        }
        saved.idle = true;
        saved.forReads = forReads;
        saved.readAheadTried = readAheadTried;
        saved.watchInput = watchInput;
        saved.wokenForInput = wokenForInput;
        saved.readerReadsAtPoll = readerReadsAtPoll;
        return true;
    };
    for (;;) {
        if (resumed == Resume::Stop) break;
        if (port.isOpen.load() == 0) break;
        if (port.lease.holder() == DeviceLease::Holder::Readers) {
            if (wake) {
                port.cond.broadcast();
                wake = false;
            }
            // A read in progress waits on a quiet device: the loop would wait for it without a
            // time limit.
            if (port.lease.wouldParkForReads(std::chrono::steady_clock::now()) && goIdle(true)) {
                return kReceiveLoopIdle;
            }
            if (!port.lease.takeBack(port.mutex)) continue;
        }
        const bool ringFull = port.ringCount == port.ringSize;
        if (port.rawStart < port.rawEnd && !ringFull) {
            wake = decodePending(port) || wake;
            readAheadTried = false;
            watchInput = true;
            continue;
        }
        if (ringFull) {
            // Once before each wait for space: tell waiters that the ring is full.
            if (!readAheadTried) {
                noteReceiveEvent(port);
                port.cond.broadcast();
                wake = false;
            }
            const bool roomToReadAhead = kReadBufSize - (port.rawEnd - port.rawStart) >= kReadAhead;
            if (!readAheadTried && roomToReadAhead) {
                // While a reader makes room, take what the driver holds into readBuf, so the
                // device can deliver more meanwhile and the room is filled without a system
                // call.
                readAheadTried = true;
                if (!readAhead(port, lock) && wokenForInput) watchInput = false;
                continue;
            }
            readAheadTried = false;
            // The rest stays in the driver until a reader makes room; its wake-up, a close or
            // a hang-up ends the wait early, and so does new input while readBuf has room.
            const RoomWait waited = waitForRoom(port, lock, watchInput && roomToReadAhead);
            if (waited == RoomWait::DeviceEnded) break;
            wokenForInput = waited == RoomWait::Input;
            continue;
        }
        if (port.lease.requested()) {
            // A read waits while the loop keeps finding input: a steady stream. Everything
            // read so far is decoded, so the read may take the device from here on and the
            // stream no longer passes between threads.
            port.lease.handToReaders();
            // The read waits on `cond`: wake it, so that it takes the device.
            port.cond.broadcast();
            wake = false;
            continue;
        }
        // Read first, without the lock: under a steady stream the driver has refilled by the
        // time the last bytes are decoded, and a wait would only cost a system call.
        const bool reported = inputReported && port.lease.readerDeviceReads() == readerReadsAtPoll;
        inputReported = false;
        port.lease.take();
        lock.unlock();
        if (wake) {
            port.cond.broadcast();
            wake = false;
        }
        int count = 0;
        const DeviceRead got = readInput(port, reported, count);
        if (const int rc = lock.lock(); rc != 0) {
            diagnostics::printErr("nReaderThread: Error %d locking mutex\n", rc);
            break;
        }
        port.lease.giveBack();
        if (got == DeviceRead::Got) {
            port.rawStart = 0;
            port.rawEnd = count;
            continue;
        }
        if (got == DeviceRead::End) break;
        // Nothing there: wait for the device without the lock and without holding the device,
        // so that a read waiting meanwhile may take the input straight from it.
        readerReadsAtPoll = port.lease.readerDeviceReads();
        port.lease.lendWhileWaiting();
        // Without the lock: the wait for input, first for a moment (a loop that may go idle),
        // then, still quiet, idle or without a time limit.
        const auto waitUnlocked = [&](int timeoutMs, InputWait& out) -> bool {
            lock.unlock();
            out = waitForInput(port, timeoutMs);
            if (const int rc = lock.lock(); rc != 0) {
                diagnostics::printErr("nReaderThread: Error %d locking mutex\n", rc);
                return false;
            }
            return true;
        };
        InputWait waited = InputWait::Quiet;
        if (mayIdle && !waitUnlocked(kIdleLingerMs, waited)) break;
        if (waited == InputWait::Quiet) {
            if (goIdle(false)) return kReceiveLoopIdle;
            if (!waitUnlocked(-1, waited)) break;
        }
        port.lease.endWaiting();
        if (waited == InputWait::Stop) break;
        inputReported = true;
    }

    const bool closed = port.isOpen.load() == 0;
    if (lock.held() && !closed) {
        // The device hung up or failed: record why, and wake every read and the event wait.
        // The bytes received stay readable; the reads decode what readBuf still holds.
        const DeviceEnd end = probeDeviceEnd(port.fd.get());
        port.deviceEnd.store(end != DeviceEnd::None ? end : DeviceEnd::Failed);
        noteReceiveEvent(port);
        noticeDeviceEnded(port);
        wake = true;
    }
    port.receiveLoopActive.store(false);
    if (lock.held()) lock.unlock();
    if (wake) port.cond.broadcast();
    if (!closed) releaseDeviceIfAsked(port);
    printBail();
    return closed ? 0 : -1;
}

}  // namespace

int runReceiveLoop(PortInfo& port) {
    return receiveLoop(port, false);
}

int runReceiveLoopUntilIdle(PortInfo& port) {
    return receiveLoop(port, true);
}

int runReceiveLoopForHandle(int handle) {
    if (handle != 0) {
        if (PortRef port = allports().find(handle)) return runReceiveLoop(*port);
    }
    printBail();
    return -1;
}

int runReceiveLoopUntilIdleForHandle(int handle) {
    if (handle != 0) {
        if (PortRef port = allports().find(handle)) return runReceiveLoopUntilIdle(*port);
    }
    printBail();
    return -1;
}

}  // namespace halcyon
