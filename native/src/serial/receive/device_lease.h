// SPDX-License-Identifier: Apache-2.0
// The lease on a serial port's device that the receive loop and the waiting reads pass between
// them, so that one thread at a time reads the device and bytes keep their order.
//
// The lease is held by the loop or by the reads. Whoever holds it may use the device: read it
// without the port lock, one thread at a time (the in-use state says who: nobody, the loop or a
// read). The loop lends the device while it waits for input, so that a waiting read may take
// the input straight from it and keep the lease. A read that waits while the loop keeps finding
// input asks for the lease (a request); the loop hands it over once all it read is decoded.
// Reads keep it while they are active; the loop takes it back once no read is in progress and
// none has used the device for kLeaseTime (looked at later, up to kLongestRecheck, after a
// steady stream of reads). A read that finds the device hung up or failing
// gives the lease back for good (the device is down), so the loop sees the same and ends.
//
// Every method is called with the port's mutex held and asserts the invariants of its step.
#pragma once

#include <chrono>
#include <functional>

#include "os/sync.h"

namespace halcyon {

class DeviceLease {
public:
    enum class Holder { Loop, Readers };
    enum class User { Nobody, Loop, Reader };
    // What a read's use of the device found.
    enum class ReadResult { Input, NoInput, Failed };

    // How long reads keep the device after their last use before the loop takes it back:
    // input that arrives while no read is in progress waits at most this long in the driver.
    static constexpr auto kLeaseTime = std::chrono::milliseconds(1);
    // After a steady stream of reads, the loop may look for their end this much later.
    static constexpr auto kLongestRecheck = std::chrono::milliseconds(8);

    DeviceLease() = default;
    DeviceLease(const DeviceLease&) = delete;
    DeviceLease& operator=(const DeviceLease&) = delete;

    // 0, or the error number of creating the loop's wake-up.
    int initError() const { return loopWake_.initError(); }

    Holder holder() const { return holder_; }
    User inUseBy() const { return user_; }
    bool loopWaiting() const { return loopWaiting_; }  // read by the tests only
    bool down() const { return down_; }
    // Device reads made by reads; lets the loop tell "a read took the input the poll reported"
    // from end of input.
    unsigned readerDeviceReads() const { return readerDeviceReads_; }

    // The loop's side.

    // The loop uses the device (reads it without the lock) and gives it back.
    void take();
    void giveBack();
    // The loop waits for input without using the device: meanwhile a waiting read may take it.
    void lendWhileWaiting();
    void endWaiting();
    // A read in progress asked for the lease.
    bool requested() const { return requested_ && activeReads_ > 0; }
    // Grants the request: the reads hold the lease from now.
    void handToReaders();
    // The loop's wait while the reads hold the lease. True when the loop took it back (no read in
    // progress and none active for kLeaseTime); otherwise it waited on its own condition (until
    // the lease time is up or, found renewed again and again, twice as long each time up to
    // kLongestRecheck; or without a time limit while a read in progress waits on a quiet
    // device) and returns false. Waits release `mutex`, the port's mutex.
    bool takeBack(Mutex& mutex);
    // Wakes the loop out of takeBack's wait (the port is being closed).
    void wakeLoop();
    // Whether takeBack would wait without a time limit now: the reads hold the lease, its time
    // is up and a read is in progress (it waits on a quiet device).
    bool wouldParkForReads(std::chrono::steady_clock::time_point now) const;
    // The loop goes idle instead of that wait: `resume` runs once, under the port's mutex, on
    // the first of what would have ended it (a read's activity or end, the lease's return, a
    // close). A later takeBack or resumeIdle call clears it.
    void parkIdle(std::function<void()> resume);
    void endIdle();

    // The reads' side.

    void readStarted();
    void readEnded();
    // Whether a waiting read may take the device: the loop lends it or the reads hold the
    // lease, nobody uses it and it is not down. (The caller adds its own conditions.)
    bool readerMayTake() const;
    // Takes the lease for the reads and the device for this read.
    void takeForRead();
    // Gives the device back after the read's use. A failure marks the device down and returns
    // the lease to the loop.
    void giveBackFromRead(ReadResult result);
    // A read is about to wait for the loop: asks for the lease when the loop holds it and runs
    // (`loopRunning`); returns the lease to the loop when the reads hold it and nobody uses the
    // device, so that the loop moves the input meanwhile.
    void beforeReadWaits(bool loopRunning);

private:
    // Records a read's use of the device or its end while the reads hold the lease, and wakes
    // the loop if it waits without a time limit, so that it measures the lease from now.
    void noteReaderActivity();
    void returnToLoop();
    // Runs and clears the idle loop's resume, if any.
    void resumeIdleLoop();

    Holder holder_ = Holder::Loop;
    User user_ = User::Nobody;
    bool loopWaiting_ = false;
    bool requested_ = false;
    // The loop waits in takeBack without a time limit; the next reader activity wakes it.
    bool loopParked_ = false;
    // The loop went idle instead (parkIdle): run on what would wake it, then cleared.
    std::function<void()> idleResume_;
    bool down_ = false;
    int activeReads_ = 0;
    unsigned readerDeviceReads_ = 0;
    std::chrono::steady_clock::time_point lastReaderActivity_{};
    // How long the loop waits before it looks at a renewed lease again.
    std::chrono::steady_clock::duration recheck_ = kLeaseTime;
    // The loop's own wait, apart from the port's condition so that the reads' wake-ups for
    // each other do not wake the loop.
    CondVar loopWake_;
};

}  // namespace halcyon
