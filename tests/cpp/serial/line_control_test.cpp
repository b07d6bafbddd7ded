// SPDX-License-Identifier: Apache-2.0
// Line control beyond the baud table, over real ptys: any rate read back, the frame checked
// after applying, refusals that change nothing, queue counts and discard, breaks, exclusive
// mode, and the drain that a close or a time limit ends.
#include "serial/line_control.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "os/serial_ioctl.h"
#include "pty_pair.h"
#include "pty_port.h"
#include "serial/line_params.h"
#include "serial/receive/receive.h"
#include "serial/serial_port.h"
#include "serial/transmit.h"

using namespace halcyon;
using namespace std::chrono_literals;
using halcyon::testing::PtyPair;
using linectl::FlowControl;
using linectl::LineSettings;
using linectl::Parity;
using linectl::Refusal;

namespace {

using PtyPort = halcyon::testing::PtyPort;

// Plans onto an empty termios, so each flag a test sees was put there by the plan and not left
// over from a device.
os::LineTermios applied(const LineSettings& s) {
    return linectl::planLine(os::LineTermios{}, s);
}

}  // namespace

TEST(LinePlan, EverySettingReadsBackAsPlanned) {
    // Stop bits are given in tenths: 10, 15 and 20 mean 1, 1.5 and 2. The termios has a single
    // flag for more than one stop bit, so 15 with 5 data bits and 20 with 6 can be told apart only
    // by the data bits. Several rates, such as 31250 and 74880, have no standard speed constant.
    const LineSettings cases[] = {
        {9600, 8, 10, Parity::None, FlowControl::None},
        {250000, 8, 20, Parity::Even, FlowControl::RtsCts},
        {31250, 7, 10, Parity::Odd, FlowControl::XonXoff},
        {74880, 8, 10, Parity::Mark, FlowControl::None},
        {10400, 8, 10, Parity::Space, FlowControl::None},
        {153600, 5, 15, Parity::None, FlowControl::None},
        {4000000, 6, 20, Parity::Odd, FlowControl::None},
        {12000000, 8, 10, Parity::None, FlowControl::None},
    };
    for (const LineSettings& s : cases) {
        SCOPED_TRACE(s.baud);
        EXPECT_EQ(linectl::describe(applied(s), std::nullopt), s);
    }
}

TEST(LinePlan, TableRatesGetTheOldEntryPointsReceiveModeAndSpeedCode) {
    // The codes are arbitrary table keys; 81, 11 and 100 pick the same frame that the planLine
    // call below spells out as 8 data bits, 1 stop bit and no parity. Comparing whole termios
    // values means a difference in any flag, not just the speed, fails the test.
    line::KeyTables keys{{51, 61, 71, 81}, {11, 15, 21}, {100, 101, 102}, {1, 2, 4, 8}};
    const line::ParamRequest old{true, 115200, 81, 11, 100, 0};
    const os::LineTermios before{};
    const auto plan = line::planSettings(before, old, keys, 0);
    ASSERT_TRUE(plan.errors.empty());
    EXPECT_EQ(linectl::planLine(before, {115200, 8, 10, Parity::None, FlowControl::None}),
              plan.settings);
}

// CMSPAR turns odd parity into mark and even into space, so the two differ only in PARODD. Plain
// even parity must leave CMSPAR clear or it would be sent as space.
TEST(LinePlan, MarkAndSpaceParityUseCmspar) {
    EXPECT_EQ(
        applied({9600, 8, 10, Parity::Mark, FlowControl::None}).cflag & (PARENB | PARODD | CMSPAR),
        static_cast<std::uint32_t>(PARENB | PARODD | CMSPAR));
    EXPECT_EQ(
        applied({9600, 8, 10, Parity::Space, FlowControl::None}).cflag & (PARENB | PARODD | CMSPAR),
        static_cast<std::uint32_t>(PARENB | CMSPAR));
    EXPECT_EQ(applied({9600, 8, 10, Parity::Even, FlowControl::RtsCts}).cflag & CMSPAR, 0u);
}

TEST(LinePlan, MismatchNamesWhatTheDeviceKept) {
    // The two differ in data bits and parity only, the parts a pty does not keep. With true as the
    // third argument they are excused and there is no mismatch; with false both are named, and the
    // equal stop bits and flow control are left out.
    const auto wanted = applied({9600, 7, 20, Parity::Mark, FlowControl::RtsCts});
    const auto pty = applied({9600, 8, 20, Parity::None, FlowControl::RtsCts});
    EXPECT_EQ(linectl::frameMismatch(wanted, pty, true), std::nullopt);
    EXPECT_EQ(linectl::frameMismatch(wanted, pty, false),
              "8 data bits (asked 7), no parity (asked mark)");
    const auto noFlow = applied({9600, 7, 10, Parity::Mark, FlowControl::None});
    EXPECT_EQ(linectl::frameMismatch(wanted, noFlow, false),
              "1 stop bit (asked 2), no flow control (asked RTS/CTS flow control)");
}

