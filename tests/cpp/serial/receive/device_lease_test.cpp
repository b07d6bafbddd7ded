// SPDX-License-Identifier: Apache-2.0
// The device lease on its own: who may use the device at each step of the hand-over between
// the receive loop and the waiting reads, that a failure takes the device out for good, that a
// loop waiting for the lease wakes on the reads' activity and on close, and (in builds with
// assertions) that a step out of order stops the program instead of letting two threads read.
#include "serial/receive/device_lease.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

using namespace halcyon;
using namespace std::chrono_literals;
using Holder = DeviceLease::Holder;
using User = DeviceLease::User;
using ReadResult = DeviceLease::ReadResult;

namespace {

// The port's mutex as the lease's callers hold it.
class LeaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(lease.initError(), 0);
        ASSERT_EQ(mutex.initError(), 0);
    }
    std::unique_lock<Mutex> locked() { return std::unique_lock<Mutex>(mutex); }
    // The loop waits in takeBack until it has the lease again; false when it did not within
    // 2 s.
    bool loopTakesBackWithin2s() {
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        auto hold = locked();
        while (!lease.takeBack(mutex)) {
            if (std::chrono::steady_clock::now() > deadline) return false;
        }
        return true;
    }
    Mutex mutex;
    DeviceLease lease;
};

TEST_F(LeaseTest, ReadTakesTheDeviceTheWaitingLoopLendsAndKeepsTheLease) {
    auto hold = locked();
    lease.readStarted();
    EXPECT_FALSE(lease.readerMayTake()) << "the loop holds the device and does not lend it";
    lease.lendWhileWaiting();
    ASSERT_TRUE(lease.readerMayTake());
    lease.takeForRead();
    EXPECT_EQ(lease.holder(), Holder::Readers);
    EXPECT_EQ(lease.inUseBy(), User::Reader);
    EXPECT_FALSE(lease.readerMayTake()) << "a second read would read the device at once";
    lease.giveBackFromRead(ReadResult::Input);
    EXPECT_EQ(lease.inUseBy(), User::Nobody);
    EXPECT_EQ(lease.readerDeviceReads(), 1u);
    lease.endWaiting();
    EXPECT_EQ(lease.holder(), Holder::Readers) << "the reads keep the lease after the loop's wait";
    EXPECT_TRUE(lease.readerMayTake());
    lease.readEnded();
    hold.unlock();
    // No read in progress: the loop has it back once the lease time is over.
    EXPECT_TRUE(loopTakesBackWithin2s());
    EXPECT_EQ(lease.holder(), Holder::Loop);
    EXPECT_EQ(lease.readerDeviceReads(), 1u);
}

TEST_F(LeaseTest, ALoopHandsTheLeaseOverOnlyOnARequestOfAReadInProgress) {
    auto hold = locked();
    lease.readStarted();
    lease.beforeReadWaits(/*loopRunning=*/false);
    EXPECT_FALSE(lease.requested()) << "no loop to ask";
    lease.beforeReadWaits(/*loopRunning=*/true);
    ASSERT_TRUE(lease.requested());
    lease.readEnded();
    lease.readStarted();
    EXPECT_FALSE(lease.requested()) << "the request ended with the last read";

    lease.beforeReadWaits(/*loopRunning=*/true);
    lease.handToReaders();
    EXPECT_EQ(lease.holder(), Holder::Readers);
    EXPECT_FALSE(lease.requested());
    EXPECT_TRUE(lease.readerMayTake());
    // A read that is to wait with bytes in the ring gives the unused lease back, so that the
    // loop moves the input; while another read uses the device the lease stays.
    lease.takeForRead();
    lease.beforeReadWaits(/*loopRunning=*/true);
    EXPECT_EQ(lease.holder(), Holder::Readers);
    lease.giveBackFromRead(ReadResult::NoInput);
    EXPECT_EQ(lease.readerDeviceReads(), 0u);
    lease.beforeReadWaits(/*loopRunning=*/true);
    EXPECT_EQ(lease.holder(), Holder::Loop);
    lease.readEnded();
}

TEST_F(LeaseTest, AFailedReadTakesTheDeviceOutOfTheReadsForGood) {
    auto hold = locked();
    lease.readStarted();
    lease.lendWhileWaiting();
    lease.takeForRead();
    lease.giveBackFromRead(ReadResult::Failed);
    EXPECT_TRUE(lease.down());
    EXPECT_EQ(lease.holder(), Holder::Loop) << "the loop must see the failure and end";
    EXPECT_FALSE(lease.readerMayTake()) << "lent, but down";
    lease.endWaiting();
    lease.beforeReadWaits(/*loopRunning=*/true);
    lease.handToReaders();
    EXPECT_FALSE(lease.readerMayTake()) << "held by the reads, but down";
    lease.readEnded();
}

