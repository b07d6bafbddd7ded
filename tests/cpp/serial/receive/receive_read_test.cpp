// SPDX-License-Identifier: Apache-2.0
// The blocking read's ending rules and its table of timeouts and thresholds, availability, the
// counters and the event wait, on a record without a device: another thread plays the receive
// loop by decoding bytes into the ring under the lock and broadcasting.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "ring_fixture.h"
#include "serial/receive/receive.h"

using namespace halcyon;
using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Runs blocking reads on a second thread while the test thread supplies bytes, closes the port or
// changes its framing byte, then compares the outcome and the copied bytes with what was fed. A
// typical test calls startRead, checks with stillWaiting that the read is blocked, feeds, and
// collects the result with finish. Each read copies into its own VectorSink, whose content comes
// back through the future. The shared state is the fixture's port record, so a read must be
// collected before that record is replaced or checked without its lock.
class VectorSink final : public ReadSink {
public:
    // The 0xEE filler shows up in the result when a read reports more bytes than it stored.
    explicit VectorSink(std::size_t size) : bytes(size, 0xEE) {}
    // The vector does not grow here, so at + count must stay within the size given to the
    // constructor.
    void store(const std::uint8_t* src, int count, int at) override {
        std::copy(src, src + count, bytes.begin() + at);
    }
    Bytes bytes;
};

struct ReadTest : halcyon::testing::RingFixture {
    // Starts a read on another thread.
    std::future<std::pair<ReadOutcome, Bytes>> startRead(int length, int timeoutMs, int threshold) {
        // The numbers are copied, but port is reached through this once the thread runs, so the
        // fixture must not get a new record before the read ends. The future's destructor also
        // blocks until the thread is done.
        return std::async(std::launch::async, [=, this] {
            VectorSink sink(static_cast<std::size_t>(length));
            ReadOutcome out = readFromRing(*port, sink, length, timeoutMs, threshold);
            // Cuts off the unused tail: a length of 10 with 3 bytes copied leaves 3 bytes to
            // compare.
            sink.bytes.resize(static_cast<std::size_t>(out.total));
            return std::make_pair(out, sink.bytes);
        });
    }
    // A read that must end by itself; a hung one is released by closing the port.
    std::pair<ReadOutcome, Bytes> finish(std::future<std::pair<ReadOutcome, Bytes>>& read) {
        if (read.wait_for(5s) != std::future_status::ready) {
            // ADD_FAILURE does not leave the function, so the port is still closed and the get()
            // below can return instead of blocking for good.
            ADD_FAILURE() << "read did not return";
            closePort();
        }
        return read.get();
    }
    // Gives a read that should be waiting a chance to (wrongly) return. Never fails by itself.
    static bool stillWaiting(std::future<std::pair<ReadOutcome, Bytes>>& read) {
        // A thread that has not started yet also counts as waiting, so the steps after this check
        // must hold in either order.
        return read.wait_for(50ms) == std::future_status::timeout;
    }
};

Bytes range(int from, int count) {
    Bytes out;
    for (int i = 0; i < count; ++i) out.push_back(static_cast<std::uint8_t>(from + i));
    return out;
}

// The field expected serves twice: as the number of bytes returned and, taken from inRing, as the
// number that must stay. With 9 in the ring and a length of 4, 4 are returned and 5 stay.
struct ImmediateCase {
    const char* name;
    int inRing;
    int length;
    int timeoutMs;
    int threshold;
    int expected;
};

