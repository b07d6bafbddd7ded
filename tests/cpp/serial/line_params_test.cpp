// SPDX-License-Identifier: Apache-2.0
// Line parameter tables and rules over termios records, and their effect on a real pty.
#include "serial/line_params.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>

#include "pty_pair.h"
#include "serial/serial_port.h"

using namespace halcyon;
using halcyon::line::ParamError;
using halcyon::line::ParamRequest;
using halcyon::testing::PtyPair;
using ::testing::ElementsAre;

namespace {

// The Java side's constants as SerialConstants defines them; deliberately unlike the bits.
enum Java : int {
    DATABITS_5 = 5,
    DATABITS_6 = 6,
    DATABITS_7 = 7,
    DATABITS_8 = 8,
    STOPBITS_1 = 1,
    STOPBITS_2 = 2,
    // Shares its termios bit with STOPBITS_2, so a line set with this key later reads back as 2,
    // not 3.
    STOPBITS_1_5 = 3,
    PARITY_NONE = 0,
    PARITY_ODD = 1,
    PARITY_EVEN = 2,
    // The four flow keys are separate bits and may be or-ed into one request: RTSCTS_IN |
    // XONXOFF_OUT is 1 | 8 = 9.
    RTSCTS_IN = 1,
    RTSCTS_OUT = 2,
    XONXOFF_IN = 4,
    XONXOFF_OUT = 8,
};

// Entry order carries meaning. A query reports the last entry whose bits are all set on the line,
// so odd parity (PARENB | PARODD) has to follow even parity (PARENB alone), or an odd line would
// read back as even. For the same reason STOPBITS_2 stands after STOPBITS_1_5: both use CSTOPB,
// and the later one is reported.
line::KeyTables javaKeys() {
    line::KeyTables k;
    k.databits_key = {DATABITS_5, DATABITS_6, DATABITS_7, DATABITS_8};
    k.stopbits_key = {STOPBITS_1, STOPBITS_1_5, STOPBITS_2};
    k.parity_key = {PARITY_NONE, PARITY_EVEN, PARITY_ODD};
    k.flowctrl_key = {RTSCTS_IN, RTSCTS_OUT, XONXOFF_IN, XONXOFF_OUT};
    return k;
}

// A line as a terminal driver typically leaves it: cooked, 38400 7E1 with CLOCAL.
os::LineTermios cookedLine() {
    os::LineTermios t;
    t.iflag = ICRNL | IXON | BRKINT;
    t.oflag = OPOST | ONLCR;
    t.lflag = ICANON | ECHO | ISIG;
    t.cflag = CLOCAL | CREAD | CS7 | PARENB | B38400;
    // These two differ from the 1 and 0 that raw mode sets, so a test can tell whether raw mode
    // touched them.
    t.cc[VMIN] = 0;
    t.cc[VTIME] = 5;
    // The number agrees with the B38400 code in cflag, as the record holds the speed in both
    // forms.
    t.ispeed = t.ospeed = 38400;
    return t;
}

// The defaults ask for 8 data bits, one stop bit and no parity, keep flow control (-1) and leave
// the line modes alone (raw false), so that a test spells out only what it is about.
ParamRequest request(int baud, int data = DATABITS_8, int stop = STOPBITS_1,
                     int parity = PARITY_NONE, int flow = -1, bool raw = false) {
    return ParamRequest{raw, baud, data, stop, parity, flow};
}

// hardKeys is the hardFlowKeys result of an earlier plan. CRTSCTS is a single bit and cannot tell
// the inbound key from the outbound one, so a test that plans twice has to pass this on. The last
// argument of planSettings stays at its default, under which a rate without a speed constant is
// accepted.
line::ParamPlan plan(const os::LineTermios& from, const ParamRequest& r, int hardKeys = 0) {
    return line::planSettings(from, r, javaKeys(), hardKeys);
}

}  // namespace

