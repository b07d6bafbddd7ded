// SPDX-License-Identifier: Apache-2.0
// The marks of one port's received bytes: where in the stream the breaks and the bytes
// received with a parity or framing error came (see marks.h). Kept in the port's record.
#pragma once

#include <cstdint>
#include <deque>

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

}  // namespace halcyon