// Rows of the table that end on the first pass, with the given bytes already in the ring.
TEST_F(ReadTest, RowsThatEndWithoutWaiting) {
    // A timeout of -1 means untimed and a threshold of -1 means none. A threshold above the length
    // counts as the length: with 6 bytes, length 4 and threshold 10 the read ends at 4. The 60000
    // ms row would outlast the 5 s in finish, so a read that waited there is reported as hung.
    const std::vector<ImmediateCase> cases = {
        {"TimeoutZeroEmptyRing", 0, 10, 0, 5, 0},
        {"TimeoutZeroTakesWhatIsThere", 3, 10, 0, -1, 3},
        {"TimeoutZeroUpToLength", 9, 4, 0, 100, 4},
        {"ThresholdZeroTimed", 3, 10, 1000, 0, 3},
        {"ThresholdZeroUntimed", 0, 10, -1, 0, 0},
        {"UntimedThresholdReachedOnFirstPass", 3, 10, -1, 2, 3},
        {"UntimedThresholdAboveLengthEndsAtLength", 6, 4, -1, 10, 4},
        {"UntimedNoThresholdAnyBytes", 2, 10, -1, -1, 2},
        {"UntimedNoThresholdLengthZero", 0, 0, -1, -1, 0},
        {"UntimedLengthZeroThresholdPositive", 0, 0, -1, 5, 0},
        {"TimedThresholdReachedOnFirstPass", 5, 10, 60000, 5, 5},
    };
    for (const ImmediateCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new record for each row keeps leftovers, such as the 5 bytes of TimeoutZeroUpToLength,
        // out of the next one.
        port = std::make_shared<PortInfo>(UniqueFd());
        feed(range(0x10, c.inRing));
        auto read = startRead(c.length, c.timeoutMs, c.threshold);
        auto [out, bytes] = finish(read);
        EXPECT_EQ(out.total, c.expected);
        EXPECT_EQ(bytes, range(0x10, c.expected));
        EXPECT_FALSE(out.portClosed);
        EXPECT_EQ(availableBytes(*port), c.inRing - c.expected);
    }
}

TEST_F(ReadTest, TimedReadWithoutDataReturnsAfterItsOneWait) {
    auto read = startRead(10, 20, 5);
    auto [out, bytes] = finish(read);
    EXPECT_EQ(out.total, 0);
    EXPECT_FALSE(out.portClosed);
}

TEST_F(ReadTest, TimedReadCopiesWaitsOnceAndCopiesWhatCameMeanwhile) {
    feed({1, 2, 3});
    // The 60 s timeout is far beyond the 5 s in finish, so only an arrival can end this read in
    // time.
    auto read = startRead(100, 60000, -1);
    EXPECT_TRUE(stillWaiting(read));
    feed({4, 5});  // the broadcast ends the one wait
    auto [out, bytes] = finish(read);
    EXPECT_EQ(bytes, (Bytes{1, 2, 3, 4, 5}));
}

TEST_F(ReadTest, WakeUpWithoutAReceiveEventIsNotTheOneWait) {
    auto read = startRead(100, 60000, -1);
    EXPECT_TRUE(stillWaiting(read));
    // A late broadcast for bytes already taken: no new receive event.
    port->cond.broadcast();
    // The read has to notice that no receive event was added and go back to waiting, or it would
    // return empty here.
    EXPECT_TRUE(stillWaiting(read));
    feed({6});
    EXPECT_EQ(finish(read).second, (Bytes{6}));
}

TEST_F(ReadTest, TimedReadBelowThresholdEndsAfterOneWakeUp) {
    // One byte of the 50 asked for is enough to end a timed read, whereas an untimed one goes on
    // collecting.
    auto read = startRead(100, 60000, 50);
    EXPECT_TRUE(stillWaiting(read));
    feed({7});
    auto [out, bytes] = finish(read);
    EXPECT_EQ(bytes, (Bytes{7}));
}

TEST_F(ReadTest, UntimedThresholdCollectsAcrossPassesAndTakesAllThere) {
    auto read = startRead(100, -1, 10);
    EXPECT_TRUE(stillWaiting(read));
    feed(range(0, 4));
    EXPECT_TRUE(stillWaiting(read));
    // 4 bytes are below the threshold of 10, and 7 more make 11. The eleventh is returned too,
    // because the threshold decides when to stop and only the length limits the copy.
    feed(range(4, 7));
    auto [out, bytes] = finish(read);
    EXPECT_EQ(bytes, range(0, 11)) << "each pass copies everything up to the length";
}

TEST_F(ReadTest, UntimedThresholdStopsAtLength) {
    auto read = startRead(4, -1, 10);
    EXPECT_TRUE(stillWaiting(read));
    feed(range(0, 6));
    auto [out, bytes] = finish(read);
    EXPECT_EQ(bytes, range(0, 4));
    EXPECT_EQ(availableBytes(*port), 2);
}