TEST(LineParams, RawEightNoneOneAt9600) {
    const auto p = plan(cookedLine(), request(9600, DATABITS_8, STOPBITS_1, PARITY_NONE, 0, true));
    ASSERT_TRUE(p.errors.empty());
    const os::LineTermios& t = p.settings;
    // With PARMRK and INPCK the driver reports a break or a parity error inside the input, as a
    // sequence that starts with 0xFF. Equality also shows that ICRNL, IXON and BRKINT of the
    // cooked line are gone.
    EXPECT_EQ(t.iflag, static_cast<std::uint32_t>(PARMRK | INPCK));
    EXPECT_EQ(t.oflag, 0u);
    EXPECT_EQ(t.lflag, 0u);
    // One byte is enough to end a blocking read, and no timer runs.
    EXPECT_EQ(t.cc[VMIN], 1);
    EXPECT_EQ(t.cc[VTIME], 0);
    // Comparing the whole word shows what was dropped as well as what was set: CLOCAL, PARENB and
    // CS7 came in with the cooked line and must not survive.
    EXPECT_EQ(t.cflag, static_cast<std::uint32_t>(CREAD | HUPCL | CS8 | B9600));
    EXPECT_EQ(t.ospeed, 9600u);

    const auto keys = javaKeys();
    EXPECT_EQ(line::queryBaudRate(t), 9600);
    EXPECT_EQ(line::queryDataBits(t, keys), DATABITS_8);
    EXPECT_EQ(line::queryStopBits(t, keys), STOPBITS_1);
    EXPECT_EQ(line::queryParity(t, keys), PARITY_NONE);
    EXPECT_EQ(line::queryFlowControl(t, keys, p.hardFlowKeys), 0);
}

TEST(LineParams, WithoutRawFlagOnlyTheControlWordChanges) {
    const os::LineTermios before = cookedLine();
    const auto p = plan(before, request(9600));
    // The request has raw false and flow -1, so the input, local and control-character settings
    // have no reason to move.
    ASSERT_TRUE(p.errors.empty());
    EXPECT_EQ(p.settings.iflag, before.iflag);
    EXPECT_EQ(p.settings.lflag, before.lflag);
    EXPECT_EQ(p.settings.cc, before.cc);
    EXPECT_EQ(p.settings.cflag & CLOCAL, 0u) << "a new baud rate clears CLOCAL";
}

TEST(LineParams, EveryTableRateRoundTripsThroughItsSpeedCode) {
    // The table ends with a 0 entry, which is why 0 can never be a supported rate.
    for (std::size_t i = 0; line::baudrate_key[i] != 0; ++i) {
        const int rate = line::baudrate_key[i];
        SCOPED_TRACE(rate);
        const auto p = plan(cookedLine(), request(rate));
        ASSERT_TRUE(p.errors.empty());
        EXPECT_EQ(line::queryBaudRate(p.settings), rate);
        // The number is checked besides the code, because rates without a speed constant share one
        // code and differ only here.
        EXPECT_EQ(p.settings.ospeed, static_cast<std::uint32_t>(rate));
        EXPECT_EQ(p.settings.cflag & CMSPAR, 0u);
    }
    // Rates with a speed constant use it; 153600 has none and is set by number.
    EXPECT_EQ(line::mapBaudParam(115200), static_cast<std::uint32_t>(B115200));
    EXPECT_EQ(line::mapBaudParam(230400), static_cast<std::uint32_t>(B230400));
    EXPECT_EQ(line::mapBaudParam(4000000), static_cast<std::uint32_t>(B4000000));
    EXPECT_EQ(line::mapBaudParam(153600), os::otherSpeedCode());
    EXPECT_EQ(line::mapBaudValue(B57600), 57600);
}

TEST(LineParams, UnsupportedRatesAreRefusedWithNothingElseDone) {
    // B1800 exists as a constant, yet 1800 is refused: the table decides, not the system's list.
    // -1 is left out on purpose, since it means "keep the rate" and is no error.
    for (int rate : {1800, 76800, 0, -2, 12345, 7200}) {
        SCOPED_TRACE(rate);
        EXPECT_EQ(line::mapBaudParam(rate), 0u);
        // Each 99 would be an error of its own. That only BaudRate is reported shows that the rate
        // is checked first and ends the planning.
        const ParamRequest r = request(rate, 99, 99, 99, RTSCTS_IN);
        // False although a flow control key is given: a refused rate ends the work before a key is
        // looked up.
        EXPECT_FALSE(line::needsKeyTables(r));
        const auto p = plan(cookedLine(), r);
        EXPECT_THAT(p.errors, ElementsAre(ParamError::BaudRate));
    }
    EXPECT_STREQ(line::messageFor(ParamError::BaudRate), "Baud rate not supported");
}