TEST(LineRate, UartRunsAtItsBaseRateOverTheNearestDivisor) {
    const os::UartInfo uart16550{4, 115200, false};
    const os::UartInfo usbAdapter{0, 24000000, false};
    struct Case {
        int requested;
        std::optional<os::UartInfo> uart;
        int actual;
        bool accepted;
    };
    const Case cases[] = {
        {115200, uart16550, 115200, true},    {56000, uart16550, 57600, true},
        {31250, uart16550, 28800, false},     {74880, uart16550, 57600, false},
        {10400, uart16550, 10472, true},      {250000, usbAdapter, 250000, true},
        {250000, std::nullopt, 250000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requested);
        os::LineTermios t = applied({c.requested, 8, 10, Parity::None, FlowControl::None});
        EXPECT_EQ(linectl::effectiveRate(t, c.uart), c.actual);
        EXPECT_EQ(linectl::rateWithinTolerance(c.requested, c.actual), c.accepted);
    }
    // The tolerance is 3% with the limit included: 103000 for 100000 is still accepted, one baud
    // more is not.
    EXPECT_TRUE(linectl::rateWithinTolerance(100000, 103000));
    EXPECT_FALSE(linectl::rateWithinTolerance(100000, 103001));
}

TEST_F(PtyPort, AnyRateAndTheFrameRoundTripWhereThePtyHoldsThem) {
    for (const int rate : {250000, 31250, 74880, 10400, 153600, 1843200, 9600}) {
        SCOPED_TRACE(rate);
        // Eight data bits and no parity, because a pty holds nothing else; the rate, the stop bits
        // and the flow control are what can make the round trip.
        const LineSettings s{rate, 8, 20, Parity::None, FlowControl::RtsCts};
        // The second applyLine runs only if the first fails, to fetch its message for the report.
        ASSERT_TRUE(linectl::applyLine(*port_, s)) << linectl::applyLine(*port_, s).message;
        LineSettings got;
        ASSERT_TRUE(linectl::readLine(*port_, got));
        EXPECT_EQ(got, s);
    }
}

TEST_F(PtyPort, PtyRecordsDataBitsAndParityButHoldsEightBitsNoParity) {
    const LineSettings s{9600, 7, 10, Parity::Mark, FlowControl::XonXoff};
    // The apply succeeds although the pty keeps 8 data bits and no parity, so success on a pty
    // does not prove the frame was taken; the read shows what the device really holds.
    ASSERT_TRUE(linectl::applyLine(*port_, s));
    LineSettings got;
    ASSERT_TRUE(linectl::readLine(*port_, got));
    EXPECT_EQ(got, (LineSettings{9600, 8, 10, Parity::None, FlowControl::XonXoff}));
}

TEST_F(PtyPort, MalformedRequestsChangeNothing) {
    ASSERT_TRUE(linectl::applyLine(*port_, {19200, 8, 10, Parity::None, FlowControl::None}));
    const os::LineTermios before = termiosNow();
    // One bad value in each: a zero rate, a negative rate, 9 data bits, and 3 stop bits. The
    // termios is compared after each one, so a request that was partly applied before its refusal
    // would show.
    const LineSettings bad[] = {{0, 8, 10, Parity::None, FlowControl::None},
                                {-9600, 8, 10, Parity::None, FlowControl::None},
                                {9600, 9, 10, Parity::None, FlowControl::None},
                                {9600, 8, 30, Parity::None, FlowControl::None}};
    for (const LineSettings& s : bad) {
        const auto outcome = linectl::applyLine(*port_, s);
        EXPECT_EQ(outcome.refusal, Refusal::BadArgument) << s.baud;
        EXPECT_FALSE(outcome.message.empty());
        EXPECT_EQ(termiosNow(), before);
    }
    // A pty supports neither breaks nor RS-485 and answers valid requests with Unsupported.
    // BadArgument here therefore shows that the ranges are checked before the driver's answer
    // counts: a break must be longer than 0, and a delay must lie between 0 and kMaxRs485DelayMs.
    EXPECT_EQ(linectl::sendBreakFor(*port_, 0).refusal, Refusal::BadArgument);
    EXPECT_EQ(linectl::sendBreakFor(*port_, -5).refusal, Refusal::BadArgument);
    linectl::Rs485Settings tooLong;
    tooLong.enabled = true;
    tooLong.delayAfterSendMs = linectl::kMaxRs485DelayMs + 1;
    EXPECT_EQ(linectl::applyRs485(*port_, tooLong).refusal, Refusal::BadArgument);
    tooLong.delayAfterSendMs = -1;
    EXPECT_EQ(linectl::applyRs485(*port_, tooLong).refusal, Refusal::BadArgument);
    // The port still works.
    EXPECT_TRUE(linectl::applyLine(*port_, {57600, 8, 10, Parity::None, FlowControl::None}));
}

