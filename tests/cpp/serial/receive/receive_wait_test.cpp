// SPDX-License-Identifier: Apache-2.0
// The receive (receiveFromRing): why it ends, row by row; the stop byte leaving the rest in the
// ring; one deadline over several arrivals; wakes of its token before and during a wait on the
// port's condition and during its own poll of the device. Also the event count wait. The rows
// run on a record without a device, another thread playing the receive loop; the device cases
// on a real pty pair with the loop running.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "append_sink.h"
#include "loop_fixture.h"
#include "ring_fixture.h"
#include "serial/receive/receive.h"
#include "serial/wait_token.h"

using namespace halcyon;
using namespace std::chrono_literals;
using halcyon::testing::AppendSink;
using halcyon::testing::LoopFixture;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Checks receives and event count waits by comparing the reason they end, the bytes they hand over
// and what stays behind. startReceive runs a receive on a second thread with its token tied to the
// port, the test thread then feeds, wakes, closes or ends the device, and finish collects the
// result. Receives that already have a reason to end, or a timeout, are called directly.
// RecordFixture plays the device by changing the record under its lock, while DeviceFixture writes
// to a pty. Port and token are shared by both threads, and a wake that no receive used stays in
// the token.
Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

struct Received {
    ReceiveOutcome outcome;
    Bytes bytes;
};

// When called on the test thread nothing else can release it, so the request needs a timeout or a
// port whose device has already ended.
Received receive(PortInfo& port, const ReceiveRequest& request) {
    Received r;
    AppendSink sink(r.bytes);
    r.outcome = receiveFromRing(port, sink, request);
    return r;
}

std::future<Received> startReceive(const PortRef& port, ReceiveRequest request) {
    // The lambda copies the shared pointer, so the record outlives the receive even if the fixture
    // takes a new one. The token inside the request is a plain pointer and must stay alive until
    // the future is collected.
    return std::async(std::launch::async, [port, request] {
        // Declared before the call, so the tie between token and port lasts until the receive has
        // returned.
        const TokenWait waiting(request.token, port);
        return receive(*port, request);
    });
}

// A receive that must end by itself: a hung one fails the test (and is ended by `release`).
template <typename Release>
Received finish(std::future<Received>& pending, Release&& release) {
    // After the failure is recorded the code goes on to release(), which must make the receive
    // return, or get() would block for good.
    if (pending.wait_for(5s) != std::future_status::ready) {
        ADD_FAILURE() << "the receive did not return";
        release();
    }
    return pending.get();
}

// Gives a receive that should be waiting a chance to (wrongly) return. Never fails by itself.
bool stillWaiting(std::future<Received>& pending) {
    return pending.wait_for(50ms) == std::future_status::timeout;
}

struct RecordFixture : halcyon::testing::RingFixture {
    WaitToken token;

    // What the loop does as it ends on a hang-up.
    void endDevice() {
        ASSERT_EQ(port_lock(*port), 0);
        // The end, the event count and the broadcast happen under one lock, so a woken waiter sees
        // them together. Without the higher count, an event count wait would take the broadcast
        // for an empty wake-up and go on sleeping.
        port->deviceEnd.store(DeviceEnd::HungUp);
        ++port->receiveEvents;
        port->cond.broadcast();
        port_unlock(*port);
    }
    Received finish(std::future<Received>& pending) {
        // The leading :: is needed because this member hides the free function of the same name.
        return ::finish(pending, [this] { closePort(); });
    }
};

// The field taken must be a prefix of inRing, because the bytes expected to stay are computed as
// the difference of the two sizes.
struct WhyCase {
    const char* name;
    // A std::string can hold a zero byte, which StopByteZero needs. Its text is built with an
    // explicit length, as a plain literal would end at the zero.
    std::string inRing;
    // The values are, in order, length, minimum, stop byte and timeout in milliseconds, with -1
    // for no stop byte and no timeout. The token is left out of the rows and set in the loop.
    ReceiveRequest request;
    int framingByte;  // -1: none
    bool deviceEnded;
    bool wokenBefore;
    ReceiveEnd why;
    std::string taken;
};

