// SPDX-License-Identifier: Apache-2.0
// The receive path of a serial port. decoder.cpp turns the parity-marked device stream into
// ring bytes and counters; loop.cpp is the receive loop, one thread per port, that reads the
// device and feeds the decoder; read.cpp is the blocking read and the queries that take from
// the ring. Ring, decoder state and counters change only under the port's mutex, and every
// change that a waiter may care about is a receive event followed by a broadcast on the port's
// condition. The device is read without the lock by one thread at a time, the one the port's
// DeviceLease (device_lease.h) names: normally the loop; while the loop waits for input it lends
// the device, so that a waiting read takes a burst straight from it; under a steady stream the
// loop hands the lease to the reads when they ask, so that input does not pass between threads
// once per device read, and takes it back when the reads have been quiet for the lease time.
// Bytes keep their order whichever thread reads them, and an idle port wakes no thread: the
// loop's poll has no time limit and close wakes it through the port's closeWakeup.
// release.cpp lets an ended device go while the bytes received stay in the ring.
//
// Glossary: one name per concept, in the C++ and Java code and the documentation.
// - minimum: the count of bytes a read waits for. The original `read` entry point and
//   readFromRing call it `threshold` (with its own rules for negative values); that name stays
//   there and nowhere else. Not "receive threshold", "min count" or "VMIN".
// - deadline / timeout: a timeout is the time a call may wait, given as a number of
//   milliseconds (negative: no limit, 0: no wait); the deadline is the moment it runs out, one
//   per call.
// - device end: the device gave out while the port is open (DeviceEnd: hung up, removed,
//   failed); the receive reports it as Ended once every byte received was taken. A hang-up is
//   one kind of device end (DeviceEnd::HungUp: the carrier dropped, the far end of a
//   pseudo-terminal closed), never a name for the others. Not "disconnect" or "EOF".
// - release: letting the device go after its end (descriptor, locks, exclusive mode) while the
//   port stays open for the bytes it holds; close ends the port itself.
// - error marks / fast receive: the two receive modes. With error marks (PortInfo::errorMarks,
//   the default) the driver marks breaks and bytes received with parity or framing errors in
//   the input and the decoder counts them; in fast receive the input is plain data and the
//   counts are the driver's. Not "parity marking", "PARMRK mode" or "raw mode".
// - error positions / marks: with positions kept (marks.h), a break or a byte received with a
//   parity or framing error is a marked byte: it stays in the ring at its place and the mark log
//   notes its position, so a take reports it at its index. Not "error offsets" or "flags".
// - receive event: a change a waiter may care about (bytes into the ring, a counter, room made
//   in a full ring, the device end), counted in PortInfo::receiveEvents, always through
//   noteReceiveEvent (notices.h), which also fires a notice armed on it. Not "data event".
// - framing byte: the byte whose arrival ends a waiting read (Framed) once. The stop byte is a
//   receive's own: the take ends with it and the bytes after it stay in the ring.
// - wake: ending another thread's wait through its wait token (the Java side's interrupt).
//   Not "cancel" (a close cancels) or "interrupt" (a signal interrupts a system call).
// - discard: dropping bytes not yet read, not yet sent, or both (linectl::discard,
//   discardReceived). The Java API's `purge` is this same operation under its public name.
// - drain: waiting until the output written so far has been transmitted (drainPort, nDrain).
//   The original `flush` entry point drains; in this code "flush" never means discard.
#pragma once

#include <cstddef>
#include <cstdint>

#include "serial/port_info.h"
#include "serial/receive/decoder.h"

