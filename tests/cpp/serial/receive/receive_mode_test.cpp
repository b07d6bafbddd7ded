// SPDX-License-Identifier: Apache-2.0
// The two receive modes over real pty pairs with the line set as the settings call sets it:
// with error marks (parity marking, the default) and fast receive (no marks, the decoder
// bypassed, counts from the driver's counters where it keeps them). Every byte value comes
// through unchanged in both, whatever a stream of them contains.
#include <gtest/gtest.h>
#include <pthread.h>
#include <termios.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <thread>
#include <vector>

#include "append_sink.h"
#include "os/os.h"
#include "pty_pair.h"
#include "serial/line_control.h"
#include "serial/receive/receive.h"
#include "serial/serial_port.h"

using namespace halcyon;
using namespace std::chrono_literals;
using halcyon::testing::AppendSink;
using halcyon::testing::PtyPair;

namespace {

using Bytes = std::vector<std::uint8_t>;

// An open port on a fresh pty pair, its line set for `errorMarks`, its receive loop running.
class ModePort {
public:
    explicit ModePort(bool errorMarks) {
        handle_ = openSerialPort(pty_.slavePath());
        port_ = allports().find(handle_);
        linectl::LineSettings s;
        s.errorMarks = errorMarks;
        applied_ = static_cast<bool>(linectl::applyLine(*port_, s));
        loop_ = std::async(std::launch::async, [this] { return runReceiveLoop(*port_); });
    }
    ModePort(const ModePort&) = delete;
    ModePort& operator=(const ModePort&) = delete;
    ~ModePort() {
        closeSerialPort(handle_);
        loop_.wait();
    }
    bool applied() const { return applied_; }
    PortInfo& port() { return *port_; }
    const PtyPair& pty() const { return pty_; }
    // Reads until `n` bytes came or a read of 5 s found nothing more.
    Bytes read(std::size_t n) {
        Bytes got;
        AppendSink sink(got);
        while (got.size() < n) {
            const int want = static_cast<int>(n - got.size());
            if (readFromRing(*port_, sink, want, 5000, want).total == 0) break;
        }
        return got;
    }

private:
    PtyPair pty_;
    int handle_ = 0;
    PortRef port_;
    bool applied_ = false;
    std::future<int> loop_;
};

// Every byte value, then the sequences a marking line uses for its marks, twice over so that
// some fall across the ring's end and between device reads.
Bytes everyValueAndTheMarks() {
    Bytes b;
    for (int round = 0; round < 2; ++round) {
        for (int v = 0; v < 256; ++v) b.push_back(static_cast<std::uint8_t>(v));
        b.insert(b.end(), {0xFF, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0x00, 0x41, 0xFF});
    }
    // Enough to wrap the ring and fill several device reads.
    for (int i = 0; i < 3 * kRingSize; ++i) b.push_back(static_cast<std::uint8_t>(255 - i % 256));
    return b;
}

}  // namespace

TEST(ReceiveMode, FastReceiveLinesLeaveTheKernelsBlockCopyPathOpen) {
    linectl::LineSettings marks;
    linectl::LineSettings fast;
    fast.errorMarks = false;
    const os::LineTermios m = linectl::planLine(os::LineTermios{}, marks);
    const os::LineTermios f = linectl::planLine(os::LineTermios{}, fast);
    EXPECT_EQ(m.iflag & (PARMRK | INPCK), static_cast<std::uint32_t>(PARMRK | INPCK));
    // Any of these moves input through the line discipline a byte at a time.
    const std::uint32_t perByte = PARMRK | INPCK | ISTRIP | IGNCR | ICRNL | INLCR | IXON | BRKINT;
    EXPECT_EQ(f.iflag & perByte, 0u);
    EXPECT_NE(f.iflag & IGNBRK, 0u) << "a UART's driver drops a break instead of passing a 0 byte";
    EXPECT_EQ(f.lflag, 0u);
    EXPECT_EQ(f.cflag, m.cflag);
    EXPECT_FALSE(linectl::describe(f, std::nullopt).errorMarks);
    EXPECT_TRUE(linectl::describe(m, std::nullopt).errorMarks);
}