// Rows that end on the first pass, with the ring as given; the rest stays in the ring.
TEST_F(RecordFixture, EachReasonToEnd) {
    // The rows also fix which reason wins. "a\nb\r" ends at the stop byte with "a\n", although a
    // framing byte follows. An ended device is reported only once the ring is empty: "abc" with
    // length 2 gives Enough and "ab", while "xy" with minimum 2 gives Ended. A stop byte of 0x10A
    // must not be cut to its low byte 0x0A, or "a\nb" would stop after two bytes.
    const std::vector<WhyCase> cases = {
        {"EnoughWithTheMinimum",
         "abcdef",
         {10, 3, -1, -1},
         -1,
         false,
         false,
         ReceiveEnd::Enough,
         "abcdef"},
        {"MinimumZeroNeverWaits", "", {10, 0, -1, -1}, -1, false, false, ReceiveEnd::Enough, ""},
        {"MinimumAboveLengthIsTheLength",
         "abcdef",
         {4, 10, -1, -1},
         -1,
         false,
         false,
         ReceiveEnd::Enough,
         "abcd"},
        {"LengthZero", "abc", {0, 5, -1, -1}, -1, false, false, ReceiveEnd::Enough, ""},
        {"StopByteLeavesTheRest",
         "ab\ncd\nef",
         {10, 10, '\n', -1},
         -1,
         false,
         false,
         ReceiveEnd::StopByte,
         "ab\n"},
        {"StopByteFirst", "\nab", {10, 10, '\n', -1}, -1, false, false, ReceiveEnd::StopByte, "\n"},
        {"StopByteZero",
         std::string("a\0b", 3),
         {10, 10, 0, -1},
         -1,
         false,
         false,
         ReceiveEnd::StopByte,
         std::string("a\0", 2)},
        {"StopByteBeyondTheLength",
         "abcd\n",
         {3, 3, '\n', -1},
         -1,
         false,
         false,
         ReceiveEnd::Enough,
         "abc"},
        {"StopByteOutOfRangeIsNone",
         "a\nb",
         {10, 1, 0x10A, -1},
         -1,
         false,
         false,
         ReceiveEnd::Enough,
         "a\nb"},
        {"TimeoutZeroTakesWhatIsThere",
         "ab",
         {10, 5, -1, 0},
         -1,
         false,
         false,
         ReceiveEnd::TimedOut,
         "ab"},
        {"TimeoutZeroEmpty", "", {10, 1, -1, 0}, -1, false, false, ReceiveEnd::TimedOut, ""},
        {"WokenBeforeTheCall", "", {10, 1, -1, -1}, -1, false, true, ReceiveEnd::Woken, ""},
        {"WokenBeforeTheCallWithBytes",
         "ab",
         {10, 5, -1, -1},
         -1,
         false,
         true,
         ReceiveEnd::Woken,
         "ab"},
        {"WakeLeftPendingWhenEnough",
         "ab",
         {10, 2, -1, -1},
         -1,
         false,
         true,
         ReceiveEnd::Enough,
         "ab"},
        {"EndedWithBytes", "xy", {10, 10, -1, -1}, -1, true, false, ReceiveEnd::Ended, "xy"},
        {"EndedWithBytesEvenAtTheMinimum",
         "xy",
         {10, 2, -1, -1},
         -1,
         true,
         false,
         ReceiveEnd::Ended,
         "xy"},
        {"EndedEmpty", "", {10, 0, -1, 0}, -1, true, false, ReceiveEnd::Ended, ""},
        {"EndedButBytesLeft", "abc", {2, 2, -1, -1}, -1, true, false, ReceiveEnd::Enough, "ab"},
        {"Framed", "ok\r", {10, 10, -1, -1}, '\r', false, false, ReceiveEnd::Framed, "ok\r"},
        {"FramedBeforeTheStopByte",
         "ok\rmore",
         {10, 10, '\n', -1},
         '\r',
         false,
         false,
         ReceiveEnd::Framed,
         "ok\rmore"},
        {"StopByteBeforeFramed",
         "a\nb\r",
         {10, 10, '\n', -1},
         '\r',
         false,
         false,
         ReceiveEnd::StopByte,
         "a\n"},
    };
    for (const WhyCase& c : cases) {
        SCOPED_TRACE(c.name);
        port = std::make_shared<PortInfo>(UniqueFd());
        // The token lives across rows, and WakeLeftPendingWhenEnough leaves a wake in it that
        // would otherwise end the next row.
        token.consume();
        if (c.framingByte >= 0) setFramingByte(*port, c.framingByte);
        feed(text(c.inRing));
        // The end comes after the feed, so the rows show that bytes already in the ring are still
        // delivered.
        if (c.deviceEnded) endDevice();
        if (c.wokenBefore) token.wake();
        ReceiveRequest request = c.request;
        request.token = &token;
        auto pending = startReceive(port, request);
        const Received r = finish(pending);
        EXPECT_EQ(r.outcome.why, c.why);
        EXPECT_EQ(r.outcome.count, static_cast<int>(c.taken.size()));
        EXPECT_EQ(r.bytes, text(c.taken));
        EXPECT_FALSE(r.outcome.portClosed);
        // For "ab\ncd\nef" with stop byte '\n', 3 of the 8 bytes are taken and 5 must stay.
        EXPECT_EQ(availableBytes(*port), static_cast<int>(c.inRing.size() - c.taken.size()));
        // The wait that ends on a wake consumes it; any other leaves it for the next wait.
        EXPECT_EQ(token.pending(), c.wokenBefore && c.why != ReceiveEnd::Woken);
        if (c.why == ReceiveEnd::Framed) {
            EXPECT_EQ(port->framingByteCount, 0);
        }
    }
}

