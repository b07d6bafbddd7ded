// SPDX-License-Identifier: Apache-2.0
// DTR and RTS at open and the close behaviour (HUPCL): the plan of line requests, and the
// settings on real ptys, where HUPCL is held in the termios and there are no modem lines.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <atomic>
#include <optional>

#include "os/os.h"
#include "os/termios2_linux.h"
#include "pty_pair.h"
#include "pty_port.h"
#include "serial/line_control.h"
#include "serial/serial_port.h"

using namespace halcyon;
using halcyon::testing::PtyPair;
using linectl::FlowControl;
using linectl::LineAtOpen;
using linectl::LineChange;
using linectl::LineSettings;
using linectl::Parity;
using linectl::Refusal;

namespace {

constexpr int kDtr = TIOCM_DTR;
constexpr int kRts = TIOCM_RTS;

// Counts the calls of one kind that reach the seam while installed.
std::atomic<int> counted{0};
// The hook is a plain function that gets only the call's kind, so the kind to count and the count
// itself live at namespace scope, atomic because a call may come from another thread.
std::atomic<os::Call> countedKind{os::Call::Termios};
int countKind(os::Call kind) noexcept {
    // Returning 0 lets the call go through, so counting does not disturb what is being counted.
    if (kind == countedKind.load()) counted.fetch_add(1);
    return 0;
}
// Counts for as long as it is in scope. The counter is shared, so a second CallCount made while
// one is alive would reset the first one's count; the tests keep each in its own block.
class CallCount {
public:
    explicit CallCount(os::Call kind) {
        counted = 0;
        countedKind = kind;
        // Installed last, after the count and the kind are set, so that no call is counted against
        // the values of an earlier scope. The hook that was there is kept for the destructor to
        // put back.
        previous_ = os::setCallHook(countKind);
    }
    ~CallCount() { os::setCallHook(previous_); }
    int calls() const { return counted.load(); }

private:
    os::CallHook previous_;
};

// The pty port, and whether the device holds HUPCL now.
class PtyPort : public halcyon::testing::PtyPort {
protected:
    bool hupclNow() const { return (termiosNow().cflag & HUPCL) != 0; }
};

}  // namespace