namespace halcyon {

// Runs the receive loop on the port until it is closed (returns 0) or receiving fails: poll or
// read failure, hang-up or error on the device (returns -1; the port stays open). Prints the
// loop's diagnostics; "in bail:\n" on standard output at every exit after the start.
int runReceiveLoop(PortInfo& port);

enum class ReleaseStatus {
    Released,  // the device is let go (now or by an earlier call)
    Deferred,  // the loop still runs: it lets the device go as it ends on the device's end
    NotEnded,  // the device has not ended and no loop runs that would see it end
    Failed,    // `error` says why
};
struct ReleaseOutcome {
    ReleaseStatus status = ReleaseStatus::Released;
    int error = 0;
};

// After the receive loop ended on a device end: decodes every byte still undecoded into the
// ring (which grows to hold them all), then lets the device go: exclusive mode off, queued
// output discarded, the locks given up and the descriptor closed behind a hung-up stand-in
// (os::replaceWithHungUpStandIn), so that calls still using `fd` meanwhile never reach another
// file. The bytes stay for reads and receives until the port is closed; line calls fail as on
// a hung-up device. Asked while the loop still runs, the loop does it as it ends on a device
// end (not on a close).
ReleaseOutcome releaseDevice(PortInfo& port);

// runReceiveLoopUntilIdle's results beside runReceiveLoop's 0 and -1.
inline constexpr int kReceiveLoopIdle = 1;     // idle: call again on the port's resume notice
inline constexpr int kReceiveLoopRunning = 2;  // another call runs the port's loop: nothing done

// The receive loop as runReceiveLoop, except that where it would wait without a time limit it
// returns kReceiveLoopIdle instead, with its state kept in the port (IdleLoop), and the next
// call goes on where the loop was. No thread waits meanwhile. Where it would wait for input, the
// device is lent to waiting reads as during that wait, and the notice hub queues the port's
// handle with notice::kResume once the device has input, hangs up or fails, or the port is
// closed; where it would wait for a read in progress on a quiet device to give the device back,
// the notice is queued on that read's next activity or end, the lease's return or the close.
// Returns 0 and -1 as runReceiveLoop does, and kReceiveLoopRunning when another call runs the loop
// (of either kind) now. Where the hub cannot watch the device, it waits as runReceiveLoop does.
int runReceiveLoopUntilIdle(PortInfo& port);

// The same for a serial handle; an unknown handle prints "in bail:\n" and returns -1.
int runReceiveLoopUntilIdleForHandle(int handle);

// The loop's end: carries out a release asked for while it ran. Takes the lock.
void releaseDeviceIfAsked(PortInfo& port);

// The receive loop for a serial handle: handle 0 or an unknown handle prints "in bail:\n" and
// returns -1. Holds the record while the loop runs.
int runReceiveLoopForHandle(int handle);

enum class MarkKind : int;

// Where a read puts the bytes it takes out of the ring. store() is called under the port lock
// with at most two blocks per pass; `at` counts from the start of the caller's range. While the
// port keeps error positions (marks.h), mark() follows the store of each block for every
// marked byte in it, at its index; other sinks ignore it.
class ReadSink {
public:
    virtual void store(const std::uint8_t* bytes, int count, int at) = 0;
    virtual void mark(int at, MarkKind kind) {
        (void)at;
        (void)kind;
    }

protected:
    ~ReadSink() = default;
};

// Copies up to `max` bytes out of the ring, oldest first, in at most two blocks, storing them
// at `at` onward. Returns the number copied. Call with the lock.
int takeFromRing(PortInfo& port, ReadSink& sink, int at, int max);

struct ReadOutcome {
    int total = 0;            // bytes stored into the sink
    bool portClosed = false;  // the port was found closed at the end: the caller reports it
    bool endOfInput = false;  // the device hung up or failed and every byte received was taken
};

// The blocking read. timeoutMs: 0 returns at once, > 0 allows one wait of at most that many
// milliseconds, < 0 no time limit. threshold: 0 returns at once, > 0 returns once
// min(length, threshold) bytes were copied, < 0 returns with the first bytes (untimed) or after
// the one wait (timed). A pass that finds the framing byte arrived ends the read and resets its
// count. Once the device has hung up or failed (the loop ended), the read returns as soon as
// every byte received before has been taken, endOfInput set. Prints the read's diagnostics on
// standard error.
ReadOutcome readFromRing(PortInfo& port, ReadSink& sink, int length, int timeoutMs, int threshold);

class WaitToken;

// Why a receive ended; the values are the Java side's.
enum class ReceiveEnd : int {
    Enough = 0,    // `minimum` bytes were taken (or the minimum was 0)
    StopByte = 1,  // the stop byte was taken: it is the last byte stored
    TimedOut = 2,  // the deadline passed (or the timeout was 0) with fewer than `minimum`
    Woken = 3,     // the token was woken, or the port was closed while the receive waited
    Ended = 4,     // the device ended and every byte received was taken
    Framed = 5,    // the framing byte arrived since the last receive or read that ended on it
};

struct ReceiveRequest {
    int length = 0;              // bytes at most
    int minimum = 0;             // waits while fewer were taken; 0 (or less) never waits
    int stopByte = -1;           // 0 to 255: ends the take with that byte; anything else: none
    int timeoutMs = 0;           // one deadline for the call: < 0 no limit, 0 no wait
    WaitToken* token = nullptr;  // its wake ends the wait (null: none)
};

struct ReceiveOutcome {
    int count = 0;  // bytes stored into the sink
    ReceiveEnd why = ReceiveEnd::Enough;
    bool portClosed = false;  // the port was found closed: with no bytes, the caller reports it
};

// The receive: takes up to `length` bytes, oldest first, and with a stop byte only up to and
// with the first one, leaving the bytes after it in the ring for the next receive. It waits,
// taking what comes, while fewer than `minimum` were taken, until the call's deadline, a wake
// of the token, a close, the framing byte's arrival (which resets its count, as readFromRing
// does) or the device's end. Each pass looks, in this order, for: the stop byte taken, the
// framing byte, the device ended with everything taken (Ended, whatever the count), the
// minimum reached, a close, a pending wake (consumed), the deadline. A wake that came before
// the call ends it at once. The device is read by the waiting receive itself under the same
// lease as readFromRing's, so it is just as fast.
ReceiveOutcome receiveFromRing(PortInfo& port, ReadSink& sink, const ReceiveRequest& request);

struct MarkedReceiveOutcome {
    ReceiveOutcome receive;
    // The driver's overruns (of the UART and of its buffer) since the previous marked receive
    // (0 at the first); -1 where the driver keeps no counters (a pseudo-terminal).
    long long overruns = -1;
};

// A receive (no stop byte) whose sink also gets the positions of the breaks and errors among
// the bytes it takes (ReadSink::mark). The first call turns positions on for the port: from
// then on marked bytes stay in its stream for every read (marks.h), and the marks before the
// call were only counted. The counts and receive events go on as before. Takes the lock; the
// driver's counters are read without it.
MarkedReceiveOutcome receiveMarked(const PortRef& port, ReadSink& sink, ReceiveRequest request);

// Bytes waiting in the ring; 0 when the lock cannot be taken.
int availableBytes(PortInfo& port);

// Sleeps until the next broadcast on the port or at most 1000 ms from the call; the first call
// after the receive loop ended on a device end returns at once.
void waitForEvent(PortInfo& port);

struct EventWait {
    unsigned count = 0;   // the receive event count at the return
    bool closed = false;  // the port was found closed
};

// Waits while the port's receive event count equals `seen` (a `seen` outside 0 to 2^32 - 1
// never does), for at most timeoutMs (< 0 no limit, 0 no wait). Returns at once once the port
// is closed or the receive loop has ended on a device end (the end itself is a receive event).
EventWait awaitReceiveEvent(PortInfo& port, long long seen, int timeoutMs);

// Breaks, respectively parity or framing error marks, since the previous call; the counter is
// reset. 0 when the lock cannot be taken. In fast receive the counts are the driver's
// (TIOCGICOUNT) since the previous call or the switch to fast receive, and always 0 where the
// driver keeps no counters (a pseudo-terminal).
int takeBreakCount(PortInfo& port);
int takeParityErrorCount(PortInfo& port);

// Sets the receive mode to match the line, once the line was set for it: true for parity
// marking (the default), false for fast receive (PortInfo::errorMarks). Switching to fast
// receive starts the driver's counts from their values now.
void setErrorMarks(PortInfo& port, bool marks);
bool errorMarks(PortInfo& port);
// Whether the break and error counts mean anything: always with error marks; in fast receive
// only where the driver keeps counters.
bool errorCountsAvailable(PortInfo& port);

// Watches for the low 8 bits of `value` from now on; earlier arrivals are not recounted.
void setFramingByte(PortInfo& port, int value);

// Stops watching for a framing byte: reads end on their count and time again.
void clearFramingByte(PortInfo& port);

}  // namespace halcyon