TEST_F(RecordFixture, StopByteLeavesTheBytesAfterItForTheNextReceive) {
    auto first = startReceive(port, {100, 100, '\n', -1});
    EXPECT_TRUE(stillWaiting(first));
    feed(text("ab"));
    EXPECT_TRUE(stillWaiting(first));
    // The stop byte arrives in the second chunk. The receive adds "c\n" to the "ab" it already
    // holds and leaves "de\nf" in the ring.
    feed(text("c\nde\nf"));
    const Received r = finish(first);
    EXPECT_EQ(r.outcome.why, ReceiveEnd::StopByte);
    EXPECT_EQ(r.bytes, text("abc\n"));
    EXPECT_EQ(receive(*port, {100, 100, '\n', 0}).bytes, text("de\n"));
    // Only "f" is left, without a stop byte, so the zero timeout ends the receive and still hands
    // the byte over.
    const Received rest = receive(*port, {100, 100, '\n', 0});
    EXPECT_EQ(rest.outcome.why, ReceiveEnd::TimedOut);
    EXPECT_EQ(rest.bytes, text("f"));
}

TEST_F(RecordFixture, CollectsAcrossArrivalsUntilTheMinimum) {
    auto pending = startReceive(port, {100, 5, -1, 60000});
    feed(text("ab"));
    EXPECT_TRUE(stillWaiting(pending)) << "a timed receive waits more than once";
    feed(text("cd"));
    EXPECT_TRUE(stillWaiting(pending));
    // The total goes from 2 to 4 to 7. Seven passes the minimum of 5, and all of it is returned
    // since the length is 100.
    feed(text("efg"));
    const Received r = finish(pending);
    EXPECT_EQ(r.outcome.why, ReceiveEnd::Enough);
    EXPECT_EQ(r.bytes, text("abcdefg"));
}

// Arrivals that never reach the minimum do not move the deadline: the receive ends although
// bytes keep coming.
TEST_F(RecordFixture, OneDeadlineOverSeveralArrivals) {
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        while (!stop.load()) {
            feed({'.'});
            std::this_thread::sleep_for(5ms);
        }
    });
    // With a byte about every 5 ms, 100 ms bring some 20 bytes, far from the 100000 asked for. A
    // deadline restarted by each arrival would not be reached, and finish would report a hung
    // receive.
    auto pending = startReceive(port, {100000, 100000, -1, 100});
    const Received r = finish(pending);
    stop = true;
    // The feeder must be joined before the test ends: it uses the fixture's port, and destroying a
    // joinable std::thread terminates the program.
    feeder.join();
    EXPECT_EQ(r.outcome.why, ReceiveEnd::TimedOut);
    EXPECT_GT(r.outcome.count, 1) << "the receive took the bytes of several arrivals";
}

TEST_F(RecordFixture, WakeDuringTheConditionWaitEndsIt) {
    auto pending = startReceive(port, {10, 5, -1, -1, &token});
    feed(text("ab"));
    EXPECT_TRUE(stillWaiting(pending));
    token.wake();
    const Received r = finish(pending);
    EXPECT_EQ(r.outcome.why, ReceiveEnd::Woken);
    EXPECT_EQ(r.bytes, text("ab")) << "the bytes taken before the wake are returned";
    EXPECT_FALSE(token.pending());
    // With a zero timeout, a wake left in the token would show as Woken instead of TimedOut.
    EXPECT_EQ(receive(*port, {10, 1, -1, 0, &token}).outcome.why, ReceiveEnd::TimedOut)
        << "one wake ends one wait";
}

