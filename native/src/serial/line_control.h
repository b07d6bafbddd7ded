// SPDX-License-Identifier: Apache-2.0
// Line control beyond the baud table: any rate with read-back, settings verified after they are
// applied, mark and space parity, RS-485, low latency, breaks of any length, buffer discard,
// queue counts, and a drain that a close (or a time limit) can end.
//
// The pure rules (plan, comparison, the rate a UART really runs at) take plain records; the
// port operations below them use the OS layer on the port's descriptor and report outcomes as
// values that the JNI glue turns into exceptions.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "os/serial_ioctl.h"
#include "os/termios2_linux.h"
#include "serial/port_info.h"

namespace halcyon::linectl {

enum class Parity { None, Odd, Even, Mark, Space };
enum class FlowControl { None, RtsCts, XonXoff };

// Line settings as numbers. stopBitsTenths: 10, 15 or 20 (1.5 is the UART's two-stop-bit
// setting with 5 data bits).
struct LineSettings {
    int baud = 9600;
    int dataBits = 8;
    int stopBitsTenths = 10;
    Parity parity = Parity::None;
    FlowControl flow = FlowControl::None;
    // true: parity marking, breaks and errors marked in the input (the default). false: fast
    // receive, no marks: the kernel copies input in blocks, a break is dropped by drivers that
    // honour IGNBRK, and bytes received with parity or framing errors are delivered as they came.
    bool errorMarks = true;
    // true: the last close of the device lowers DTR and RTS (HUPCL, the default). false: the
    // lines stay as they are when the device is closed.
    bool hangUpOnClose = true;
    bool operator==(const LineSettings&) const = default;
};

// Parity to and from its letter (N O E M S); nullopt for an unknown letter.
std::optional<Parity> parityFromLetter(int letter);
char parityLetter(Parity parity);

// How far the rate a device runs at may lie from the requested one (the usual limit for
// asynchronous serial links to keep their framing).
inline constexpr double kRateTolerance = 0.03;

// Why a request was not applied.
enum class Refusal {
    None,
    BadArgument,  // the request itself is malformed (a rate of 0, a negative length)
    Unsupported,  // the device or its driver cannot do it; nothing changed
    Failed,       // a system call failed (errno in `error`)
    Closed,       // the port was closed while the call waited
};

struct Outcome {
    Refusal refusal = Refusal::None;
    std::string message;
    int error = 0;
    explicit operator bool() const { return refusal == Refusal::None; }
};

// The request's own errors (rate <= 0, data bits outside 5-8, stop bits not 1, 1.5 or 2), or
// nullopt.
std::optional<std::string> validate(const LineSettings& settings);

// The settings to apply: raw receive mode (as the port's first setting applies it: parity
// marking, or IGNBRK alone for fast receive; no echo, no output processing, reads of at least
// one byte), the character frame and flow control, and the rate as a speed code where the
// table has one, else by number.
os::LineTermios planLine(const os::LineTermios& current, const LineSettings& settings);

// What of `wanted`'s frame and flow control the device did not keep, as "8 data bits (asked 7),
// ..." or nullopt when it kept all. On a pseudo-terminal, which holds no character frame, data
// bits and parity are not compared.
std::optional<std::string> frameMismatch(const os::LineTermios& wanted, const os::LineTermios& got,
                                         bool pseudoTerminal);

// The rate the device runs at: the speed it reports, and for a UART whose driver describes it
// (a known type and base rate) the base rate over the nearest integer divisor, as the UART
// divides it.
int effectiveRate(const os::LineTermios& readBack, const std::optional<os::UartInfo>& uart);
// True when `actual` lies within kRateTolerance of `requested`.
bool rateWithinTolerance(int requested, int actual);

// The settings that `t` describes, with the rate as effectiveRate gives it.
LineSettings describe(const os::LineTermios& t, const std::optional<os::UartInfo>& uart);

// Applies `settings` to the device, reads them back and keeps them only when the device took
// the frame as asked and runs within kRateTolerance of the rate; otherwise puts the previous
// settings back and refuses, naming what the device kept. Queued input and output are
// discarded, as the old settings change. The port's receive mode follows errorMarks.
Outcome applyLine(PortInfo& port, const LineSettings& settings);
// The settings the device holds now.
Outcome readLine(PortInfo& port, LineSettings& out);

// Switches between mark and space parity alone, once the output queued so far has been
// transmitted (the bytes already written keep the parity they were written with) and without
// discarding input: the way to send nine-bit characters, the parity bit being the ninth. The
// line must be set to mark or space parity already (BadArgument otherwise); a device that keeps
// the other parity gets the previous one back and the change is refused.
Outcome applyParityAfterDrain(PortInfo& port, Parity parity);

// The driver's own error counters (breaks, parity and framing errors, overruns of the UART and
// of the driver's buffer) as it counted them since it set the port up; Unsupported where the
// driver keeps none (a pseudo-terminal).
Outcome readDriverCounters(PortInfo& port, os::ErrorCounters& out);

// What to do with a modem output line (DTR, RTS) right after the device is opened.
enum class LineAtOpen { Unchanged, On, Off };

// The requests that set DTR and RTS as asked, from the lines the device reports (`lines`, TIOCM_*
// bits; nullopt for a device without modem lines): the lines to lower, then the lines to raise;
// `refused` when a line asked on cannot be raised (no modem lines).
struct LineChange {
    int lower = 0;
    int raise = 0;
    bool refused = false;
    bool operator==(const LineChange&) const = default;
};
LineChange planLinesAtOpen(std::optional<int> lines, LineAtOpen dtr, LineAtOpen rts);

// Sets DTR and RTS as asked right after the device was opened. Linux raises both during the
// open itself (unless the device was left at speed 0); this is the first chance to change them.
// Lines asked off are lowered in one request, then lines asked on raised in one request, so a
// change of both goes through no state with more lines on than before or after; a line left
// Unchanged, or already as asked, is not touched. A device without modem lines (a
// pseudo-terminal) has none raised: Off is met there without a request, On is Unsupported.
Outcome applyLinesAtOpen(PortInfo& port, LineAtOpen dtr, LineAtOpen rts);

// Sets or clears HUPCL alone (the other settings stay), with no request when it is already so.
Outcome applyHangUpOnClose(PortInfo& port, bool on);
// Whether the device's last close will lower DTR and RTS (HUPCL).
Outcome readHangUpOnClose(PortInfo& port, bool& on);

// RS-485 mode of the driver.
struct Rs485Settings {
    bool enabled = false;
    bool rtsOnSend = true;
    bool rtsAfterSend = false;
    bool receiveDuringTransmit = false;
    int delayBeforeSendMs = 0;
    int delayAfterSendMs = 0;
    bool operator==(const Rs485Settings&) const = default;
};
// The longest delay before or after sending that the kernel applies.
inline constexpr int kMaxRs485DelayMs = 100;
std::optional<std::string> validate(const Rs485Settings& settings);
os::Rs485Config toDriver(const Rs485Settings& settings);
Rs485Settings fromDriver(const os::Rs485Config& config);
Outcome applyRs485(PortInfo& port, const Rs485Settings& settings);
Outcome readRs485(PortInfo& port, Rs485Settings& out);

// Low latency: the driver's ASYNC_LOW_LATENCY where it has one, and the USB adapter's latency
// timer (1 ms on, 16 ms off) where sysfs offers it. Unsupported when neither exists.
inline constexpr int kLowLatencyTimerMs = 1;
inline constexpr int kDefaultLatencyTimerMs = 16;
Outcome applyLowLatency(PortInfo& port, bool on, const std::string& sysRoot = "/sys");
Outcome readLowLatency(PortInfo& port, bool& on, const std::string& sysRoot = "/sys");

// Holds the line in the break condition for `millis` (> 0), then releases it; a close ends the
// wait early (the break is released either way). Unsupported on a pseudo-terminal.
Outcome sendBreakFor(PortInfo& port, int millis);
// Puts the line into the break condition or takes it out.
Outcome setBreak(PortInfo& port, bool on);

// Discards what waits to be read (in the driver and the port's receive buffer), what waits to
// be sent, or both.
Outcome discard(PortInfo& port, os::Queue which);
// Drops the bytes in the receive buffer and the undecoded device bytes, unless a read holds
// the device right now (its bytes then arrive after the discard). Takes the port's lock.
void discardReceived(PortInfo& port);

// Bytes waiting to be sent (in the driver), and bytes waiting to be read (in the driver, where
// it still answers, and in the port's receive buffer). The counts are set into `count`.
Outcome outputQueued(PortInfo& port, int& count);
Outcome inputQueued(PortInfo& port, int& count);

// Waits until the output written so far has been sent. The driver's output queue is watched
// with the close wake-up in the poll set, so a close ends the wait at once (Closed); a time
// limit ends it with Refusal::None and `timedOut`, a readable `wakeFd` (a waiter's wake, -1 for
// none) with Refusal::None and `woken`. Once the queue is empty, the driver's own drain
// finishes (bytes still in the UART).
struct DrainHooks {
    std::function<int(int fd)> queued = os::outputQueueBytes;  // bytes or -errno
    std::function<int(int fd)> drain;                          // 0 or errno
};
struct DrainOutcome {
    Outcome outcome;
    bool timedOut = false;
    bool woken = false;
};
DrainOutcome drainWithin(int fd, int cancelFd,
                         std::optional<std::chrono::steady_clock::time_point> deadline,
                         const DrainHooks& hooks = {}, int wakeFd = -1);

// drainWithin on the port. When a close ends the wait, the output it waited for is discarded:
// the tty layer holds the device's last close (up to 30 s) until queued output has gone, so a
// close that gives up a held drain would otherwise wait for it all the same.
DrainOutcome drainPort(PortInfo& port,
                       std::optional<std::chrono::steady_clock::time_point> deadline,
                       int wakeFd = -1);

}  // namespace halcyon::linectl
