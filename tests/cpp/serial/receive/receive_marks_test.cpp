// SPDX-License-Identifier: Apache-2.0
// Error positions: with positions kept, every break and every byte received with a parity or
// framing error stays in the stream at its place and a take reports it at its index, however
// the device's input and the takes are cut; the counts go on; a discard drops the marks of the
// bytes it drops; ports without positions decode as before.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "serial/receive/marks.h"
#include "serial/receive/receive.h"

using namespace halcyon;

namespace {

using Bytes = std::vector<std::uint8_t>;
using Marks = std::vector<std::pair<int, MarkKind>>;

// Collects the bytes and marks of takes, indexes counted from the first take.
class RecordingSink final : public ReadSink {
public:
    void store(const std::uint8_t* bytes, int count, int at) override {
        bytes_.resize(static_cast<std::size_t>(base_ + at));
        bytes_.insert(bytes_.end(), bytes, bytes + count);
    }
    void mark(int at, MarkKind kind) override { marks_.emplace_back(base_ + at, kind); }
    // The next take's indexes start after what was taken.
    void next() { base_ = static_cast<int>(bytes_.size()); }
    const Bytes& bytes() const { return bytes_; }
    const Marks& marks() const { return marks_; }

private:
    Bytes bytes_;
    Marks marks_;
    int base_ = 0;
};

PortRef portKeepingPositions() {
    PortRef port = std::make_shared<PortInfo>(UniqueFd());
    keepMarkPositions(port);
    return port;
}

void decode(PortInfo& port, const Bytes& raw) {
    ASSERT_EQ(decodeIntoRing(port, raw.data(), raw.size()), raw.size());
}

// Takes everything in takes of `piece` bytes.
void takeAll(PortInfo& port, RecordingSink& sink, int piece) {
    while (port.ringCount > 0) {
        takeFromRing(port, sink, 0, piece);
        sink.next();
    }
}

constexpr MarkKind kBreak = MarkKind::Break;
constexpr MarkKind kError = MarkKind::Error;

struct MarkCase {
    const char* name;
    Bytes raw;
    Bytes stream;
    Marks marks;
    int breaks;
    int errors;
};

const std::vector<MarkCase>& markCases() {
    static const std::vector<MarkCase> cases = {
        {"BreakAtTheStart", {0xFF, 0x00, 0x00, 0x41}, {0x00, 0x41}, {{0, kBreak}}, 1, 0},
        {"ParityErrorKeepsItsByte",
         {0x41, 0xFF, 0x00, 0x42, 0x43},
         {0x41, 0x42, 0x43},
         {{1, kError}},
         0,
         1},
        {"ErrorOnTheEscapeByte", {0xFF, 0x00, 0xFF, 0x41}, {0xFF, 0x41}, {{0, kError}}, 0, 1},
        {"AnyByteAfterEscapeStartsAMark", {0xFF, 0x07, 0x41}, {0x41}, {{0, kError}}, 0, 1},
        {"EscapedDataByteIsNoMark", {0x41, 0xFF, 0xFF, 0x42}, {0x41, 0xFF, 0x42}, {}, 0, 0},
        {"BreaksBackToBack",
         {0xFF, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x01},
         {0x00, 0x00, 0x01},
         {{0, kBreak}, {1, kBreak}},
         2,
         0},
        // A DMX-like frame: a break, the start code, slots; then the next break.
        {"BreakFramedStream",
         {0xFF, 0x00, 0x00, 0x00, 0x10, 0x20, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x11},
         {0x00, 0x00, 0x10, 0x20, 0xFF, 0x00, 0x00, 0x11},
         {{0, kBreak}, {5, kBreak}},
         2,
         0},
        // Nine-bit style: the address byte arrives with a parity error among data bytes.
        {"AddressByteAmongData",
         {0xFF, 0x00, 0x30, 0x01, 0x02, 0xFF, 0x00, 0x31, 0x03},
         {0x30, 0x01, 0x02, 0x31, 0x03},
         {{0, kError}, {3, kError}},
         0,
         2},
    };
    return cases;
}

void expectCase(const MarkCase& c, PortInfo& port, RecordingSink& sink, const std::string& how) {
    EXPECT_EQ(sink.bytes(), c.stream) << how;
    EXPECT_EQ(sink.marks(), c.marks) << how;
    EXPECT_EQ(port.breakCount, c.breaks) << how;
    EXPECT_EQ(port.parityErrCount, c.errors) << how;
}

TEST(MarkPositions, EveryCutOfTheInputAndOfTheTakes) {
    for (const MarkCase& c : markCases()) {
        SCOPED_TRACE(c.name);
        for (std::size_t split = 0; split <= c.raw.size(); ++split) {
            for (int piece : {1, 2, 3, 1000}) {
                PortRef port = portKeepingPositions();
                decode(*port, Bytes(c.raw.begin(), c.raw.begin() + static_cast<long>(split)));
                RecordingSink sink;
                // Some bytes are taken before the rest of the input arrives.
                takeAll(*port, sink, piece);
                decode(*port, Bytes(c.raw.begin() + static_cast<long>(split), c.raw.end()));
                takeAll(*port, sink, piece);
                expectCase(
                    c, *port, sink,
                    "split at " + std::to_string(split) + ", takes of " + std::to_string(piece));
            }
        }
    }
}

TEST(MarkPositions, WithoutPositionsTheMarkedBytesAreDroppedAsBefore) {
    for (const MarkCase& c : markCases()) {
        SCOPED_TRACE(c.name);
        PortRef port = std::make_shared<PortInfo>(UniqueFd());
        decode(*port, c.raw);
        RecordingSink sink;
        takeAll(*port, sink, 1000);
        Bytes unmarked;
        for (std::size_t i = 0, m = 0; i < c.stream.size(); ++i) {
            if (m < c.marks.size() && c.marks[m].first == static_cast<int>(i)) {
                ++m;
                continue;
            }
            unmarked.push_back(c.stream[i]);
        }
        EXPECT_EQ(sink.bytes(), unmarked);
        EXPECT_TRUE(sink.marks().empty());
        EXPECT_EQ(port->breakCount, c.breaks);
        EXPECT_EQ(port->parityErrCount, c.errors);
    }
}

TEST(MarkPositions, AMarkWaitsForRoomInAFullRing) {
    PortRef port = portKeepingPositions();
    const Bytes fill(static_cast<std::size_t>(port->ringSize), 0x41);
    decode(*port, fill);
    const Bytes raw = {0xFF, 0x00, 0x00, 0x42};
    // The mark's last byte finds no room: it stays undecoded, pending.
    EXPECT_EQ(decodeIntoRing(*port, raw.data(), raw.size()), 2u);
    RecordingSink sink;
    takeFromRing(*port, sink, 0, port->ringSize - 1);
    sink.next();
    EXPECT_EQ(decodeIntoRing(*port, raw.data() + 2, 2), 2u);
    takeAll(*port, sink, 1000);
    EXPECT_EQ(sink.bytes().size(), fill.size() + 2);
    EXPECT_EQ(sink.marks(), (Marks{{port->ringSize, kBreak}}));
    EXPECT_EQ(port->breakCount, 1);
}

TEST(MarkPositions, ADiscardDropsTheMarksOfTheBytesItDrops) {
    PortRef port = portKeepingPositions();
    decode(*port, {0x41, 0xFF, 0x00, 0x00, 0x42});
    // What line control's discard does to the ring.
    port->ringCount = 0;
    port->ringHead = 0;
    decode(*port, {0x43, 0xFF, 0x00, 0x44});
    RecordingSink sink;
    takeAll(*port, sink, 1000);
    EXPECT_EQ(sink.bytes(), (Bytes{0x43, 0x44}));
    EXPECT_EQ(sink.marks(), (Marks{{1, kError}}));
}

TEST(MarkPositions, BytesInTheRingBeforePositionsWereOnHaveNoMarks) {
    PortRef port = std::make_shared<PortInfo>(UniqueFd());
    decode(*port, {0x41, 0x42, 0xFF, 0x00, 0x00});
    keepMarkPositions(port);
    decode(*port, {0xFF, 0x00, 0x00, 0x43});
    RecordingSink sink;
    takeAll(*port, sink, 1);
    EXPECT_EQ(sink.bytes(), (Bytes{0x41, 0x42, 0x00, 0x43}));
    EXPECT_EQ(sink.marks(), (Marks{{2, kBreak}}));
}

TEST(MarkPositions, APortOfItsOwnAndARecordThatIsGone) {
    PortRef keeping = portKeepingPositions();
    PortRef plain = std::make_shared<PortInfo>(UniqueFd());
    EXPECT_NE(markLogOf(*keeping), nullptr);
    EXPECT_EQ(markLogOf(*plain), nullptr);
    // A record made after one that kept positions is gone keeps none, wherever it lies.
    keeping.reset();
    for (int i = 0; i < 8; ++i) {
        PortRef next = std::make_shared<PortInfo>(UniqueFd());
        EXPECT_EQ(markLogOf(*next), nullptr);
    }
}

TEST(MarkPositions, TheMarkedReceiveTurnsPositionsOnAndTakesWithMarks) {
    PortRef port = std::make_shared<PortInfo>(UniqueFd());
    RecordingSink first;
    const MarkedReceiveOutcome none = receiveMarked(port, first, {16, 0, -1, 0, nullptr});
    EXPECT_EQ(none.receive.count, 0);
    EXPECT_EQ(none.overruns, -1);  // no driver counters on a record without a device
    ASSERT_EQ(port_lock(*port), 0);
    decode(*port, {0x41, 0xFF, 0x00, 0x55, 0x42});
    port_unlock(*port);
    RecordingSink sink;
    const MarkedReceiveOutcome got = receiveMarked(port, sink, {16, 1, 0x42, 0, nullptr});
    EXPECT_EQ(got.receive.count, 3);  // no stop byte in a marked receive
    EXPECT_EQ(sink.bytes(), (Bytes{0x41, 0x55, 0x42}));
    EXPECT_EQ(sink.marks(), (Marks{{1, kError}}));
    EXPECT_EQ(port->parityErrCount, 1);
}

}  // namespace
