// SPDX-License-Identifier: Apache-2.0
#include "serial/receive/device_lease.h"

#include <algorithm>
#include <cassert>

namespace halcyon {

void DeviceLease::take() {
    assert(holder_ == Holder::Loop && user_ == User::Nobody && !loopWaiting_);
    user_ = User::Loop;
}

void DeviceLease::giveBack() {
    assert(user_ == User::Loop);
    user_ = User::Nobody;
}

void DeviceLease::lendWhileWaiting() {
    assert(holder_ == Holder::Loop && user_ == User::Nobody && !loopWaiting_);
    loopWaiting_ = true;
}

void DeviceLease::endWaiting() {
    assert(loopWaiting_);
    loopWaiting_ = false;
}

void DeviceLease::handToReaders() {
    assert(holder_ == Holder::Loop && user_ == User::Nobody && requested());
    requested_ = false;
    holder_ = Holder::Readers;
    lastReaderActivity_ = std::chrono::steady_clock::now();
}

bool DeviceLease::takeBack(Mutex& mutex) {
    assert(holder_ == Holder::Readers);
    const auto now = std::chrono::steady_clock::now();
    const auto leaseEnd = lastReaderActivity_ + kLeaseTime;
    if (now < leaseEnd) {
        // Under a steady stream every device read renews the lease: each time the loop finds
        // it renewed, it waits twice as long before it looks again (up to kLongestRecheck), so
        // that it does not wake once per lease time for as long as the stream lasts.
        loopWake_.waitUntil(mutex, std::max(leaseEnd, now + recheck_));
        recheck_ = std::min(recheck_ * 2, std::chrono::steady_clock::duration(kLongestRecheck));
        return false;
    }
    recheck_ = kLeaseTime;
    if (activeReads_ == 0) {
        assert(user_ == User::Nobody);
        holder_ = Holder::Loop;
        return true;
    }
    // A read is in progress but waits on a quiet device: no time limit, so an idle port does
    // not wake; that read's next activity, its end, a hang-up or a close wakes the loop.
    loopParked_ = true;
    loopWake_.wait(mutex);
    loopParked_ = false;
    return false;
}

void DeviceLease::wakeLoop() {
    loopWake_.broadcast();
    resumeIdleLoop();
}

bool DeviceLease::wouldParkForReads(std::chrono::steady_clock::time_point now) const {
    return holder_ == Holder::Readers && now >= lastReaderActivity_ + kLeaseTime &&
           activeReads_ > 0;
}

void DeviceLease::parkIdle(std::function<void()> resume) {
    assert(holder_ == Holder::Readers && !idleResume_);
    idleResume_ = std::move(resume);
}

void DeviceLease::endIdle() {
    idleResume_ = nullptr;
}

void DeviceLease::resumeIdleLoop() {
    if (!idleResume_) return;
    const std::function<void()> resume = std::move(idleResume_);
    idleResume_ = nullptr;
    resume();
}

void DeviceLease::readStarted() {
    ++activeReads_;
}

void DeviceLease::readEnded() {
    assert(activeReads_ > 0);
    if (--activeReads_ == 0) requested_ = false;
    if (holder_ == Holder::Readers) noteReaderActivity();
}

bool DeviceLease::readerMayTake() const {
    return (loopWaiting_ || holder_ == Holder::Readers) && user_ == User::Nobody && !down_;
}

void DeviceLease::takeForRead() {
    assert(readerMayTake() && activeReads_ > 0);
    holder_ = Holder::Readers;
    user_ = User::Reader;
}

void DeviceLease::giveBackFromRead(ReadResult result) {
    assert(user_ == User::Reader);
    user_ = User::Nobody;
    if (result == ReadResult::Input) {
        ++readerDeviceReads_;
        noteReaderActivity();
    } else if (result == ReadResult::Failed) {
        down_ = true;
        returnToLoop();
    }
}

void DeviceLease::beforeReadWaits(bool loopRunning) {
    if (holder_ == Holder::Loop) {
        if (loopRunning) requested_ = true;
    } else if (user_ == User::Nobody) {
        returnToLoop();
    }
}

void DeviceLease::noteReaderActivity() {
    lastReaderActivity_ = std::chrono::steady_clock::now();
    if (loopParked_) {
        loopParked_ = false;
        loopWake_.broadcast();
    }
    resumeIdleLoop();
}

void DeviceLease::returnToLoop() {
    holder_ = Holder::Loop;
    loopParked_ = false;
    loopWake_.broadcast();
    resumeIdleLoop();
}

}  // namespace halcyon