// A wake that comes at any moment around the start of the wait, before or while it waits, is
// never lost: every receive ends.
TEST_F(RecordFixture, WakeAtAnyMomentIsNeverLost) {
    // A fixed seed repeats the same delays in each run. They range from 0 to 299 microseconds,
    // short enough for some wakes to come before the receive waits.
    std::mt19937 rng(5);
    for (int round = 0; round < 300; ++round) {
        const auto delay = std::chrono::microseconds(rng() % 300);
        // There is no timeout, so a lost wake shows as a hung receive. Each round has to consume
        // its own wake, or the next would end early.
        auto pending = startReceive(port, {10, 1, -1, -1, &token});
        std::this_thread::sleep_for(delay);
        token.wake();
        const Received r = finish(pending);
        ASSERT_EQ(r.outcome.why, ReceiveEnd::Woken) << "round " << round;
    }
}

TEST_F(RecordFixture, WakeWithoutAWaitStaysPendingAndIsVisibleToPolls) {
    token.wake();
    token.wake();
    EXPECT_TRUE(token.pending());
    pollfd readable{token.fd(), POLLIN, 0};
    EXPECT_EQ(os::poll(&readable, 1, 0), 1);
    EXPECT_TRUE(token.consume());
    EXPECT_FALSE(token.consume()) << "wakes before a wait are one wake";
    readable.revents = 0;
    EXPECT_EQ(os::poll(&readable, 1, 0), 0) << "the descriptor is readable only while pending";
}

TEST_F(RecordFixture, CloseDuringTheWaitReturnsWhatWasTaken) {
    auto pending = startReceive(port, {10, 5, -1, -1, &token});
    feed(text("ab"));
    EXPECT_TRUE(stillWaiting(pending));
    closePort();
    const Received r = finish(pending);
    EXPECT_TRUE(r.outcome.portClosed);
    // A close also reports Woken, so portClosed is what tells it from a wake of the token.
    EXPECT_EQ(r.outcome.why, ReceiveEnd::Woken);
    EXPECT_EQ(r.bytes, text("ab"));
}

TEST_F(RecordFixture, DeviceEndDuringTheWaitEndsIt) {
    auto pending = startReceive(port, {10, 5, -1, -1});
    feed(text("abc"));
    EXPECT_TRUE(stillWaiting(pending));
    endDevice();
    const Received r = finish(pending);
    EXPECT_EQ(r.outcome.why, ReceiveEnd::Ended);
    EXPECT_EQ(r.bytes, text("abc"));
}

TEST_F(RecordFixture, FramingByteDuringTheWaitEndsItOnce) {
    setFramingByte(*port, '\r');
    auto pending = startReceive(port, {10, 10, -1, -1});
    feed(text("ok"));
    EXPECT_TRUE(stillWaiting(pending));
    // The receive returns with 4 of the 10 bytes asked for, and the 'x' behind the framing byte is
    // taken along.
    feed(text("\rx"));
    const Received r = finish(pending);
    EXPECT_EQ(r.outcome.why, ReceiveEnd::Framed);
    EXPECT_EQ(r.bytes, text("ok\rx"));
    // A framing count left over from the first receive would end this one as Framed.
    EXPECT_EQ(receive(*port, {10, 10, -1, 0}).outcome.why, ReceiveEnd::TimedOut);
}

// The event count wait: a change of the count ends it, and so do a close and the device's end.
TEST_F(RecordFixture, EventWaitEndsOnANewEventOnly) {
    // The count is not -1, so this call returns at once and supplies the starting value for the
    // waits below.
    const EventWait now = awaitReceiveEvent(*port, -1, -1);
    EXPECT_EQ(now.count, port->receiveEvents) << "an impossible `seen` returns the count at once";
    EXPECT_EQ(awaitReceiveEvent(*port, now.count, 0).count, now.count);
    EXPECT_EQ(awaitReceiveEvent(*port, now.count, 20).count, now.count) << "timed out";

    // The lambda refers to now and port by reference, so both must stay in place until the result
    // has been fetched.
    auto wait =
        std::async(std::launch::async, [&] { return awaitReceiveEvent(*port, now.count, -1); });
    EXPECT_EQ(wait.wait_for(50ms), std::future_status::timeout);
    // The waiter wakes, finds the count unchanged and must go back to sleep.
    port->cond.broadcast();  // a broadcast without a new event
    EXPECT_EQ(wait.wait_for(50ms), std::future_status::timeout);
    feed(text("a"));
    ASSERT_EQ(wait.wait_for(5s), std::future_status::ready);
    const EventWait after = wait.get();
    EXPECT_NE(after.count, now.count);
    EXPECT_FALSE(after.closed);

    // The device's end is an event, and from then on every wait returns at once.
    auto atEnd =
        std::async(std::launch::async, [&] { return awaitReceiveEvent(*port, after.count, -1); });
    EXPECT_EQ(atEnd.wait_for(50ms), std::future_status::timeout);
    endDevice();
    ASSERT_EQ(atEnd.wait_for(5s), std::future_status::ready);
    const EventWait ended = atEnd.get();
    EXPECT_NE(ended.count, after.count);
    // This wait has no timeout and is given the current count, so only the ended device lets it
    // return.
    EXPECT_EQ(awaitReceiveEvent(*port, ended.count, -1).count, ended.count);
}