TEST(ReceiveMode, EveryByteValueArrivesUnchangedInBothModes) {
    const Bytes sent = everyValueAndTheMarks();
    for (const bool marks : {true, false}) {
        SCOPED_TRACE(marks ? "error marks" : "fast receive");
        ModePort p(marks);
        ASSERT_TRUE(p.applied());
        EXPECT_EQ(errorMarks(p.port()), marks);
        linectl::LineSettings now;
        ASSERT_TRUE(linectl::readLine(p.port(), now));
        EXPECT_EQ(now.errorMarks, marks);
        std::thread peer([&] { p.pty().writeAll(sent.data(), sent.size()); });
        const Bytes got = p.read(sent.size());
        peer.join();
        EXPECT_EQ(got, sent);
        EXPECT_EQ(takeBreakCount(p.port()), 0);
        EXPECT_EQ(takeParityErrorCount(p.port()), 0);
    }
}

TEST(ReceiveMode, APseudoTerminalKeepsNoCountersSoFastReceiveCountsAreUnavailable) {
    ModePort marks(true);
    ASSERT_TRUE(marks.applied());
    EXPECT_TRUE(errorCountsAvailable(marks.port()));
    ModePort fast(false);
    ASSERT_TRUE(fast.applied());
    EXPECT_FALSE(errorCountsAvailable(fast.port()));
    // The marks a marking line would use are data now: nothing is counted.
    const Bytes marksAsData = {0xFF, 0x00, 0x00, 0xFF, 0x00, 0x41};
    fast.pty().writeAll(marksAsData.data(), marksAsData.size());
    EXPECT_EQ(fast.read(marksAsData.size()), marksAsData);
    EXPECT_EQ(takeBreakCount(fast.port()), 0);
    EXPECT_EQ(takeParityErrorCount(fast.port()), 0);
}

TEST(ReceiveMode, SwitchingBackToErrorMarksDecodesMarksAgain) {
    ModePort p(false);
    ASSERT_TRUE(p.applied());
    linectl::LineSettings marks;
    ASSERT_TRUE(linectl::applyLine(p.port(), marks));
    EXPECT_TRUE(errorMarks(p.port()));
    EXPECT_TRUE(errorCountsAvailable(p.port()));
    // A marking line doubles 0xFF; the decoder makes one of it again.
    const Bytes sent = {0x10, 0xFF, 0x20};
    p.pty().writeAll(sent.data(), sent.size());
    EXPECT_EQ(p.read(sent.size()), sent);
}

// The driver's counters (a request that may block in the driver) are asked without the port's
// lock: a read or the receive loop never waits behind them.
TEST(ReceiveMode, FastReceiveCountsAskTheDriverWithoutThePortLock) {
    ModePort fast(false);
    ASSERT_TRUE(fast.applied());
    // Once the loop waits on the idle device, only this thread takes the lock.
    for (int i = 0; i < 5000; ++i) {
        ASSERT_EQ(port_lock(fast.port()), 0);
        const bool waiting = fast.port().lease.loopWaiting();
        port_unlock(fast.port());
        if (waiting) break;
        std::this_thread::sleep_for(100us);
    }
    static PortInfo* watched;
    static std::atomic<int> ioctls;
    static std::atomic<int> underLock;
    watched = &fast.port();
    ioctls = 0;
    underLock = 0;
    const os::CallHook previous = os::setCallHook([](os::Call kind) noexcept {
        if (kind != os::Call::Ioctl) return 0;
        ++ioctls;
        if (pthread_mutex_trylock(watched->mutex.native()) != 0) {
            ++underLock;
        } else {
            pthread_mutex_unlock(watched->mutex.native());
        }
        return 0;
    });
    for (int i = 0; i < 20; ++i) {
        takeBreakCount(fast.port());
        takeParityErrorCount(fast.port());
        errorCountsAvailable(fast.port());
    }
    os::setCallHook(previous);
    EXPECT_GE(ioctls.load(), 60);
    EXPECT_EQ(underLock.load(), 0);
}
