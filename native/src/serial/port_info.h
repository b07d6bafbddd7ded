// SPDX-License-Identifier: Apache-2.0
// The record of one open serial port, its lock helpers, and the process-wide table of open
// ports that maps Java's int handles to records.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "os/os.h"
#include "os/sync.h"
#include "os/unique_fd.h"

namespace halcyon {

inline constexpr int kRingSize = 8192;
inline constexpr int kReadBufSize = 8192;

// One open serial port. Fields are named as the Java side's documentation names them.
// Receive fields (ring, decoder state, counters) are guarded by `mutex`.
struct PortInfo {
    explicit PortInfo(UniqueFd device);
    PortInfo(const PortInfo&) = delete;
    PortInfo& operator=(const PortInfo&) = delete;

    // The device. Closed with the record, by whoever lets go of it last: normally the receive
    // loop ending after close; a read or write in progress keeps it open until it returns.
    UniqueFd fd;
    Mutex mutex;
    CondVar cond;
    // The receive loop's own wait while reads hold the device (see readerOwnsDevice), apart
    // from `cond` so that the reads' wake-ups for each other do not wake the loop.
    CondVar loopCond;
    // Wakes the receive loop out of its idle poll when the port is closed.
    os::Wakeup closeWakeup;

    std::unique_ptr<std::uint8_t[]> ringBuf;
    std::unique_ptr<std::uint8_t[]> readBuf;

    // 1 from the start of port_lock to the start of port_unlock: a hint that some thread holds
    // or is about to take the lock, not proof of ownership.
    std::atomic<int> lockHeld{0};
    // 1 while open; set to 0 exactly once, by close, under the lock. Read without the lock by
    // the receive loop after its idle poll.
    std::atomic<int> isOpen{1};

    const int ringSize = kRingSize;
    int ringHead = 0;
    int ringCount = 0;
    int escPending = 0;
    int markPending = 0;
    int breakCount = 0;
    int parityErrCount = 0;
    // -1 for none, else a byte value; written without the lock by nSetFramingByte.
    std::atomic<int> framingByte{-1};
    int framingByteCount = 0;

    // Line state: which of the Java side's hardware flow-control keys were set last
    // (CRTSCTS realises both, so the port remembers the keys). Bit 0: in, bit 1: out.
    std::atomic<int> hardFlowKeys{0};

    // Receive state. Raw bytes read from the device that did not fit into the ring yet lie
    // undecoded at readBuf[rawStart, rawEnd), guarded by `mutex`. The device is read by one
    // thread at a time (see deviceBusy), so bytes keep their order whichever thread reads them:
    // the receive loop, or a waiting read that takes the device's input itself.
    // receiveLoopActive refuses a second loop on the same port.
    int rawStart = 0;
    int rawEnd = 0;
    std::atomic<bool> receiveLoopActive{false};
    // Counts the receive events a waiting read ends on (new data, a counter change, a full
    // ring, room made in a full ring); guarded by `mutex`. A read that wakes without a new
    // event, as after a broadcast for bytes it already took, waits on.
    unsigned receiveEvents = 0;
    // deviceBusy: one thread (the loop, or a waiting read that takes input from the device
    // itself) reads the device and readBuf without the lock; nobody else touches them until it
    // is cleared. deviceDown: the device reported a hang-up or error to such a read. Guarded
    // by `mutex`.
    bool deviceBusy = false;
    bool deviceDown = false;
    // The loop found the device empty and waits for it: input comes in bursts, not as a
    // steady stream, and a waiting read may take it straight from the device.
    bool loopWaiting = false;
    // Device reads made by waiting reads; lets the loop tell "a read took the input the poll
    // reported" from end of input.
    unsigned readerDeviceReads = 0;
    // Hand-over of the device to reads under a steady stream, so that the input does not pass
    // from the loop's thread to the reader's one wake-up per device read. While
    // readerOwnsDevice, a waiting read takes the device's input itself and the loop waits on
    // loopCond; the loop takes the device back once no read is in progress and none has been
    // active for a lease time since readerActivity. readerWantsDevice: a read in progress
    // asks the loop for the device. loopParked: the loop waits on loopCond without a time
    // limit and is to be woken by the next reader activity. activeReads: reads in progress.
    // All guarded by `mutex`.
    bool readerOwnsDevice = false;
    bool readerWantsDevice = false;
    bool loopParked = false;
    int activeReads = 0;
    std::chrono::steady_clock::time_point readerActivity{};

    // True once every resource of the record was created.
    bool complete() const;
};

using PortRef = std::shared_ptr<PortInfo>;

// Take and release the port's mutex; 0 or the lock call's error number.
int port_lock(PortInfo& port);
int port_unlock(PortInfo& port);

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