TEST(LineParams, BaudMinusOneIgnoresDataStopAndParity) {
    os::LineTermios before = cookedLine();
    // Valid and invalid values alike have no effect without a baud rate.
    for (const ParamRequest& r :
         {request(-1, DATABITS_5, STOPBITS_2, PARITY_ODD), request(-1, 99, 99, 99)}) {
        const auto p = plan(before, r);
        EXPECT_TRUE(p.errors.empty());
        EXPECT_EQ(p.settings, before);
    }
    // With neither a rate nor flow control to set, no key is looked up. Flow control alone is
    // enough to need the tables, as the next check shows.
    EXPECT_FALSE(line::needsKeyTables(request(-1)));
    EXPECT_TRUE(line::needsKeyTables(request(-1, 0, 0, 0, XONXOFF_IN)));
}

TEST(LineParams, FlowControlMinusOneKeepsIt) {
    // The zeros for data and stop bits are no valid keys; they pass because the baud rate is -1.
    const auto on = plan(cookedLine(), request(-1, 0, 0, 0, RTSCTS_OUT | XONXOFF_IN));
    const auto kept = plan(on.settings, request(-1), on.hardFlowKeys);
    EXPECT_EQ(kept.settings, on.settings);
    EXPECT_EQ(kept.hardFlowKeys, on.hardFlowKeys);
    // The exact answer needs the remembered keys. With 0 in their place the query would report
    // RTSCTS_IN as well, since CRTSCTS alone stands for both directions.
    EXPECT_EQ(line::queryFlowControl(kept.settings, javaKeys(), kept.hardFlowKeys),
              RTSCTS_OUT | XONXOFF_IN);
}

TEST(LineParams, NewBaudRateClearsHardwareFlowControl) {
    const auto on = plan(cookedLine(), request(9600, DATABITS_8, STOPBITS_1, PARITY_NONE,
                                               RTSCTS_IN | RTSCTS_OUT | XONXOFF_OUT));
    ASSERT_NE(on.settings.cflag & CRTSCTS, 0u);
    // Flow control is -1 here, which by itself keeps it. The new rate is what removes CRTSCTS,
    // because it builds the control word anew.
    const auto again = plan(on.settings, request(19200), on.hardFlowKeys);
    EXPECT_EQ(again.settings.cflag & CRTSCTS, 0u);
    // The remembered keys have to go together with the bit, or they would describe hardware flow
    // control that is no longer on.
    EXPECT_EQ(again.hardFlowKeys, 0);
    // The software part lives in c_iflag and stays.
    EXPECT_EQ(line::queryFlowControl(again.settings, javaKeys(), again.hardFlowKeys), XONXOFF_OUT);
}

TEST(LineParams, FlowControlKeysAreReportedAsSet) {
    struct Case {
        int flow;
        // Both hardware keys lead to this one bit. IXON makes the driver obey XOFF from the other
        // side and so belongs to XONXOFF_OUT; IXOFF makes it send XOFF and belongs to XONXOFF_IN.
        bool crtscts;
        bool ixon;
        bool ixoff;
    };
    const Case cases[] = {
        {RTSCTS_IN | XONXOFF_OUT, true, true, false},
        {RTSCTS_OUT, true, false, false},
        {RTSCTS_IN, true, false, false},
        {XONXOFF_IN, false, false, true},
        {RTSCTS_IN | RTSCTS_OUT | XONXOFF_IN | XONXOFF_OUT, true, true, true},
        {0, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flow);
        os::LineTermios start = cookedLine();
        // With IXON from the cooked line, all three flow control bits are on at the start, so each
        // false in the table proves that a bit was cleared and not merely left unset.
        start.cflag |= CRTSCTS;
        start.iflag |= IXOFF;
        const auto p = plan(start, request(-1, 0, 0, 0, c.flow));
        const os::LineTermios& t = p.settings;
        EXPECT_EQ((t.cflag & CRTSCTS) != 0, c.crtscts);
        EXPECT_EQ((t.iflag & IXON) != 0, c.ixon);
        EXPECT_EQ((t.iflag & IXOFF) != 0, c.ixoff);
        EXPECT_EQ(t.cflag & CMSPAR, 0u) << "the inbound key must never set CMSPAR";
        // Apart from CRTSCTS the control word must stay as it was, speed and CLOCAL included,
        // because no baud rate was given.
        EXPECT_EQ(t.cflag & ~static_cast<std::uint32_t>(CRTSCTS),
                  start.cflag & ~static_cast<std::uint32_t>(CRTSCTS));
        // For flow 9 the line holds CRTSCTS and IXON. The remembered key turns CRTSCTS into 1,
        // IXON adds 8, and the query gives 9 again.
        EXPECT_EQ(line::queryFlowControl(t, javaKeys(), p.hardFlowKeys), c.flow);
    }
}

