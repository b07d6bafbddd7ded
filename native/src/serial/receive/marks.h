// SPDX-License-Identifier: Apache-2.0
// Error positions: where in the received stream the breaks and the bytes received with a parity
// or framing error came. Off by default; a port turns it on with its first marked receive
// (receiveMarked), and from then on the decoder keeps each marked byte in the ring as a data
// byte (0x00 for a break, the byte as received for a parity or framing error) and notes its
// position in the port's mark log, beside the counts it keeps as before. Every mark is one
// byte in the ring, so the log holds at most as many marks as the ring holds bytes. A take
// from the ring hands the marks of the bytes it takes to its sink (ReadSink::mark) and drops
// them from the log; a discard of the ring drops the marks of the bytes it discarded.
//
// A break and a parity error on a 0x00 byte reach the port as the same mark (0xFF 0x00 0x00)
// and are both reported as a break. Overruns have no position: the marked receive reports the
// driver's count since its previous call.
#pragma once

#include <cstdint>
#include <deque>

#include "serial/port_info.h"

namespace halcyon {

enum class MarkKind : int {
    Break = 1,  // a break: the byte is 0x00
    Error = 2,  // a byte received with a parity or framing error: the byte as received
};

// The marks of one port's ring. Positions count the bytes that went into the ring since the
// log was made. Guarded by the port's mutex.
class MarkLog {
public:
    struct Mark {
        std::uint64_t position;
        MarkKind kind;
    };

    // Catches up with a discard of the ring (line control empties it without the log):
    // once `ringCount` is less than the bytes the log counts as unread, the oldest ones are
    // gone with their marks.
    void syncWithRing(int ringCount);
    // A marked byte went into the ring at `position`.
    void add(std::uint64_t position, MarkKind kind) { marks_.push_back({position, kind}); }
    // `count` bytes went into the ring.
    void produced(int count) { produced_ += static_cast<std::uint64_t>(count); }
    std::uint64_t producedCount() const { return produced_; }
    // The marks of the next `count` bytes taken, each with its index among them, to `out`;
    // the bytes count as taken.
    template <typename Out>
    void take(int count, Out&& out) {
        const std::uint64_t end = consumed_ + static_cast<std::uint64_t>(count);
        while (!marks_.empty() && marks_.front().position < end) {
            out(static_cast<int>(marks_.front().position - consumed_), marks_.front().kind);
            marks_.pop_front();
        }
        consumed_ = end;
    }
    std::size_t size() const { return marks_.size(); }

    // The driver's overrun count at the previous marked receive; -1 where it keeps none.
    long long overrunsSeen = -1;

private:
    std::uint64_t produced_ = 0;
    std::uint64_t consumed_ = 0;
    std::deque<Mark> marks_;
};

// The port's mark log, or null while positions are off. Call with the port's lock.
MarkLog* markLogOf(const PortInfo& port);

// Turns positions on for `port` (once; later calls return the same log). Call with the lock.
MarkLog& keepMarkPositions(const PortRef& port);

}  // namespace halcyon