TEST(LinesAtOpenPlan, LowersAndRaisesOnlyWhatDiffersFromTheAsk) {
    const auto U = LineAtOpen::Unchanged;
    const auto On = LineAtOpen::On;
    const auto Off = LineAtOpen::Off;
    // One plan: the lines raised now (nullopt where the device has no modem lines), the two asks,
    // and the expected change as bits to lower, bits to raise, and whether a raise was asked that
    // cannot be made. With only RTS up, asking DTR on and RTS off gives {kRts, kDtr, false}: lower
    // RTS, raise DTR.
    struct Case {
        std::optional<int> lines;
        LineAtOpen dtr, rts;
        LineChange change;
    };
    const Case cases[] = {
        // As Linux leaves the lines after an open: both raised.
        {kDtr | kRts, U, U, {}},
        {kDtr | kRts, Off, Off, {kDtr | kRts, 0, false}},
        {kDtr | kRts, Off, U, {kDtr, 0, false}},
        {kDtr | kRts, U, Off, {kRts, 0, false}},
        {kDtr | kRts, On, Off, {kRts, 0, false}},
        {kDtr | kRts, On, On, {}},
        // Lines down (a device left at speed 0), other bits kept out of the requests.
        {0x4000, On, On, {0, kDtr | kRts, false}},
        {0x4000, Off, On, {0, kRts, false}},
        {kRts, On, Off, {kRts, kDtr, false}},
        // No modem lines: nothing to lower, nothing can be raised.
        {std::nullopt, Off, Off, {}},
        {std::nullopt, U, U, {}},
        {std::nullopt, On, U, {0, 0, true}},
        {std::nullopt, Off, On, {0, 0, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "lines " << (c.lines ? *c.lines : -1) << " dtr " << static_cast<int>(c.dtr)
                     << " rts " << static_cast<int>(c.rts));
        EXPECT_EQ(linectl::planLinesAtOpen(c.lines, c.dtr, c.rts), c.change);
    }
}

TEST(LinePlanClose, HupclFollowsTheCloseChoiceAndReadsBack) {
    for (const bool hangUp : {true, false}) {
        SCOPED_TRACE(hangUp);
        // Planned onto an empty termios, so HUPCL in the result can come only from the plan;
        // describe must then give back the very settings that went in.
        LineSettings s{115200, 8, 10, Parity::None, FlowControl::None, true, hangUp};
        const os::LineTermios t = linectl::planLine(os::LineTermios{}, s);
        EXPECT_EQ((t.cflag & HUPCL) != 0, hangUp);
        EXPECT_EQ(linectl::describe(t, std::nullopt), s);
        // The default keeps HUPCL, as every apply before the choice existed set it.
        EXPECT_TRUE(LineSettings{}.hangUpOnClose);
    }
    const auto keep =
        linectl::planLine({}, {9600, 8, 10, Parity::None, FlowControl::None, true, false});
    const auto drop = linectl::planLine({}, {9600, 8, 10, Parity::None, FlowControl::None});
    // The first argument is what was asked and the second what the device holds. The third excuses
    // data bits and parity a pty does not keep, but not HUPCL, which is reported here with true as
    // well as with false.
    EXPECT_EQ(linectl::frameMismatch(keep, drop, true),
              "DTR and RTS dropped at close (asked kept)");
    EXPECT_EQ(linectl::frameMismatch(drop, keep, false),
              "DTR and RTS kept at close (asked dropped)");
}

TEST_F(PtyPort, ApplyLineSetsAndClearsHupclOnTheDevice) {
    // Clear, set, clear: whatever the port opened with, the bit has to move both ways, so an apply
    // that could only set it would fail on the last round.
    for (const bool hangUp : {false, true, false}) {
        SCOPED_TRACE(hangUp);
        LineSettings s{19200, 8, 10, Parity::None, FlowControl::None, true, hangUp};
        ASSERT_TRUE(linectl::applyLine(*port_, s));
        EXPECT_EQ(hupclNow(), hangUp);
        // Starts as the opposite of the expected value, so a read that succeeds without storing
        // anything is caught.
        bool read = !hangUp;
        ASSERT_TRUE(linectl::readHangUpOnClose(*port_, read));
        EXPECT_EQ(read, hangUp);
        LineSettings back;
        ASSERT_TRUE(linectl::readLine(*port_, back));
        EXPECT_EQ(back.hangUpOnClose, hangUp);
    }
}

TEST_F(PtyPort, HupclAloneChangesOnlyThatBitAndAsksNothingWhenAlreadySo) {
    // Settings unlike the defaults, with HUPCL set by the default close choice. The clear below is
    // thus a real change, and a call that rewrote the whole line would show in the speed or the
    // flags.
    ASSERT_TRUE(linectl::applyLine(*port_, {57600, 8, 20, Parity::None, FlowControl::XonXoff}));
    os::LineTermios before;
    ASSERT_TRUE(os::readLineTermios(port_->fd.get(), before));
    ASSERT_TRUE(linectl::applyHangUpOnClose(*port_, false));
    os::LineTermios after;
    ASSERT_TRUE(os::readLineTermios(port_->fd.get(), after));
    EXPECT_EQ(after.cflag, before.cflag & ~static_cast<std::uint32_t>(HUPCL));
    EXPECT_EQ(after.iflag, before.iflag);
    EXPECT_EQ(after.ospeed, before.ospeed);
    // Measured rather than assumed to be 1, because one read may take more than one call; the
    // count below is compared with this baseline.
    int readCalls = 0;  // one read of the settings (more where the system lacks termios2 calls)
    {
        CallCount termios(os::Call::Termios);
        os::LineTermios unused;
        ASSERT_TRUE(os::readLineTermios(port_->fd.get(), unused));
        readCalls = termios.calls();
    }
    {
        CallCount termios(os::Call::Termios);
        // HUPCL is already clear here, so the call may read the settings but must not write them:
        // any write would take the count above that of a single read.
        ASSERT_TRUE(linectl::applyHangUpOnClose(*port_, false));
        EXPECT_EQ(termios.calls(), readCalls);  // the read, no apply
    }
    ASSERT_TRUE(linectl::applyHangUpOnClose(*port_, true));
    EXPECT_TRUE(hupclNow());
}

TEST_F(PtyPort, LinesAtOpenOnADeviceWithoutModemLines) {
    {
        CallCount ioctls(os::Call::Ioctl);
        // With both lines unchanged there is nothing to ask the device, so not even the present
        // line state is read.
        EXPECT_TRUE(
            linectl::applyLinesAtOpen(*port_, LineAtOpen::Unchanged, LineAtOpen::Unchanged));
        EXPECT_EQ(ioctls.calls(), 0);
    }
    // Lowering lines that do not exist counts as done, while raising one is refused, the same
    // split as the nullopt rows of the plan test.
    EXPECT_TRUE(linectl::applyLinesAtOpen(*port_, LineAtOpen::Off, LineAtOpen::Off));
    const linectl::Outcome on = linectl::applyLinesAtOpen(*port_, LineAtOpen::On, LineAtOpen::Off);
    EXPECT_EQ(on.refusal, Refusal::Unsupported);
    EXPECT_NE(on.message.find("no modem control lines"), std::string::npos) << on.message;
}

TEST_F(PtyPort, AFailedLineRequestIsAFailureNotASuccess) {
    // EIO must come out as a failure with its errno kept, and not be taken for a device that
    // merely has no modem lines, which would let an Off request succeed.
    struct Failing {
        static int hook(os::Call kind) noexcept { return kind == os::Call::Ioctl ? EIO : 0; }
    };
    const os::CallHook previous = os::setCallHook(Failing::hook);
    const linectl::Outcome lines =
        linectl::applyLinesAtOpen(*port_, LineAtOpen::Off, LineAtOpen::On);
    os::setCallHook(previous);
    EXPECT_EQ(lines.refusal, Refusal::Failed);
    EXPECT_EQ(lines.error, EIO);

    struct FailingTermios {
        static int hook(os::Call kind) noexcept { return kind == os::Call::Termios ? EIO : 0; }
    };
    // The earlier hook was put back above, so previous still names the right one to restore after
    // this second hook. Both the change and the read of HUPCL must report the failed termios call.
    os::setCallHook(FailingTermios::hook);
    const linectl::Outcome hup = linectl::applyHangUpOnClose(*port_, false);
    bool on = false;
    const linectl::Outcome read = linectl::readHangUpOnClose(*port_, on);
    os::setCallHook(previous);
    EXPECT_EQ(hup.refusal, Refusal::Failed);
    EXPECT_EQ(read.refusal, Refusal::Failed);
}