TEST(LineParams, HardwareFlowSetBySomeoneElseReportsBothKeys) {
    os::LineTermios t = cookedLine();
    // Removes the cooked line's IXON, which would add XONXOFF_OUT to the answer and make it 11
    // instead of 3.
    t.iflag = 0;
    t.cflag |= CRTSCTS;
    EXPECT_EQ(line::queryFlowControl(t, javaKeys(), 0), RTSCTS_IN | RTSCTS_OUT);
    // A remembered key without CRTSCTS on the line (cleared by someone else) reports nothing.
    t.cflag &= ~static_cast<std::uint32_t>(CRTSCTS);
    // The bit on the line decides whether hardware flow control is reported at all; the remembered
    // key only narrows down which direction.
    EXPECT_EQ(line::queryFlowControl(t, javaKeys(), line::kHardFlowIn), 0);
}

TEST(LineParams, DataStopAndParityBitsAndTheirQueries) {
    struct Case {
        int data, stop, parity;
        std::uint32_t bits;
        // Kept apart from stop because 1.5 and 2 stop bits are the same CSTOPB on the line: a
        // request with key 3 is reported as key 2.
        int reportedStop;
    };
    const Case cases[] = {
        {DATABITS_5, STOPBITS_1, PARITY_NONE, CS5, STOPBITS_1},
        {DATABITS_6, STOPBITS_2, PARITY_EVEN, CS6 | CSTOPB | PARENB, STOPBITS_2},
        {DATABITS_7, STOPBITS_1_5, PARITY_ODD, CS7 | CSTOPB | PARENB | PARODD, STOPBITS_2},
        {DATABITS_8, STOPBITS_1, PARITY_ODD, CS8 | PARENB | PARODD, STOPBITS_1},
    };
    const auto keys = javaKeys();
    for (const Case& c : cases) {
        // Packs the case into one readable number: 7 data bits, stop key 3 and parity key 1 show
        // up as 731.
        SCOPED_TRACE(c.data * 100 + c.stop * 10 + c.parity);
        const auto p = plan(cookedLine(), request(57600, c.data, c.stop, c.parity));
        ASSERT_TRUE(p.errors.empty());
        // The exact word shows that nothing leaks in from the 7E1 start. In the first case, for
        // example, PARENB has to disappear.
        EXPECT_EQ(p.settings.cflag, CREAD | HUPCL | c.bits | B57600);
        EXPECT_EQ(line::queryDataBits(p.settings, keys), c.data);
        EXPECT_EQ(line::queryStopBits(p.settings, keys), c.reportedStop);
        EXPECT_EQ(line::queryParity(p.settings, keys), c.parity);
    }
}

TEST(LineParams, UnsupportedDataStopOrParityApplyNothingAndNameTheKind) {
    struct Case {
        ParamRequest r;
        std::vector<ParamError> errors;
    };
    const std::vector<Case> cases = {
        {request(9600, 9), {ParamError::DataBits}},
        {request(9600, DATABITS_8, 4), {ParamError::StopBits}},
        {request(9600, DATABITS_8, STOPBITS_1, 3), {ParamError::Parity}},
        // Mapped parity first, then stop bits, then data bits.
        {request(9600, 9, 4, 3), {ParamError::Parity, ParamError::StopBits, ParamError::DataBits}},
    };
    for (const Case& c : cases) {
        // The rate is valid in these cases, so the keys must be looked up before the request can
        // be refused.
        EXPECT_TRUE(line::needsKeyTables(c.r));
        EXPECT_EQ(plan(cookedLine(), c.r).errors, c.errors);
    }
    EXPECT_STREQ(line::messageFor(ParamError::DataBits), "databit value not supported");
    EXPECT_STREQ(line::messageFor(ParamError::StopBits), "stopbit value not supported");
    EXPECT_STREQ(line::messageFor(ParamError::Parity), "parity value not supported");
}