TEST_F(ReadTest, UntimedWithoutThresholdReturnsWithTheFirstBytes) {
    auto read = startRead(100, -1, -1);
    EXPECT_TRUE(stillWaiting(read));
    feed({9});
    auto [out, bytes] = finish(read);
    EXPECT_EQ(bytes, (Bytes{9}));
}

TEST_F(ReadTest, FramingByteEndsTheReadEarlyAndIsReset) {
    setFramingByte(*port, 0x0D);
    // Three bytes reach neither the length of 100 nor the threshold of 50, which leaves the
    // framing byte as the only reason to end.
    auto read = startRead(100, -1, 50);
    EXPECT_TRUE(stillWaiting(read));
    feed({'o', 'k', 0x0D});
    auto [out, bytes] = finish(read);
    EXPECT_EQ(bytes, (Bytes{'o', 'k', 0x0D}));
    EXPECT_EQ(port->framingByteCount, 0);
}

TEST_F(ReadTest, FramingCountIsResetEvenWhenTheByteStaysInTheRing) {
    setFramingByte(*port, 0x0D);
    feed({'a', 'b', 0x0D, 'c'});
    // Takes just 'a', so 0x0D is still in the ring when the count is checked.
    auto first = startRead(1, -1, 1);
    EXPECT_EQ(finish(first).second, (Bytes{'a'}));
    EXPECT_EQ(port->framingByteCount, 0);
    // The next read no longer ends early for that byte: it waits for its threshold.
    auto second = startRead(10, -1, 4);
    EXPECT_TRUE(stillWaiting(second));
    feed({'d'});
    EXPECT_EQ(finish(second).second, (Bytes{'b', 0x0D, 'c', 'd'}));
}

TEST_F(ReadTest, ClearedFramingByteNoLongerEndsARead) {
    setFramingByte(*port, 0x0D);
    clearFramingByte(*port);
    EXPECT_EQ(port->framingByte.load(), -1);
    auto read = startRead(10, -1, 4);
    // Three bytes stay below the threshold of 4, so a return at this point could only come from
    // the cleared 0x0D.
    feed({'o', 'k', 0x0D});
    EXPECT_TRUE(stillWaiting(read)) << "the cleared byte ends nothing";
    feed({'!'});
    EXPECT_EQ(finish(read).second, (Bytes{'o', 'k', 0x0D, '!'}));
}

TEST_F(ReadTest, CloseEndsAnUntimedReadAndIsReported) {
    feed({1});
    auto read = startRead(100, -1, 10);
    EXPECT_TRUE(stillWaiting(read));
    closePort();
    auto [out, bytes] = finish(read);
    EXPECT_TRUE(out.portClosed);
    // The byte copied before the close still counts.
    EXPECT_EQ(out.total, 1);
}

TEST_F(ReadTest, ReadFromFullRingWakesTheSpaceWaiter) {
    feed(Bytes(8192, 0x55));
    // The waiter below sleeps only while the ring is full, so the test needs exactly this state.
    ASSERT_EQ(port->ringCount, port->ringSize);
    // Plays the receive loop waiting for space, with no time limit of its own here.
    auto waiter = std::async(std::launch::async, [this] {
        port_lock(*port);
        while (port->ringCount == port->ringSize) port->cond.wait(port->mutex);
        // Read before unlocking, so it is the count that ended the wait.
        const int count = port->ringCount;
        port_unlock(*port);
        return count;
    });
    auto read = startRead(100, 0, -1);
    EXPECT_EQ(finish(read).first.total, 100);
    ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
    // 8192 - 100 = 8092. The count is the same if the waiter starts only after the read, since it
    // then finds space at once.
    EXPECT_EQ(waiter.get(), 8092);
}