TEST_F(RecordFixture, EventWaitEndsOnClose) {
    auto wait = std::async(std::launch::async,
                           [&] { return awaitReceiveEvent(*port, port->receiveEvents, -1); });
    EXPECT_EQ(wait.wait_for(50ms), std::future_status::timeout);
    closePort();
    ASSERT_EQ(wait.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(wait.get().closed);
}

// On a pty with the loop running.
struct DeviceFixture : LoopFixture {
    WaitToken token;

    // Waits until a receive has taken the device and polls it itself.
    void waitUntilAReceivePollsTheDevice() {
        // Up to 5000 rounds with a sleep of at least 50 microseconds give the receive a quarter of
        // a second or more to reach its poll. The lease is read under the port's lock.
        for (int w = 0; w < 5000; ++w) {
            ASSERT_EQ(port_lock(*port), 0);
            const bool polling = port->lease.inUseBy() == DeviceLease::User::Reader;
            port_unlock(*port);
            if (polling) return;
            std::this_thread::sleep_for(50us);
        }
        FAIL() << "no receive polled the device";
    }
    Received finish(std::future<Received>& pending) {
        return ::finish(pending, [this] { closeSerialPort(handle); });
    }
};

TEST_F(DeviceFixture, WakeDuringTheDevicePollEndsItAndLosesNoInput) {
    waitUntilLoopWaitsOnDevice();
    auto pending = startReceive(port, {10, 1, -1, -1, &token});
    // The wake has to come while the receive itself polls the device, since a wait on the
    // condition is a different path with its own test.
    waitUntilAReceivePollsTheDevice();
    token.wake();
    const Received r = finish(pending);
    EXPECT_EQ(r.outcome.why, ReceiveEnd::Woken);
    EXPECT_EQ(r.outcome.count, 0);
    pty.writeAll(std::string("z"));
    // Nothing is left of the earlier wake, so this receive gets "z" instead of ending as Woken.
    // The 5 s timeout keeps a lost byte from blocking the test.
    const Received next = receive(*port, {10, 1, -1, 5000, &token});
    EXPECT_EQ(next.outcome.why, ReceiveEnd::Enough);
    EXPECT_EQ(next.bytes, text("z"));
}

TEST_F(DeviceFixture, TakesABurstStraightFromTheDeviceUpToTheStopByte) {
    waitUntilLoopWaitsOnDevice();
    const unsigned before = readerDeviceReads();
    auto pending = startReceive(port, {100, 100, '\n', -1});
    waitUntilAReceivePollsTheDevice();
    // Of these 16 bytes the first receive returns 6. The other 10 were not asked for and must
    // still reach the later receives.
    pty.writeAll(std::string("line1\nline2\nrest"));
    const Received r = finish(pending);
    EXPECT_EQ(r.outcome.why, ReceiveEnd::StopByte);
    EXPECT_EQ(r.bytes, text("line1\n"));
    // The bytes alone would look the same had the loop delivered them, so the counter shows that a
    // receive read the device.
    EXPECT_GT(readerDeviceReads(), before) << "the receive did not take the burst itself";
    EXPECT_EQ(receive(*port, {100, 100, '\n', 5000}).bytes, text("line2\n"));
    const Received rest = receive(*port, {100, 100, '\n', 0});
    EXPECT_EQ(rest.outcome.why, ReceiveEnd::TimedOut);
    EXPECT_EQ(rest.bytes, text("rest"));
}

TEST_F(DeviceFixture, ReceivesReportTheEndAfterTheLastBytes) {
    pty.writeAll(std::string("bye"));
    // Waiting for all 3 bytes before closing the master makes sure the end comes after the input.
    waitForAvailable(3);
    pty.closeMaster();
    // Once the loop's result is in, the end has been recorded, and the untimed receives below can
    // return.
    EXPECT_EQ(loopResult(), -1);
    const Received r = receive(*port, {10, 10, -1, -1});
    EXPECT_EQ(r.outcome.why, ReceiveEnd::Ended);
    EXPECT_EQ(r.bytes, text("bye"));
    // The ring is empty now, and the end is reported again without a wait.
    EXPECT_EQ(receive(*port, {10, 1, -1, -1}).outcome.why, ReceiveEnd::Ended);
    closeSerialPort(handle);
}

}  // namespace