TEST(LineParams, QueriesBeforeTheKeyTablesAreFilledReturnKeyZero) {
    // A fresh KeyTables holds zeros, so whichever entry matches the line, the key handed out is 0.
    const line::KeyTables empty;
    const auto t = plan(cookedLine(),
                        request(9600, DATABITS_7, STOPBITS_2, PARITY_EVEN, RTSCTS_IN | XONXOFF_IN))
                       .settings;
    EXPECT_EQ(line::queryDataBits(t, empty), 0);
    EXPECT_EQ(line::queryStopBits(t, empty), 0);
    EXPECT_EQ(line::queryParity(t, empty), 0);
    EXPECT_EQ(line::queryFlowControl(t, empty, line::kHardFlowIn), 0);
    EXPECT_EQ(line::queryBaudRate(t), 9600) << "the baud table is fixed";
}

TEST(LineParams, SpeedNotInTheTableReportsMinusOne) {
    os::LineTermios t = cookedLine();
    // The old code must be cleared before a new one is or-ed in. B38400 is octal 17 and B1800
    // octal 12; or-ed together they would still read as B38400.
    const std::uint32_t clearSpeed = ~static_cast<std::uint32_t>(CBAUD);
    for (std::uint32_t code : {static_cast<std::uint32_t>(B0), static_cast<std::uint32_t>(B1800)}) {
        t.cflag = (t.cflag & clearSpeed) | code;
        EXPECT_EQ(line::queryBaudRate(t), -1) << code;
    }
    // This code says only that the speed is given as a number, so from here on ospeed decides what
    // the query returns.
    t.cflag = (t.cflag & clearSpeed) | os::otherSpeedCode();
    t.ospeed = 76800;
    EXPECT_EQ(line::queryBaudRate(t), -1);
    t.ospeed = 153600;
    EXPECT_EQ(line::queryBaudRate(t), 153600);
    t.ospeed = 9600;  // a table rate set by number counts as that rate
    EXPECT_EQ(line::queryBaudRate(t), 9600);
}

TEST(LineParams, MappingRulesOverOddTables) {
    // Kind 3 takes a bit in common as a match, a negative key never.
    const std::array<int, 2> keys = {0x3, -0x7fffffff - 1};
    const std::array<std::uint32_t, 2> values = {0x10, 0x20};
    // 0x2 and the key 0x3 share a bit, which is enough for this kind; equality is not needed.
    EXPECT_EQ(*line::mapSerialParams(line::ParamKind::FlowControl, keys, values, 0x2), 0x10u);
    // -1 has every bit set and so overlaps both keys. Only the rule against negative keys keeps
    // the result at 0x10 instead of 0x30.
    EXPECT_EQ(*line::mapSerialParams(line::ParamKind::FlowControl, keys, values, -1), 0x10u);
    // Kinds 0-2: the first equal key wins; the last entry whose bits are all present wins.
    const std::array<int, 3> dup = {7, 7, 8};
    const std::array<std::uint32_t, 3> dupValues = {1, 2, 4};
    EXPECT_EQ(*line::mapSerialParams(line::ParamKind::DataBits, dup, dupValues, 7), 1u);
    // 7 is 1 | 2 | 4, so all three entries fit and the last one gives its key, 8.
    EXPECT_EQ(line::mapSerialValues(line::ParamKind::DataBits, dup, dupValues, 7), 8);
    // Nothing matches and the first value is not 0: the diagnostic line and 0.
    ::testing::internal::CaptureStdout();
    // The value 0 contains none of the bits 1, 2 or 4. The returned 0 could also be a real key, so
    // the printed line is what tells a miss apart.
    EXPECT_EQ(line::mapSerialValues(line::ParamKind::Parity, dup, dupValues, 0), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "map serial value -- not possible\n");
}

TEST(LineParams, FailedApplyRestoresTheSavedSettings) {
    // Static, so that the lambdas below can use it without a capture. It outlives the test body
    // and is therefore cleared before use.
    static std::vector<os::LineTermios> applied;
    applied.clear();
    const auto failFirst = [](int, const os::LineTermios& t) {
        applied.push_back(t);
        // The call is recorded first: the size is 1 on the first call, which fails, and 2 on the
        // second, which succeeds.
        return applied.size() > 1;
    };
    const os::LineTermios saved = cookedLine();
    const auto p = plan(saved, request(9600, DATABITS_8, STOPBITS_1, PARITY_NONE, 0, true));
    // The descriptor is -1 because only the lambda receives it, and it ignores it. The result is
    // false even though putting the saved settings back succeeded.
    EXPECT_FALSE(line::applyOrRestore(-1, p.settings, saved, failFirst));
    ASSERT_EQ(applied.size(), 2u);
    EXPECT_EQ(applied[0], p.settings);
    EXPECT_EQ(applied[1], saved);

    applied.clear();
    const auto succeed = [](int, const os::LineTermios& t) {
        applied.push_back(t);
        return true;
    };
    EXPECT_TRUE(line::applyOrRestore(-1, p.settings, saved, succeed));
    // A single call: after a success the saved settings are not written again.
    EXPECT_EQ(applied.size(), 1u);
}