TEST_F(PtyPort, WhatAPtyHasNotIsRefusedAsUnsupported) {
    linectl::Rs485Settings rs485;
    rs485.enabled = true;
    // The request itself is valid, so the refusal must come from the driver's lack of support and
    // be told apart from BadArgument and Failed.
    const auto refused = linectl::applyRs485(*port_, rs485);
    EXPECT_EQ(refused.refusal, Refusal::Unsupported);
    EXPECT_NE(refused.message.find("not supported by the driver"), std::string::npos)
        << refused.message;
    EXPECT_EQ(linectl::readRs485(*port_, rs485).refusal, Refusal::Unsupported);
    EXPECT_EQ(linectl::applyLowLatency(*port_, true).refusal, Refusal::Unsupported);
    EXPECT_EQ(linectl::sendBreakFor(*port_, 10).refusal, Refusal::Unsupported);
    EXPECT_EQ(linectl::setBreak(*port_, true).refusal, Refusal::Unsupported);
}

TEST_F(PtyPort, LowLatencyUsesTheAdaptersLatencyTimerWhereSysfsHasOne) {
    struct stat st {};
    ASSERT_EQ(::fstat(port_->fd.get(), &st), 0);
    const std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("linectl-sys-" + std::to_string(::getpid()));
    const auto device =
        root / "dev" / "char" /
        (std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev))) / "device";
    std::filesystem::create_directories(device);
    std::ofstream(device / "latency_timer") << "16\n";

    // Set to true first, so that the false expected for a timer of 16 has to come from the read.
    // Turning low latency on writes 1 to the file, and turning it off writes 16 again.
    bool on = true;
    ASSERT_TRUE(linectl::readLowLatency(*port_, on, root.string()));
    EXPECT_FALSE(on);
    ASSERT_TRUE(linectl::applyLowLatency(*port_, true, root.string()));
    ASSERT_TRUE(linectl::readLowLatency(*port_, on, root.string()));
    EXPECT_TRUE(on);
    EXPECT_EQ(os::readLatencyTimer((device / "latency_timer").string()), 1);
    ASSERT_TRUE(linectl::applyLowLatency(*port_, false, root.string()));
    EXPECT_EQ(os::readLatencyTimer((device / "latency_timer").string()), 16);
    std::filesystem::remove_all(root);
}

TEST_F(PtyPort, InputCountsAndDiscardCoverTheDriverAndTheReceiveBuffer) {
    pty_.writeAll("0123456789");
    // Gives the ten bytes time to pass through the pty into the input queue before they are
    // counted.
    std::this_thread::sleep_for(50ms);
    int count = 0;
    ASSERT_TRUE(linectl::inputQueued(*port_, count));
    EXPECT_EQ(count, 10);
    {
        // Bytes the receive loop already decoded count too.
        ASSERT_EQ(port_lock(*port_), 0);
        // Three bytes go straight into the receive buffer under the port lock, while the ten stay
        // in the driver's queue. The count must add the two, 10 + 3 = 13, and the discard must
        // empty both.
        const std::uint8_t ring[] = {'a', 'b', 'c'};
        decodeIntoRing(*port_, ring, sizeof ring);
        port_unlock(*port_);
    }
    ASSERT_TRUE(linectl::inputQueued(*port_, count));
    EXPECT_EQ(count, 13);
    ASSERT_TRUE(linectl::discard(*port_, os::Queue::Input));
    ASSERT_TRUE(linectl::inputQueued(*port_, count));
    EXPECT_EQ(count, 0);
    EXPECT_EQ(availableBytes(*port_), 0);
    // What comes after the discard is kept.
    pty_.writeAll("Z");
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(linectl::inputQueued(*port_, count));
    EXPECT_EQ(count, 1);
    int out = -1;
    ASSERT_TRUE(linectl::outputQueued(*port_, out));
    EXPECT_EQ(out, 0);
    EXPECT_TRUE(linectl::discard(*port_, os::Queue::Both));
}

