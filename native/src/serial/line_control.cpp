// SPDX-License-Identifier: Apache-2.0
#include "serial/line_control.h"

#include <termios.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "os/os.h"
#include "serial/line_params.h"
#include "serial/receive/receive.h"
#include "serial/transmit.h"

namespace halcyon::linectl {
namespace {

using Clock = std::chrono::steady_clock;

// planLine builds the control flags from this value and not from the current ones, so any bit not
// added there ends up cleared. Without CREAD the receiver would stay off.
constexpr std::uint32_t kBaseControl = CREAD;
// With INPCK and PARMRK, and without IGNPAR or IGNBRK, the tty layer delivers a byte X with a
// parity or framing error as FF 00 X and a break as FF 00 00. A genuine FF is doubled to FF FF, so
// input in this mode has to be decoded before it is handed on.
constexpr std::uint32_t kRawInput = PARMRK | INPCK;
// Fast receive: nothing that keeps the kernel from copying input in blocks; a UART driver
// drops a break instead of passing its 0 byte on.
constexpr std::uint32_t kUnmarkedInput = IGNBRK;
constexpr std::uint32_t kFrameBits = CSIZE | CSTOPB | PARENB | PARODD | CMSPAR;
// How often a drain looks at the output queue again: the driver signals no "queue empty".
constexpr std::chrono::milliseconds kDrainPollStep{5};

// An `error` of 0 means that no errno stands behind the refusal: the request was malformed, or the
// device kept something else.
Outcome refuse(Refusal refusal, std::string message, int error = 0) {
    return {refusal, std::move(message), error};
}

// Takes the error as a value, so the caller reads errno before the string building here can change
// it.
Outcome failed(const char* what, int error) {
    return refuse(Refusal::Failed, std::string(what) + ": " + std::strerror(error), error);
}

// Driver refusals of a request it has no support for.
bool isNotSupported(int error) {
    return error == ENOTTY || error == EINVAL || error == EOPNOTSUPP || error == ENOSYS;
}

// Keeps "the driver cannot do this" apart from a real failure: ENOTTY ends as Unsupported, EIO as
// Failed. Both keep the errno in the outcome.
Outcome unsupportedOrFailed(const char* what, int error) {
    if (isNotSupported(error)) {
        return refuse(
            Refusal::Unsupported,
            std::string(what) + " not supported by the driver (" + std::strerror(error) + ")",
            error);
    }
    return failed(what, error);
}

// Any number other than 5, 6 or 7 yields CS8, so the range has to be checked beforehand; applyLine
// does so through validate.
std::uint32_t sizeBits(int dataBits) {
    switch (dataBits) {
        case 5:
            return CS5;
        case 6:
            return CS6;
        case 7:
            return CS7;
        default:
            return CS8;
    }
}

// CSIZE is a field of several bits and CS5 is 0 on Linux, so the masked value is compared as a
// whole instead of testing single bits.
int dataBitsOf(std::uint32_t cflag) {
    switch (cflag & CSIZE) {
        case CS5:
            return 5;
        case CS6:
            return 6;
        case CS7:
            return 7;
        default:
            return 8;
    }
}

// CMSPAR turns the parity bit into a constant, and PARODD then picks its level: set for mark,
// clear for space. None leaves PARENB out as well.
std::uint32_t parityBits(Parity parity) {
    switch (parity) {
        case Parity::Odd:
            return PARENB | PARODD;
        case Parity::Even:
            return PARENB;
        case Parity::Mark:
            return PARENB | PARODD | CMSPAR;
        case Parity::Space:
            return PARENB | CMSPAR;
        case Parity::None:
            break;
    }
    return 0;
}

// The inverse of parityBits. PARENB is tested first because PARODD and CMSPAR mean nothing while
// parity is off, so leftovers of them still read as None.
Parity parityOf(std::uint32_t cflag) {
    if ((cflag & PARENB) == 0) return Parity::None;
    const bool odd = (cflag & PARODD) != 0;
    if ((cflag & CMSPAR) != 0) return odd ? Parity::Mark : Parity::Space;
    return odd ? Parity::Odd : Parity::Even;
}

// None gives "no", so that the messages built from it read "no parity".
const char* parityName(Parity parity) {
    switch (parity) {
        case Parity::Odd:
            return "odd";
        case Parity::Even:
            return "even";
        case Parity::Mark:
            return "mark";
        case Parity::Space:
            return "space";
        case Parity::None:
            break;
    }
    return "no";
}

// RTS/CTS wins when both kinds are set. One of IXON and IXOFF is enough to count as XON/XOFF,
// which is why frameMismatch also compares these two bits directly.
FlowControl flowOf(const os::LineTermios& t) {
    if ((t.cflag & CRTSCTS) != 0) return FlowControl::RtsCts;
    if ((t.iflag & (IXON | IXOFF)) != 0) return FlowControl::XonXoff;
    return FlowControl::None;
}

const char* flowName(FlowControl flow) {
    switch (flow) {
        case FlowControl::RtsCts:
            return "RTS/CTS flow control";
        case FlowControl::XonXoff:
            return "XON/XOFF flow control";
        case FlowControl::None:
            break;
    }
    return "no flow control";
}

// A driver that does not describe its UART is no error here: with nullopt, effectiveRate takes the
// reported speed as it is.
std::optional<os::UartInfo> uartInfo(int fd) {
    os::UartInfo info;
    if (os::readUartInfo(fd, info) != 0) return std::nullopt;
    return info;
}

// The driver's drain, retried on EINTR; 0 or errno.
int tcdrainRetrying(int fd) {
    int rc;
    do {
        rc = os::tcdrain(fd);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : errno;
}

// What ended a wait: the time ran out (None), the close wake-up fired (Closed) or the waiter's own
// descriptor became readable (Woken).
enum class Interruption { None, Closed, Woken };

// Waits on the close wake-up and `wakeFd` (-1: none) until `until`: what ended the wait early.
Interruption interruptedWithin(int cancelFd, int wakeFd, Clock::time_point until) {
    for (;;) {
        // Rounded up, because rounding down would turn the last fraction of a millisecond into
        // zero timeouts and a busy loop: 0.4 ms left becomes 1 ms.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
        // A descriptor of -1 is left out by poll.
        pollfd fds[2] = {{cancelFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        // A passed deadline is clamped to 0, since a negative timeout would make poll wait without
        // limit. The descriptors are still looked at once in that case.
        const int rc = os::poll(fds, 2, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        // The close is tested before the wake, so a port closed at the same moment as a wake
        // reports Closed.
        if (rc > 0 && (fds[0].revents & POLLIN) != 0) return Interruption::Closed;
        if (rc > 0 && (fds[1].revents & POLLIN) != 0) return Interruption::Woken;
        // The time left is worked out again from the fixed end point, so repeated signals do not
        // lengthen the wait.
        if (rc < 0 && errno == EINTR) continue;
        if (Clock::now() >= until) return Interruption::None;
        if (rc < 0) return Interruption::None;
    }
}

// Waits on the close wake-up until `until`; true when the port was closed meanwhile.
bool closedWithin(int cancelFd, Clock::time_point until) {
    return interruptedWithin(cancelFd, -1, until) == Interruption::Closed;
}

}  // namespace

// Only capital letters match: 'n' gives nullopt.
std::optional<Parity> parityFromLetter(int letter) {
    switch (letter) {
        case 'N':
            return Parity::None;
        case 'O':
            return Parity::Odd;
        case 'E':
            return Parity::Even;
        case 'M':
            return Parity::Mark;
        case 'S':
            return Parity::Space;
        default:
            return std::nullopt;
    }
}

// The array follows the order of the Parity enumerators, which serve as its index: Mark is 3 and
// gives 'M'. Reordering the enum without this array would return wrong letters.
char parityLetter(Parity parity) {
    constexpr char letters[] = {'N', 'O', 'E', 'M', 'S'};
    return letters[static_cast<int>(parity)];
}

// Reports only the first problem found. A rate of 0 has to stop here, because speed 0 (B0) asks a
// serial line to hang up rather than to run at a rate.
std::optional<std::string> validate(const LineSettings& s) {
    if (s.baud <= 0) return "baud rate must be positive: " + std::to_string(s.baud);
    if (s.dataBits < 5 || s.dataBits > 8) {
        return "data bits must be 5 to 8: " + std::to_string(s.dataBits);
    }
    if (s.stopBitsTenths != 10 && s.stopBitsTenths != 15 && s.stopBitsTenths != 20) {
        return "stop bits must be 1, 1.5 or 2";
    }
    return std::nullopt;
}

// Works on a copy of the current settings, so control characters other than VMIN and VTIME
// survive, while the input, output, local and control flags are replaced outright. Nothing is sent
// to the device here.
os::LineTermios planLine(const os::LineTermios& current, const LineSettings& s) {
    os::LineTermios t = current;
    t.iflag = s.errorMarks ? kRawInput : kUnmarkedInput;
    t.oflag = 0;
    t.lflag = 0;
    // With VMIN 1 and VTIME 0 a blocking read returns as soon as one byte is there, with no timer
    // between bytes.
    t.cc[VMIN] = 1;
    t.cc[VTIME] = 0;
    // A rate without a speed code of its own gets the "other speed" code, and the number stored in
    // ospeed below then carries the rate.
    std::uint32_t code = line::mapBaudParam(s.baud);
    if (code == 0) code = os::otherSpeedCode();
    // 15 and 20 tenths set the same CSTOPB bit, since the hardware has one setting for "more than
    // one stop bit". For 8 data bits, even parity, 2 stop bits and errors marked, the frame part
    // is CS8, PARENB and CSTOPB.
    t.cflag = kBaseControl | (s.hangUpOnClose ? HUPCL : 0u) | code | sizeBits(s.dataBits) |
              parityBits(s.parity) | (s.stopBitsTenths != 10 ? CSTOPB : 0u);
    if (s.flow == FlowControl::RtsCts) t.cflag |= CRTSCTS;
    if (s.flow == FlowControl::XonXoff) t.iflag |= IXON | IXOFF;
    // The input speed bits stay 0: input runs at the output speed.
    t.ospeed = static_cast<std::uint32_t>(s.baud);
    t.ispeed = t.ospeed;
    return t;
}

// Compares flag by flag and collects every difference, so one message can name several, such as "8
// data bits (asked 7), no parity (asked even)". Rates are not compared here; applyLine does that
// separately with a tolerance.
std::optional<std::string> frameMismatch(const os::LineTermios& wanted, const os::LineTermios& got,
                                         bool pseudoTerminal) {
    std::string kept;
    const auto note = [&](const std::string& what) {
        if (!kept.empty()) kept += ", ";
        kept += what;
    };
    if (!pseudoTerminal) {
        if ((wanted.cflag & CSIZE) != (got.cflag & CSIZE)) {
            note(std::to_string(dataBitsOf(got.cflag)) + " data bits (asked " +
                 std::to_string(dataBitsOf(wanted.cflag)) + ")");
        }
        const std::uint32_t parityMask = PARENB | PARODD | CMSPAR;
        // The three parity bits are compared together, so a driver that drops only CMSPAR is
        // noticed: mark asked then reads back as odd.
        if ((wanted.cflag & parityMask) != (got.cflag & parityMask)) {
            note(std::string(parityName(parityOf(got.cflag))) + " parity (asked " +
                 parityName(parityOf(wanted.cflag)) + ")");
        }
    }
    if ((wanted.cflag & CSTOPB) != (got.cflag & CSTOPB)) {
        note((got.cflag & CSTOPB) != 0 ? "2 stop bits (asked 1)" : "1 stop bit (asked 2)");
    }
    if ((wanted.cflag & HUPCL) != (got.cflag & HUPCL)) {
        note((got.cflag & HUPCL) != 0 ? "DTR and RTS dropped at close (asked kept)"
                                      : "DTR and RTS kept at close (asked dropped)");
    }
    // The flow kind alone would miss a device that kept just one of IXON and IXOFF, as flowOf
    // gives XonXoff for either.
    if (flowOf(wanted) != flowOf(got) ||
        (wanted.iflag & (IXON | IXOFF)) != (got.iflag & (IXON | IXOFF))) {
        note(std::string(flowName(flowOf(got))) + " (asked " + flowName(flowOf(wanted)) + ")");
    }
    if (kept.empty()) return std::nullopt;
    return kept;
}

// With a base rate of 1500000 and a reported 115200, the quotient 13.02 rounds to divisor 13, and
// the result is 115384. A reported 921600 gives 1.63, so divisor 2 and 750000, far from what was
// asked.
int effectiveRate(const os::LineTermios& readBack, const std::optional<os::UartInfo>& uart) {
    int rate = static_cast<int>(readBack.ospeed);
    // Falls back to the speed code when the driver reports no number.
    if (rate <= 0) rate = line::mapBaudValue(readBack.cflag & CBAUD);
    // Without a usable rate, a known UART type and a positive base rate there is nothing to
    // divide, so the reported rate stands. The check also keeps the division below from meeting a
    // zero rate.
    if (rate <= 0 || !uart || uart->type == 0 || uart->baudBase <= 0) return rate;
    // The UART divides its base rate by the nearest integer (at least 1).
    const long divisor = std::max(1L, std::lround(static_cast<double>(uart->baudBase) / rate));
    return static_cast<int>(uart->baudBase / divisor);
}

// The tolerance is a share of the requested rate and applies in both directions: for 115200 it is
// 3456, so 115384 passes, while 750000 for a requested 921600 misses by far more than the 27648
// allowed. An unknown rate (0 or less) does not pass.
bool rateWithinTolerance(int requested, int actual) {
    if (requested <= 0 || actual <= 0) return false;
    return std::abs(static_cast<double>(actual) - requested) <= kRateTolerance * requested;
}

LineSettings describe(const os::LineTermios& t, const std::optional<os::UartInfo>& uart) {
    LineSettings s;
    s.baud = effectiveRate(t, uart);
    s.dataBits = dataBitsOf(t.cflag);
    // CSTOPB alone does not tell 1.5 from 2 stop bits; the data bits decide, 5 meaning 1.5.
    s.stopBitsTenths = (t.cflag & CSTOPB) == 0 ? 10 : s.dataBits == 5 ? 15 : 20;
    s.parity = parityOf(t.cflag);
    s.flow = flowOf(t);
    s.errorMarks = (t.iflag & PARMRK) != 0;
    s.hangUpOnClose = (t.cflag & HUPCL) != 0;
    return s;
}

// The previous settings are read first, as every later refusal relies on them for going back. The
// port's own state is touched only at the end, after the device has been found to hold what was
// asked.
Outcome applyLine(PortInfo& port, const LineSettings& settings) {
    if (auto bad = validate(settings)) return refuse(Refusal::BadArgument, *bad);
    const int fd = port.fd.get();
    os::LineTermios saved;
    if (!os::readLineTermios(fd, saved)) return failed("reading the line settings", errno);
    const os::LineTermios wanted = planLine(saved, settings);
    if (const int error = line::applyOrRestoreError(fd, wanted, saved); error != 0) {
        // EINVAL is put down to the rate, so the message names the baud rate and the outcome is
        // Unsupported instead of Failed.
        if (error == EINVAL) {
            return refuse(Refusal::Unsupported,
                          "the device refuses " + std::to_string(settings.baud) + " baud", error);
        }
        return failed("applying the line settings", error);
    }
    // The call that applies settings can succeed although the driver took only part of them, so
    // only reading back shows what is in force.
    os::LineTermios got;
    if (!os::readLineTermios(fd, got)) {
        // errno is saved before the restore, which makes system calls of its own and could
        // overwrite it.
        const int error = errno;
        [[maybe_unused]] const bool restored = os::applyLineTermiosFlush(fd, saved);
        return failed("reading the line settings back", error);
    }
    std::string kept;
    if (auto mismatch = frameMismatch(wanted, got, os::isPseudoTerminal(fd))) kept = *mismatch;
    const int actual = effectiveRate(got, uartInfo(fd));
    // The rate joins the frame differences in one message, so the caller learns about everything
    // the device changed at once, for example "8 data bits (asked 7), 750000 baud (asked 921600)".
    if (!rateWithinTolerance(settings.baud, actual)) {
        if (!kept.empty()) kept += ", ";
        kept += std::to_string(actual) + " baud (asked " + std::to_string(settings.baud) + ")";
    }
    if (!kept.empty()) {
        [[maybe_unused]] const bool restored = os::applyLineTermiosFlush(fd, saved);
        return refuse(Refusal::Unsupported, "the device kept " + kept + "; nothing changed");
    }
    // Stored only after the device accepted the settings, so a refused change leaves the port's
    // flow-control keys as they were. XON/XOFF and no flow control both store 0.
    port.hardFlowKeys.store(
        settings.flow == FlowControl::RtsCts ? (line::kHardFlowIn | line::kHardFlowOut) : 0);
    // The receive side has to change mode together with the device: marked input needs decoding,
    // while in unmarked input an FF is plain data.
    setErrorMarks(port, settings.errorMarks);
    return {};
}

// Reads the current settings and alters nothing but the parity bits, so rate, frame size and flow
// control stay. The wait for queued output lies in the drain variant of the apply call and has no
// close wake-up or time limit, unlike drainWithin.
Outcome applyParityAfterDrain(PortInfo& port, Parity parity) {
    if (parity != Parity::Mark && parity != Parity::Space) {
        return refuse(Refusal::BadArgument,
                      std::string("nine-bit sending switches between mark and space parity, not ") +
                          parityName(parity));
    }
    const int fd = port.fd.get();
    os::LineTermios saved;
    if (!os::readLineTermios(fd, saved)) return failed("reading the line settings", errno);
    const Parity now = parityOf(saved.cflag);
    if (now != Parity::Mark && now != Parity::Space) {
        return refuse(Refusal::Unsupported,
                      std::string("the line must be set to mark or space parity first (it has ") +
                          parityName(now) + " parity)");
    }
    // Consecutive characters with the same ninth bit need no switch, so they do not wait for the
    // output to drain.
    if (now == parity) return {};
    os::LineTermios wanted = saved;
    // Clears all three parity bits before setting the new ones. Going from mark to space has to
    // remove PARODD, which merely adding bits would leave set.
    wanted.cflag = (saved.cflag & ~(PARENB | PARODD | CMSPAR)) | parityBits(parity);
    if (!os::applyLineTermiosDrain(fd, wanted)) return failed("switching the parity", errno);
    os::LineTermios got;
    if (!os::readLineTermios(fd, got)) return failed("reading the line settings back", errno);
    if (parityOf(got.cflag) != parity) {
        // Restores through the drain variant too, so that received input is not thrown away by a
        // refused switch.
        [[maybe_unused]] const bool restored = os::applyLineTermiosDrain(fd, saved);
        return refuse(Refusal::Unsupported,
                      std::string("the device kept ") + parityName(parityOf(got.cflag)) +
                          " parity (asked " + parityName(parity) + "); nothing changed");
    }
    return {};
}

// ENOTTY and EINVAL are read as "no counters here"; other errors count as failures.
Outcome readDriverCounters(PortInfo& port, os::ErrorCounters& out) {
    const int error = os::readErrorCounters(port.fd.get(), out);
    if (error == ENOTTY || error == EINVAL) {
        return refuse(Refusal::Unsupported, "the driver keeps no error counters", error);
    }
    if (error != 0) return failed("reading the driver's error counters", error);
    return {};
}

Outcome readLine(PortInfo& port, LineSettings& out) {
    const int fd = port.fd.get();
    os::LineTermios t;
    if (!os::readLineTermios(fd, t)) return failed("reading the line settings", errno);
    out = describe(t, uartInfo(fd));
    return {};
}

// A pure calculation of what has to change. With both lines up after the open, DTR asked On and
// RTS asked Off, it gives lower = RTS and raise = 0. When `lines` is nullopt, Off needs nothing
// and On sets `refused`.
LineChange planLinesAtOpen(std::optional<int> lines, LineAtOpen dtr, LineAtOpen rts) {
    LineChange change;
    for (const auto& [line, bit] : {std::pair{dtr, TIOCM_DTR}, std::pair{rts, TIOCM_RTS}}) {
        const bool on = lines && (*lines & bit) != 0;
        if (line == LineAtOpen::Off && on) change.lower |= bit;
        if (line == LineAtOpen::On && !on) {
            // Without modem lines nothing was raised, and nothing can be.
            if (lines) {
                change.raise |= bit;
            } else {
                change.refused = true;
            }
        }
    }
    return change;
}

Outcome applyLinesAtOpen(PortInfo& port, LineAtOpen dtr, LineAtOpen rts) {
    // Leaves without any request when nothing was asked, so a device that cannot report its modem
    // lines causes no error then.
    if (dtr == LineAtOpen::Unchanged && rts == LineAtOpen::Unchanged) return {};
    const int fd = port.fd.get();
    const transmit::ModemLines now = transmit::readModemLines(fd);
    // Missing bits with an error of 0 mean a device without modem lines. That is no failure yet:
    // planLinesAtOpen decides whether the request can still be met.
    if (!now.bits && now.error != 0) return failed("reading the modem lines", now.error);
    const LineChange change = planLinesAtOpen(now.bits, dtr, rts);
    if (change.refused) {
        return refuse(Refusal::Unsupported,
                      "the device has no modem control lines to raise at open");
    }
    if (change.lower != 0 && transmit::setModemLines(fd, change.lower, false) != 0) {
        return unsupportedOrFailed("lowering DTR or RTS at open", errno);
    }
    if (change.raise != 0 && transmit::setModemLines(fd, change.raise, true) != 0) {
        return unsupportedOrFailed("raising DTR or RTS at open", errno);
    }
    return {};
}

Outcome applyHangUpOnClose(PortInfo& port, bool on) {
    const int fd = port.fd.get();
    os::LineTermios t;
    if (!os::readLineTermios(fd, t)) return failed("reading the line settings", errno);
    // Returning here when the flag is already right also spares the queues the flushing apply
    // below.
    if (((t.cflag & HUPCL) != 0) == on) return {};
    t.cflag = on ? (t.cflag | HUPCL) : (t.cflag & ~static_cast<std::uint32_t>(HUPCL));
    if (!os::applyLineTermiosFlush(fd, t))
        return failed("setting the line's close behaviour", errno);
    return {};
}

Outcome readHangUpOnClose(PortInfo& port, bool& on) {
    os::LineTermios t;
    if (!os::readLineTermios(port.fd.get(), t)) return failed("reading the line settings", errno);
    on = (t.cflag & HUPCL) != 0;
    return {};
}

// The delays must be checked before toDriver converts them to unsigned: -1 would become
// 4294967295. Both ends, 0 and kMaxRs485DelayMs, are allowed.
std::optional<std::string> validate(const Rs485Settings& s) {
    const auto inRange = [](int ms) { return ms >= 0 && ms <= kMaxRs485DelayMs; };
    if (!inRange(s.delayBeforeSendMs) || !inRange(s.delayAfterSendMs)) {
        return "RS-485 delays must be 0 to " + std::to_string(kMaxRs485DelayMs) +
               " ms: " + std::to_string(s.delayBeforeSendMs) + " before, " +
               std::to_string(s.delayAfterSendMs) + " after";
    }
    return std::nullopt;
}

// The flag bits come from the OS layer, and fromDriver takes them from the same place, so the two
// conversions undo each other for validated settings.
os::Rs485Config toDriver(const Rs485Settings& s) {
    const os::Rs485Bits bits = os::rs485Bits();
    os::Rs485Config c;
    if (s.enabled) c.flags |= bits.enabled;
    if (s.rtsOnSend) c.flags |= bits.rtsOnSend;
    if (s.rtsAfterSend) c.flags |= bits.rtsAfterSend;
    if (s.receiveDuringTransmit) c.flags |= bits.rxDuringTx;
    c.delayRtsBeforeSendMs = static_cast<std::uint32_t>(s.delayBeforeSendMs);
    c.delayRtsAfterSendMs = static_cast<std::uint32_t>(s.delayAfterSendMs);
    return c;
}

Rs485Settings fromDriver(const os::Rs485Config& c) {
    const os::Rs485Bits bits = os::rs485Bits();
    Rs485Settings s;
    s.enabled = (c.flags & bits.enabled) != 0;
    s.rtsOnSend = (c.flags & bits.rtsOnSend) != 0;
    s.rtsAfterSend = (c.flags & bits.rtsAfterSend) != 0;
    s.receiveDuringTransmit = (c.flags & bits.rxDuringTx) != 0;
    s.delayBeforeSendMs = static_cast<int>(c.delayRtsBeforeSendMs);
    s.delayAfterSendMs = static_cast<int>(c.delayRtsAfterSendMs);
    return s;
}

// The first read has two uses: it shows whether the driver knows RS-485 at all, before anything is
// written, and it supplies the configuration to go back to.
Outcome applyRs485(PortInfo& port, const Rs485Settings& settings) {
    if (auto bad = validate(settings)) return refuse(Refusal::BadArgument, *bad);
    const int fd = port.fd.get();
    os::Rs485Config saved;
    if (const int error = os::readRs485(fd, saved); error != 0) {
        return unsupportedOrFailed("RS-485", error);
    }
    os::Rs485Config config = toDriver(settings);
    if (const int error = os::writeRs485(fd, config); error != 0) {
        os::Rs485Config restore = saved;
        [[maybe_unused]] const int restored = os::writeRs485(fd, restore);
        return unsupportedOrFailed("RS-485", error);
    }
    // The driver drops what it cannot do and reports what it kept.
    os::Rs485Config got;
    // If reading back fails, the comparison falls back on the configuration that was handed to the
    // write.
    if (os::readRs485(fd, got) != 0) got = config;
    const Rs485Settings kept = fromDriver(got);
    // While RS-485 is off on both sides, the other fields do not matter. A request with enabled =
    // false and rtsOnSend = true is met even if the driver reports every field as zero.
    if (kept != settings && (settings.enabled || kept.enabled)) {
        os::Rs485Config restore = saved;
        [[maybe_unused]] const int restored = os::writeRs485(fd, restore);
        return refuse(Refusal::Unsupported,
                      std::string("the driver kept RS-485 ") + (kept.enabled ? "on" : "off") +
                          ", RTS " + (kept.rtsOnSend ? "on" : "off") + " on send, " +
                          (kept.rtsAfterSend ? "on" : "off") + " after send, delays " +
                          std::to_string(kept.delayBeforeSendMs) + "/" +
                          std::to_string(kept.delayAfterSendMs) + " ms, receive during send " +
                          (kept.receiveDuringTransmit ? "on" : "off") + "; nothing changed");
    }
    return {};
}

Outcome readRs485(PortInfo& port, Rs485Settings& out) {
    os::Rs485Config config;
    if (const int error = os::readRs485(port.fd.get(), config); error != 0) {
        return unsupportedOrFailed("RS-485", error);
    }
    out = fromDriver(config);
    return {};
}

// Tries two independent switches, the driver's flag and the adapter's latency timer, and needs
// only one of them. A flag the driver does not know is passed over as long as a timer exists; any
// other flag error ends the call before the timer is touched.
Outcome applyLowLatency(PortInfo& port, bool on, const std::string& sysRoot) {
    const int fd = port.fd.get();
    const int flagError = os::writeLowLatency(fd, on);
    if (flagError != 0 && !isNotSupported(flagError)) return failed("low latency", flagError);
    const auto timer = os::latencyTimerPath(fd, sysRoot);
    if (timer) {
        const int rc =
            os::writeLatencyTimer(*timer, on ? kLowLatencyTimerMs : kDefaultLatencyTimerMs);
        if (rc != 0) return failed("setting the latency timer", -rc);
    }
    if (flagError != 0 && !timer) return unsupportedOrFailed("low latency", flagError);
    return {};
}

// Either mechanism is enough to report low latency: a timer of 1 ms counts as on even with the
// flag clear, while 16 ms with the flag clear is off. `on` is meaningful only when the outcome is
// a success.
Outcome readLowLatency(PortInfo& port, bool& on, const std::string& sysRoot) {
    const int fd = port.fd.get();
    os::UartInfo info;
    const int flagError = os::readUartInfo(fd, info);
    if (flagError != 0 && !isNotSupported(flagError)) return failed("low latency", flagError);
    on = flagError == 0 && info.lowLatency;
    if (const auto timer = os::latencyTimerPath(fd, sysRoot)) {
        const int ms = os::readLatencyTimer(*timer);
        if (ms < 0) return failed("reading the latency timer", -ms);
        on = on || ms <= kLowLatencyTimerMs;
        return {};
    }
    if (flagError != 0) return unsupportedOrFailed("low latency", flagError);
    return {};
}

Outcome sendBreakFor(PortInfo& port, int millis) {
    if (millis <= 0) {
        return refuse(Refusal::BadArgument,
                      "break length must be positive: " + std::to_string(millis) + " ms");
    }
    const int fd = port.fd.get();
    if (os::isPseudoTerminal(fd)) {
        return refuse(Refusal::Unsupported, "a pseudo-terminal does not support breaks");
    }
    if (const int error = os::setBreakCondition(fd, true); error != 0) {
        return unsupportedOrFailed("break", error);
    }
    // Waits on the close wake-up instead of sleeping, so closing the port does not have to sit out
    // a long break.
    const bool closed =
        closedWithin(port.closeWakeup.fd(), Clock::now() + std::chrono::milliseconds(millis));
    // Runs before the result of the wait is looked at. Returning early on a close would leave the
    // line held in the break condition.
    const int error = os::setBreakCondition(fd, false);
    // A close is reported ahead of an error from releasing the break, as the caller has to know
    // that the break was cut short.
    if (closed) return refuse(Refusal::Closed, "Port closed during break");
    if (error != 0) return failed("ending the break", error);
    return {};
}

// Does not wait, so a break switched on here lasts until something ends it, such as a call with
// `on` false.
Outcome setBreak(PortInfo& port, bool on) {
    const int fd = port.fd.get();
    if (os::isPseudoTerminal(fd)) {
        return refuse(Refusal::Unsupported, "a pseudo-terminal does not support breaks");
    }
    if (const int error = os::setBreakCondition(fd, on); error != 0) {
        return unsupportedOrFailed("break", error);
    }
    return {};
}

// Does nothing when the lock cannot be taken. The ring's count and head are reset together under
// the lock, so no other holder of the lock sees one without the other.
void discardReceived(PortInfo& port) {
    if (port_lock(port) != 0) return;
    port.ringCount = 0;
    port.ringHead = 0;
    // A read that holds the device may be working on the raw buffer, so its positions are left
    // alone then. Otherwise the pending decoder state goes along with the raw bytes, or it would
    // be applied to the first bytes that arrive later.
    if (port.lease.inUseBy() == DeviceLease::User::Nobody) {
        port.rawStart = port.rawEnd = 0;
        port.escPending = 0;
        port.markPending = 0;
    }
    // Wakes all waiters on the port so that they look at the emptied ring again.
    port.cond.broadcast();
    port_unlock(port);
}

// The driver's queue goes first. If the ring were emptied first, a read could refill it with old
// bytes still waiting in the driver. Discarding output alone leaves received data untouched.
Outcome discard(PortInfo& port, os::Queue which) {
    if (const int error = os::discardQueue(port.fd.get(), which); error != 0) {
        return failed("discarding buffers", error);
    }
    if (which != os::Queue::Output) discardReceived(port);
    return {};
}

// `count` is written only on success; a failure leaves the caller's value as it was.
Outcome outputQueued(PortInfo& port, int& count) {
    const int n = os::outputQueueBytes(port.fd.get());
    if (n < 0) return unsupportedOrFailed("output queue count", -n);
    count = n;
    return {};
}

// With 10 bytes in the driver, 4 in the ring and raw positions 9 to 12, the count is 10 + 4 + 3 =
// 17. The driver is asked before the lock is taken, so while a read is moving bytes the sum is a
// snapshot.
Outcome inputQueued(PortInfo& port, int& count) {
    // A device that hung up answers no more queue requests; what the receive buffer holds
    // still counts.
    const int n = std::max(os::inputQueueBytes(port.fd.get()), 0);
    if (const int rc = port_lock(port); rc != 0) return failed("locking the port", rc);
    // Bytes read from the device and not yet decoded into the ring count too (they wait while
    // the ring is full), in device bytes as the driver's count is.
    count = n + port.ringCount + (port.rawEnd - port.rawStart);
    port_unlock(port);
    return {};
}

DrainOutcome drainWithin(int fd, int cancelFd, std::optional<Clock::time_point> deadline,
                         const DrainHooks& hooks, int wakeFd) {
    // An empty `drain` hook selects the real drain; `queued` has its default in the struct and
    // must not be empty.
    const auto drain = hooks.drain ? hooks.drain : tcdrainRetrying;
    for (;;) {
        const int queued = hooks.queued(fd);
        // Without a queue count (a driver that has none) or with an empty queue, the driver's
        // drain finishes: it waits only for bytes already in the UART.
        if (queued <= 0) {
            // This call cannot be interrupted by the close wake-up, which is why the loop holds it
            // back while the driver still reports queued bytes.
            if (const int error = drain(fd); error != 0) {
                return {failed("waiting for output to drain", error), false};
            }
            return {};
        }
        auto until = Clock::now() + kDrainPollStep;
        if (deadline) {
            // Checked after the queue, so output that is already gone counts as drained even when
            // the deadline has passed. With a limit of 12 ms the looks fall at about 0, 5, 10 and
            // 12 ms, and the last one reports the timeout.
            if (Clock::now() >= *deadline) return {{}, true};
            // Shortens the last step so that the wait does not run past the deadline by up to a
            // whole poll step.
            until = std::min(until, *deadline);
        }
        switch (interruptedWithin(cancelFd, wakeFd, until)) {
            case Interruption::Closed:
                return {refuse(Refusal::Closed, "Port closed while draining"), false};
            case Interruption::Woken:
                return {{}, false, true};
            case Interruption::None:
                break;
        }
    }
}

DrainOutcome drainPort(PortInfo& port, std::optional<Clock::time_point> deadline, int wakeFd) {
    DrainOutcome drained = drainWithin(port.fd.get(), port.closeWakeup.fd(), deadline, {}, wakeFd);
    // Only a close throws the output away. After a timeout or a wake it stays queued and goes on
    // being sent, so the caller can wait for it again.
    if (drained.outcome.refusal == Refusal::Closed) {
        // The caller's reference keeps the descriptor open until this returns.
        [[maybe_unused]] const int discarded = os::discardQueue(port.fd.get(), os::Queue::Output);
    }
    return drained;
}

}  // namespace halcyon::linectl