// On a pty: the settings as a second descriptor on the same slave sees them. A pty keeps speed,
// stop bits and flow control as set, but always reports 8 data bits without parity.
class LineParamsOnPty : public ::testing::Test {
protected:
    void SetUp() override {
        handle_ = openSerialPort(pty_.slavePath());
        ASSERT_GT(handle_, 0);
        port_ = allports().find(handle_);
        // A second descriptor of its own, so the checks read what the device holds and not what
        // the port remembers. O_NOCTTY keeps the pty from becoming the controlling terminal.
        observer_.reset(::open(pty_.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK));
        ASSERT_TRUE(observer_);
    }
    void TearDown() override {
        // Dropped before the close, since a shared reference held here would keep the port's
        // record alive beyond it.
        port_.reset();
        closeSerialPort(handle_);
    }
    // Reads the line first, because that record is both the start of the plan and what is put back
    // if applying fails. The remembered hardware keys are always passed as 0, so nothing carries
    // over between calls except what the device itself holds.
    bool apply(const ParamRequest& r) {
        os::LineTermios current;
        if (!os::readLineTermios(port_->fd.get(), current)) return false;
        const auto p = line::planSettings(current, r, javaKeys(), 0,
                                          os::speedByNumberSupported(port_->fd.get()));
        // A plan with errors ends here and never reaches the device.
        return p.errors.empty() && line::applyOrRestore(port_->fd.get(), p.settings, current);
    }
    os::LineTermios observed() const {
        os::LineTermios t;
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(os::readLineTermios(observer_.get(), t));
        return t;
    }

    // Declared first and so destroyed last: the slave's descriptors are closed while the pty pair
    // still exists.
    PtyPair pty_;
    int handle_ = 0;
    PortRef port_;
    UniqueFd observer_;
};

TEST_F(LineParamsOnPty, RawModeSpeedStopBitsAndFlowReachTheDevice) {
    ASSERT_TRUE(
        apply(request(115200, DATABITS_8, STOPBITS_2, PARITY_NONE, RTSCTS_IN | XONXOFF_OUT, true)));
    const os::LineTermios t = observed();
    EXPECT_EQ(t.iflag, static_cast<std::uint32_t>(PARMRK | INPCK | IXON));
    EXPECT_EQ(t.oflag, 0u);
    EXPECT_EQ(t.lflag, 0u);
    EXPECT_EQ(t.cc[VMIN], 1);
    EXPECT_EQ(t.cc[VTIME], 0);
    EXPECT_EQ(t.cflag,
              static_cast<std::uint32_t>(CREAD | HUPCL | CS8 | CSTOPB | CRTSCTS | B115200));
    // Without termios2 (qemu-user) the classic record carries the code alone.
    EXPECT_EQ(t.ospeed, os::speedByNumberSupported(observer_.get()) ? 115200u : 0u);

    // The C library's view of the same device agrees.
    termios glibc{};
    ASSERT_EQ(::tcgetattr(observer_.get(), &glibc), 0);
    EXPECT_EQ(::cfgetospeed(&glibc), static_cast<speed_t>(B115200));
}

TEST_F(LineParamsOnPty, RatesWithoutSpeedConstantAndAbove115200AreSet) {
    if (!os::speedByNumberSupported(observer_.get())) {
        GTEST_SKIP() << "no termios2 here (qemu-user?): 153600 cannot be set; "
                        "WithoutTermios2 covers this case";
    }
    // Each rate starts from the line the previous one left, so the final 50 also covers the way
    // down from 4000000.
    for (int rate : {153600, 230400, 921600, 4000000, 50}) {
        SCOPED_TRACE(rate);
        ASSERT_TRUE(apply(request(rate)));
        const os::LineTermios t = observed();
        EXPECT_EQ(t.ospeed, static_cast<std::uint32_t>(rate));
        EXPECT_EQ(line::queryBaudRate(t), rate);
    }
}