TEST_F(ReadTest, SeveralReadersTakeDisjointRunsAndTogetherEverything) {
    // Byte i of the stream is i mod 251, so a run copied by one read is contiguous exactly
    // when each byte is its predecessor plus one (mod 251).
    constexpr int kBytes = 200000;
    std::atomic<int> taken{0};
    std::vector<std::future<std::vector<Bytes>>> readers;
    for (int r = 0; r < 4; ++r) {
        readers.push_back(std::async(std::launch::async, [&] {
            std::vector<Bytes> runs;
            while (taken.load() < kBytes) {
                VectorSink sink(37);
                // The 5 ms timeout brings a reader back to check taken. Without it, a reader
                // facing an empty ring would stay blocked after the others had taken the last
                // bytes.
                const ReadOutcome out = readFromRing(*port, sink, 37, 5, -1);
                taken += out.total;
                if (out.total > 0)
                    runs.emplace_back(sink.bytes.begin(), sink.bytes.begin() + out.total);
            }
            return runs;
        }));
    }
    Bytes stream(kBytes);
    for (int i = 0; i < kBytes; ++i)
        stream[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i % 251);
    std::size_t sent = 0;
    while (sent < stream.size()) {
        port_lock(*port);
        // Computed under the same lock as the store, and only this thread adds bytes, so n cannot
        // exceed the room left.
        const std::size_t free = static_cast<std::size_t>(port->ringSize - port->ringCount);
        const std::size_t n = std::min({free, stream.size() - sent, std::size_t{3000}});
        decodeIntoRing(*port, stream.data() + sent, n);
        port->cond.broadcast();
        port_unlock(*port);
        sent += n;
        // With a full ring n is 0, and the thread gives way after unlocking so that readers can
        // drain it.
        if (n == 0) std::this_thread::yield();
    }
    std::vector<int> seen(251, 0);
    for (auto& reader : readers) {
        ASSERT_EQ(reader.wait_for(30s), std::future_status::ready);
        for (const Bytes& run : reader.get()) {
            for (std::size_t i = 0; i < run.size(); ++i) {
                if (i > 0) {
                    // The modulus covers the wrap of the pattern: after 250 comes (250 + 1) % 251
                    // = 0.
                    ASSERT_EQ(run[i], (run[i - 1] + 1) % 251) << "run out of order";
                }
                // Runs of different readers have no known order among themselves, so loss and
                // duplication are found by counting each value.
                ++seen[run[i]];
            }
        }
    }
    // 200000 is 796 * 251 + 204, so the values 0 to 203 occur 797 times and 204 to 250 occur 796
    // times.
    std::vector<int> expected(251, 0);
    for (std::uint8_t b : stream) ++expected[b];
    EXPECT_EQ(seen, expected) << "every byte exactly once";
}

TEST_F(ReadTest, AvailabilityFollowsStoresAndReads) {
    EXPECT_EQ(availableBytes(*port), 0);
    feed({1, 2, 3, 4, 5});
    EXPECT_EQ(availableBytes(*port), 5);
    auto read = startRead(2, 0, -1);
    finish(read);
    EXPECT_EQ(availableBytes(*port), 3);
}

TEST_F(ReadTest, CountersAreTakenAndReset) {
    // Three-byte groups: FF 00 00 appears twice and counts as two breaks, while FF 00 41 counts as
    // one parity error on the byte 0x41.
    feed({0xFF, 0x00, 0x00, 0xFF, 0x00, 0x00, 0xFF, 0x00, 0x41});
    EXPECT_EQ(takeBreakCount(*port), 2);
    EXPECT_EQ(takeBreakCount(*port), 0);
    EXPECT_EQ(takeParityErrorCount(*port), 1);
    EXPECT_EQ(takeParityErrorCount(*port), 0);
}

TEST_F(ReadTest, EventWaitEndsOnBroadcastOrByItself) {
    auto idle = std::async(std::launch::async, [this] { waitForEvent(*port); });
    EXPECT_EQ(idle.wait_for(5s), std::future_status::ready) << "the wait is bounded";
    auto woken = std::async(std::launch::async, [this] { waitForEvent(*port); });
    // The feed may come before the wait has begun. The wait's own bound then ends it, so the check
    // holds in either order.
    feed({1});
    EXPECT_EQ(woken.wait_for(5s), std::future_status::ready);
}

}  // namespace