TEST_F(PtyPort, ExclusiveModeRefusesOpensThatSkipTheLocksUntilClose) {
    // A descriptor of the same tty from before the open shows the tty-wide flag.
    UniqueFd other(::open(pty_.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(other);
    EXPECT_EQ(os::exclusive(other.get()), 1);

    // A process without CAP_SYS_ADMIN that opens the tty without locking is refused.
    ASSERT_EQ(::chmod(pty_.slavePath().c_str(), 0666), 0);
    // The chmod above opens the device to every user, so a refusal in the child comes from
    // exclusive mode and not from file permissions. The child reports by exit code: 0 for EBUSY, 1
    // for any other result, 2 if it could not drop privileges.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first, since after setuid the process may no longer change it. The child
        // leaves through _exit so that it does not run the parent's exit handlers or flush its
        // copied output buffers.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        const int fd = ::open(pty_.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ::_exit(fd < 0 && errno == EBUSY ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot drop privileges here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "an unlocked open took the port";

    // The other descriptor keeps the tty open across the close, so the flag read through it shows
    // that the close cleared it, not that the tty went away.
    closePort();
    EXPECT_EQ(os::exclusive(other.get()), 0);
}

TEST(LineDrain, CloseEndsADrainThatFlowControlHolds) {
    // A pty never holds output in a queue (its drain returns at once even with the peer
    // stopped), so the held queue is a driver that always reports bytes waiting.
    os::Wakeup closeWakeup;
    // Atomic because the hook runs on the draining thread while the test reads the flag on its
    // own.
    std::atomic<bool> drained{false};
    linectl::DrainHooks held;
    held.queued = [](int) { return 42; };
    held.drain = [&](int) {
        drained = true;
        return 0;
    };
    auto draining = std::async(std::launch::async, [&] {
        // The hooks stand in for the driver, so -1 does as the descriptor. Without a deadline,
        // only the close wakeup can end this drain.
        return linectl::drainWithin(-1, closeWakeup.fd(), std::nullopt, held);
    });
    // A timeout here proves the drain is really waiting; otherwise the signal below would test
    // nothing.
    EXPECT_EQ(draining.wait_for(100ms), std::future_status::timeout);
    closeWakeup.signal();
    ASSERT_EQ(draining.wait_for(2s), std::future_status::ready) << "close did not end the drain";
    const auto result = draining.get();
    EXPECT_EQ(result.outcome.refusal, Refusal::Closed);
    // The driver's own drain can block for as long as output is held, so it must not be entered
    // while bytes are still queued.
    EXPECT_FALSE(drained);
}

TEST(LineDrain, TimeLimitEndsAHeldDrainAndAnEmptyQueueFinishesWithTheDriversDrain) {
    os::Wakeup closeWakeup;
    linectl::DrainHooks hooks;
    int left = 3;
    bool drained = false;
    // Reports 3, 2, 1 and then 0, so the drain has to ask again until the queue is empty, and only
    // then calls the driver's drain to finish.
    hooks.queued = [&](int) { return left > 0 ? left-- : 0; };
    hooks.drain = [&](int) {
        drained = true;
        return 0;
    };
    auto done = linectl::drainWithin(-1, closeWakeup.fd(), std::nullopt, hooks);
    EXPECT_TRUE(done.outcome);
    EXPECT_FALSE(done.timedOut);
    EXPECT_TRUE(drained);

    // A queue that stays at one byte. Reaching the deadline is not a refusal: the outcome is still
    // a success, and timedOut is what a caller must check.
    hooks.queued = [](int) { return 1; };
    const auto timed =
        linectl::drainWithin(-1, closeWakeup.fd(), std::chrono::steady_clock::now() + 30ms, hooks);
    EXPECT_TRUE(timed.outcome);
    EXPECT_TRUE(timed.timedOut);
}

TEST_F(PtyPort, DrainOnAPtyWithAStoppedPeerReturnsAtOnce) {
    ASSERT_TRUE(linectl::applyLine(*port_, {9600, 8, 10, Parity::None, FlowControl::XonXoff}));
    pty_.writeAll("\x13");  // XOFF: the peer stops our output
    std::this_thread::sleep_for(20ms);
    // No hooks are passed, so this goes to the real device, and with no deadline a drain that
    // waited for the stopped peer would hang the test.
    const auto done = linectl::drainWithin(port_->fd.get(), port_->closeWakeup.fd(), std::nullopt);
    EXPECT_TRUE(done.outcome) << done.outcome.message;
}

TEST_F(PtyPort, TimedWriteToAStalledPeerReturnsWhatWasSent) {
    // One mebibyte is more than the pty buffers while nobody reads the other end, so the write has
    // to stall partway and run into its deadline.
    std::vector<std::uint8_t> data(1 << 20, 0x55);
    const auto started = std::chrono::steady_clock::now();
    const auto result = transmit::writeAll(port_->fd.get(), data.data(), data.size(),
                                           port_->closeWakeup.fd(), started + 100ms);
    EXPECT_EQ(result.error, ETIMEDOUT);
    EXPECT_GT(result.written, 0u);
    EXPECT_LT(result.written, data.size());
    EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
    // Reading back as many bytes as were reported sent checks that the partial count covers only
    // data that reached the pty.
    const std::string got = pty_.readExactly(result.written);
    EXPECT_EQ(got.size(), result.written);
}