// Where the system lacks termios2 (qemu-user answers ENOSYS; here the seam does), settings go
// through the classic requests: rates with a speed code are set and read back by their code,
// and a rate without one is refused as unsupported, with the line left as it was.
class LineParamsWithoutTermios2 : public LineParamsOnPty {
protected:
    void SetUp() override {
        LineParamsOnPty::SetUp();
        // A nonzero answer makes the call fail with that errno, while 0 lets the others through.
        // The hook goes in after the base SetUp, so the port is opened without it.
        previous_ = os::setCallHook(
            [](os::Call kind) noexcept { return kind == os::Call::Termios2 ? ENOSYS : 0; });
    }
    void TearDown() override {
        // Undone in the reverse order of SetUp: the earlier hook is back before the port is
        // closed.
        os::setCallHook(previous_);
        LineParamsOnPty::TearDown();
    }
    os::CallHook previous_ = nullptr;
};

TEST_F(LineParamsWithoutTermios2, RatesWithACodeAreSetAndOthersRefused) {
    EXPECT_FALSE(os::speedByNumberSupported(observer_.get()));
    // Rates up to 230400: qemu-user's translation of the classic record drops higher codes.
    for (int rate : {50, 9600, 115200, 230400}) {
        SCOPED_TRACE(rate);
        ASSERT_TRUE(apply(request(rate, DATABITS_8, STOPBITS_2, PARITY_NONE, 0, true)));
        const os::LineTermios t = observed();
        // Compared by code, because the record read here carries no speed number, as the check for
        // 0 below shows.
        EXPECT_EQ(t.cflag & CBAUD, line::mapBaudParam(rate));
        EXPECT_EQ(t.cflag & CSTOPB, static_cast<std::uint32_t>(CSTOPB));
        EXPECT_EQ(t.ospeed, 0u);
        EXPECT_EQ(line::queryBaudRate(t), rate);
    }

    const os::LineTermios before = observed();
    os::LineTermios current;
    ASSERT_TRUE(os::readLineTermios(port_->fd.get(), current));
    const auto p = line::planSettings(current, request(153600), javaKeys(), 0,
                                      os::speedByNumberSupported(port_->fd.get()));
    EXPECT_THAT(p.errors, ElementsAre(ParamError::BaudRate));
    EXPECT_STREQ(line::messageFor(p.errors.front()), "Baud rate not supported");
    // Applied anyway (as the new line API plans it), the classic request cannot carry it.
    os::LineTermios byNumber = current;
    byNumber.cflag = (byNumber.cflag & ~static_cast<std::uint32_t>(CBAUD)) | os::otherSpeedCode();
    byNumber.ispeed = byNumber.ospeed = 153600;
    // Cleared so that EINVAL is sure to come from the call that follows.
    errno = 0;
    EXPECT_FALSE(os::applyLineTermiosFlush(port_->fd.get(), byNumber));
    EXPECT_EQ(errno, EINVAL);
    // Compares the complete record, so a refused request may not leave even a part of itself on
    // the line.
    EXPECT_EQ(observed(), before);
}

TEST_F(LineParamsOnPty, ApplyDiscardsPendingInput) {
    pty_.writeAll("stale bytes");
    // Wait until the bytes have reached the slave's input queue.
    int waiting = 0;
    // Delivery through the pty is not immediate. The loop gives it up to 2500 waits of 2 ms, about
    // 5 s.
    for (int i = 0; i < 2500 && waiting == 0; ++i) {
        ASSERT_EQ(::ioctl(observer_.get(), FIONREAD, &waiting), 0);
        if (waiting == 0) ::usleep(2000);
    }
    // Without bytes known to be waiting, the 0 at the end would prove nothing about the flush.
    ASSERT_GT(waiting, 0);
    ASSERT_TRUE(apply(request(9600, DATABITS_8, STOPBITS_1, PARITY_NONE, 0, true)));
    ASSERT_EQ(::ioctl(observer_.get(), FIONREAD, &waiting), 0);
    EXPECT_EQ(waiting, 0);
}

TEST_F(LineParamsOnPty, FailedReadOfSettingsOnANonTerminal) {
    // Opens like a device but has no terminal settings, so the request itself fails with ENOTTY
    // and not the open.
    UniqueFd notTty(::open("/dev/null", O_RDWR));
    os::LineTermios t;
    errno = 0;
    EXPECT_FALSE(os::readLineTermios(notTty.get(), t));
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_FALSE(os::applyLineTermiosFlush(notTty.get(), t));
}
