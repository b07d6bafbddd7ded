// SPDX-License-Identifier: Apache-2.0
// Wait tokens: the table's ids, and a wake ending a write to a peer that stops reading and a
// drain that flow control holds, before or while they wait. (The receive's waits are in
// receive/receive_wait_test.cpp.)
#include "serial/wait_token.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "os/os.h"
#include "pty_pair.h"
#include "serial/line_control.h"
#include "serial/serial_port.h"
#include "serial/transmit.h"

using namespace halcyon;
using namespace std::chrono_literals;
using halcyon::testing::PtyPair;

namespace {

// Checks wait tokens through the id table, on their own, and as a descriptor handed to a pty write
// or a drain. The blocking cases run under std::async: 100 ms without a result shows the wait has
// begun, then the test thread wakes the token and allows 5 s for the end. A wake stays pending
// until consume() takes it, so one sent early still ends the next wait, and neither writeAll nor
// drainWithin uses it up.
TEST(WaitTokenTable, IdsAreNeverZeroNorReusedAndAFreedIdFindsNothing) {
    WaitTokenTable table;
    std::set<std::int64_t> ids;
    for (int i = 0; i < 100; ++i) {
        const std::int64_t id = table.insert(std::make_shared<WaitToken>());
        EXPECT_NE(id, 0);
        EXPECT_TRUE(ids.insert(id).second) << "id " << id << " reused";
        // Freeing every second id at once gives the table the chance to hand it out again, which
        // the set would catch.
        if (i % 2 == 0) {
            EXPECT_TRUE(table.erase(id));
        }
    }
    // Relies on ids growing with each insert: the smallest is from round 0 and was freed, the
    // largest is from round 99 and is still in the table.
    const std::int64_t freed = *ids.begin();
    EXPECT_EQ(table.find(freed), nullptr);
    EXPECT_FALSE(table.erase(freed));
    EXPECT_EQ(table.find(0), nullptr);
    EXPECT_NE(table.find(*ids.rbegin()), nullptr);
}

TEST(WaitTokenTable, AWaitKeepsItsTokenWhenItIsFreed) {
    auto& table = allWaitTokens();
    const std::int64_t id = table.insert(std::make_shared<WaitToken>());
    // Taken before the erase, since a lookup afterwards finds nothing; this reference keeps the
    // token alive.
    const WaitTokenRef held = table.find(id);
    ASSERT_TRUE(table.erase(id));
    held->wake();  // still usable by the wait that holds it
    EXPECT_TRUE(held->consume());
}

// A wake for a token whose wait is on a port that was closed and freed meanwhile does nothing.
TEST(WaitToken, WakeAfterThePortWentIsHarmless) {
    WaitToken token;
    {
        const PortRef port = std::make_shared<PortInfo>(UniqueFd());
        // Declared after port, so it is destroyed first, while the port still exists.
        const TokenWait waiting(&token, port);
    }
    token.wake();
    EXPECT_TRUE(token.pending());
}

// The members initialise in order, each from those above: pty, handle, port. Nothing reads the
// pty's other end, so 1 MiB overfills it and the write stalls.
struct StalledPeer : ::testing::Test {
    PtyPair pty;
    int handle = openSerialPort(pty.slavePath());
    PortRef port = allports().find(handle);
    WaitToken token;
    std::vector<std::uint8_t> data = std::vector<std::uint8_t>(1 << 20, 0x55);

    void TearDown() override {
        if (handle > 0) closeSerialPort(handle);
    }
    transmit::WriteResult write() {
        return transmit::writeAll(port->fd.get(), data.data(), data.size(), port->closeWakeup.fd(),
                                  std::nullopt, token.fd());
    }
};

TEST_F(StalledPeer, WakeEndsAWriteThatWaitsForRoom) {
    ASSERT_TRUE(port);
    auto writing = std::async(std::launch::async, [this] { return write(); });
    EXPECT_EQ(writing.wait_for(100ms), std::future_status::timeout);
    token.wake();
    ASSERT_EQ(writing.wait_for(5s), std::future_status::ready) << "the wake did not end the write";
    const transmit::WriteResult result = writing.get();
    EXPECT_EQ(result.error, EINTR);
    EXPECT_GT(result.written, 0u);
    EXPECT_LT(result.written, data.size());
    EXPECT_EQ(pty.readExactly(result.written).size(), result.written) << "the count is what went";
}

TEST_F(StalledPeer, WakeBeforeTheWriteEndsItBeforeAnyByte) {
    ASSERT_TRUE(port);
    token.wake();
    const transmit::WriteResult result = write();
    EXPECT_EQ(result.error, EINTR);
    EXPECT_EQ(result.written, 0u);
    EXPECT_TRUE(token.pending()) << "the caller consumes the wake";
}

TEST(DrainWake, WakeEndsAHeldDrainAndCloseStillWins) {
    os::Wakeup closeWakeup;
    WaitToken token;
    linectl::DrainHooks held;
    // Output that never empties, so the drain cannot finish by itself; the hooks ignore the -1
    // descriptor.
    held.queued = [](int) { return 1; };
    held.drain = [](int) { return 0; };
    auto draining = std::async(std::launch::async, [&] {
        return linectl::drainWithin(-1, closeWakeup.fd(), std::nullopt, held, token.fd());
    });
    EXPECT_EQ(draining.wait_for(100ms), std::future_status::timeout);
    token.wake();
    ASSERT_EQ(draining.wait_for(5s), std::future_status::ready) << "the wake did not end the drain";
    const linectl::DrainOutcome woken = draining.get();
    // A woken drain is not a refusal, so only the woken flag tells it from a finished one.
    EXPECT_TRUE(woken.outcome);
    EXPECT_TRUE(woken.woken);
    EXPECT_FALSE(woken.timedOut);

    // Still pending: the next drain ends at once; a close is reported before it.
    EXPECT_TRUE(linectl::drainWithin(-1, closeWakeup.fd(), std::nullopt, held, token.fd()).woken);
    // Both descriptors are now signalled, which makes the result depend on their priority alone.
    closeWakeup.signal();
    EXPECT_EQ(
        linectl::drainWithin(-1, closeWakeup.fd(), std::nullopt, held, token.fd()).outcome.refusal,
        linectl::Refusal::Closed);
}

}  // namespace