// The loop waits for the lease without a time limit while a read in progress waits on a quiet
// device; that read's end, or a close, must wake it.
TEST_F(LeaseTest, AParkedLoopWakesOnTheReadsEndAndOnClose) {
    for (const bool byClose : {false, true}) {
        SCOPED_TRACE(byClose ? "woken by close" : "woken by the read's end");
        {
            auto hold = locked();
            lease.readStarted();
            lease.beforeReadWaits(/*loopRunning=*/true);
            lease.handToReaders();
        }
        std::this_thread::sleep_for(DeviceLease::kLeaseTime * 2);
        std::promise<void> woke;
        std::thread loop([&] {
            auto hold = locked();
            lease.takeBack(mutex);  // parks: a read is in progress and the lease time is over
            woke.set_value();
        });
        std::this_thread::sleep_for(20ms);  // lets the loop park
        {
            auto hold = locked();
            if (byClose) {
                lease.wakeLoop();
            } else {
                lease.readEnded();
            }
        }
        const bool wokeUp = woke.get_future().wait_for(2s) == std::future_status::ready;
        if (!wokeUp) {
            auto hold = locked();
            lease.wakeLoop();  // frees the thread so the test can report
        }
        loop.join();
        ASSERT_TRUE(wokeUp) << "the parked loop was not woken";
        if (byClose) {
            auto hold = locked();
            lease.readEnded();
        }
        EXPECT_TRUE(loopTakesBackWithin2s());
    }
}

// Under a steady stream every device read renews the lease; the loop looks again less and
// less often instead of once per lease time, and still takes the lease back once reads stop.
TEST_F(LeaseTest, AfterASteadyStreamTheLoopLooksRarelyAndStillTakesTheLeaseBack) {
    {
        auto hold = locked();
        lease.readStarted();
        lease.beforeReadWaits(/*loopRunning=*/true);
        lease.handToReaders();
    }
    std::atomic<bool> streaming{true};
    int wakes = 0;
    std::chrono::steady_clock::duration streamed{};
    std::thread loop([&] {
        auto hold = locked();
        const auto start = std::chrono::steady_clock::now();
        while (!lease.takeBack(mutex)) {
            if (streaming.load()) ++wakes;
            if (std::chrono::steady_clock::now() - start > 5s) return;
        }
    });
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < 60ms) {
        {
            auto hold = locked();
            lease.takeForRead();
            lease.giveBackFromRead(ReadResult::Input);
        }
        std::this_thread::sleep_for(100us);
    }
    streamed = std::chrono::steady_clock::now() - start;
    streaming = false;
    {
        auto hold = locked();
        lease.readEnded();
    }
    loop.join();
    EXPECT_EQ(lease.holder(), Holder::Loop) << "the loop took the lease back after the stream";
    // Once per lease time would be about 60; doubling waits up to kLongestRecheck give a few.
    const auto perLease = streamed / DeviceLease::kLeaseTime;
    EXPECT_LT(wakes, perLease / 2 + 4) << wakes << " wake-ups in " << perLease << " lease times";
}

#ifdef NDEBUG
TEST(LeaseInvariantTest, StepsOutOfOrderStopTheProgram) {
    GTEST_SKIP() << "built without assertions";
}
#else
TEST(LeaseInvariantTest, StepsOutOfOrderStopTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto loopTakesWhileAReadUsesIt = [] {
        DeviceLease lease;
        lease.readStarted();
        lease.lendWhileWaiting();
        lease.takeForRead();
        lease.endWaiting();
        lease.take();
    };
    const auto readTakesWhileTheLoopUsesIt = [] {
        DeviceLease lease;
        lease.readStarted();
        lease.take();
        lease.takeForRead();
    };
    const auto handOverWithoutARequest = [] {
        DeviceLease lease;
        lease.handToReaders();
    };
    const auto giveBackWhatWasNotTaken = [] {
        DeviceLease lease;
        lease.giveBack();
    };
    EXPECT_DEATH(loopTakesWhileAReadUsesIt(), "");
    EXPECT_DEATH(readTakesWhileTheLoopUsesIt(), "");
    EXPECT_DEATH(handOverWithoutARequest(), "");
    EXPECT_DEATH(giveBackWhatWasNotTaken(), "");
}
#endif

}  // namespace
