// SPDX-License-Identifier: Apache-2.0
// The escape decoder and the ring: every state-table row, sequences split across device reads,
// framing-byte counting, wrap at the ring's end and the stop at a full ring.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "serial/receive/receive.h"

using namespace halcyon;

namespace {

using Bytes = std::vector<std::uint8_t>;

// The port gets an empty descriptor: the decoder works on bytes handed to it and needs no device.
PortRef newPort() {
    return std::make_shared<PortInfo>(UniqueFd());
}

// The unread ring bytes, oldest first.
Bytes ringContents(const PortInfo& port) {
    Bytes out;
    for (int i = 0; i < port.ringCount; ++i) {
        // ringHead is the oldest unread byte, and the modulo carries the walk past the end: with a
        // head of 8191 in a ring of 8192, the second byte is at 0.
        out.push_back(port.ringBuf[(port.ringHead + i) % port.ringSize]);
    }
    return out;
}

// Returns how many raw bytes were consumed, which may be more than were stored, since escapes,
// breaks and dropped bytes store nothing.
std::size_t decode(PortInfo& port, const Bytes& raw) {
    return decodeIntoRing(port, raw.data(), raw.size());
}

// The decoder keeps its state in two flags, not one value. kEscape means an 0xFF was the last
// byte; kMark means that the byte after it was not a second 0xFF.
enum State { kNormal, kEscape, kMark };

// Writes both flags each time, so the combination that stateOf rejects cannot arise here.
void setState(PortInfo& port, State s) {
    port.escPending = s == kEscape ? 1 : 0;
    port.markPending = s == kMark ? 1 : 0;
}

State stateOf(const PortInfo& port) {
    EXPECT_FALSE(port.escPending && port.markPending) << "both flags set";
    return port.escPending ? kEscape : port.markPending ? kMark : kNormal;
}

struct RowCase {
    const char* name;
    State from;
    std::uint8_t raw;
    Bytes stored;
    int breaks;
    int parityErrors;
    State to;
};

class DecoderStateTable : public ::testing::TestWithParam<RowCase> {};

TEST_P(DecoderStateTable, OneRawByte) {
    const RowCase& row = GetParam();
    PortRef port = newPort();
    setState(*port, row.from);
    // Every row consumes its byte, even those that store nothing.
    EXPECT_EQ(decode(*port, {row.raw}), 1u);
    EXPECT_EQ(ringContents(*port), row.stored);
    EXPECT_EQ(port->breakCount, row.breaks);
    EXPECT_EQ(port->parityErrCount, row.parityErrors);
    EXPECT_EQ(stateOf(*port), row.to);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DecoderStateTable,
    ::testing::Values(RowCase{"NormalEscapeByte", kNormal, 0xFF, {}, 0, 0, kEscape},
                      RowCase{"NormalPlainByte", kNormal, 0x41, {0x41}, 0, 0, kNormal},
                      RowCase{"NormalZeroByte", kNormal, 0x00, {0x00}, 0, 0, kNormal},
                      RowCase{"EscapeEscapeByte", kEscape, 0xFF, {0xFF}, 0, 0, kNormal},
                      RowCase{"EscapeZero", kEscape, 0x00, {}, 0, 0, kMark},
                      RowCase{"EscapeOtherByte", kEscape, 0x07, {}, 0, 0, kMark},
                      RowCase{"MarkZeroIsBreak", kMark, 0x00, {}, 1, 0, kNormal},
                      RowCase{"MarkOtherIsParityError", kMark, 0x41, {}, 0, 1, kNormal},
                      RowCase{"MarkEscapeByteIsParityError", kMark, 0xFF, {}, 0, 1, kNormal}),
    [](const auto& row) { return std::string(row.param.name); });

struct SequenceCase {
    const char* name;
    Bytes raw;
    Bytes stored;
    int breaks;
    int parityErrors;
};

// In each sequence the escapes are complete, so the decoder must end in the normal state wherever
// the input was split.
const std::vector<SequenceCase>& sequences() {
    static const std::vector<SequenceCase> cases = {
        {"EscapedDataByte", {0x41, 0xFF, 0xFF, 0x42}, {0x41, 0xFF, 0x42}, 0, 0},
        {"Break", {0xFF, 0x00, 0x00}, {}, 1, 0},
        {"ParityErrorDropsTheByte", {0xFF, 0x00, 0x41}, {}, 0, 1},
        {"AnyByteAfterEscapeStartsAMark", {0xFF, 0x07, 0x41}, {}, 0, 1},
        {"Mixed",
         {0x01, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x02, 0xFF, 0x00, 0x33, 0xFF, 0xFF, 0xFF, 0xFF, 0x03},
         {0x01, 0xFF, 0x02, 0xFF, 0xFF, 0x03},
         1,
         1},
    };
    return cases;
}

TEST(DecoderSequences, DecodeWholeAndSplitAtEveryPoint) {
    for (const SequenceCase& c : sequences()) {
        SCOPED_TRACE(c.name);
        // Whole, then split once at every point, then into single bytes.
        for (std::size_t split = 0; split <= c.raw.size(); ++split) {
            PortRef port = newPort();
            const Bytes head(c.raw.begin(), c.raw.begin() + static_cast<long>(split));
            const Bytes tail(c.raw.begin() + static_cast<long>(split), c.raw.end());
            decode(*port, head);
            decode(*port, tail);
            EXPECT_EQ(ringContents(*port), c.stored) << "split at " << split;
            EXPECT_EQ(port->breakCount, c.breaks);
            EXPECT_EQ(port->parityErrCount, c.parityErrors);
            EXPECT_EQ(stateOf(*port), kNormal);
        }
        PortRef port = newPort();
        for (std::uint8_t b : c.raw) decode(*port, {b});
        EXPECT_EQ(ringContents(*port), c.stored);
    }
}

TEST(DecoderSequences, ProcessEscDecodesTheStartOfReadBuf) {
    PortRef port = newPort();
    const Bytes raw = {0x41, 0xFF, 0xFF, 0x42, 0x99};
    std::copy(raw.begin(), raw.end(), port->readBuf.get());
    // The length of 4 leaves out the 0x99 behind it, which must not reach the ring.
    process_esc(*port, 4);
    EXPECT_EQ(ringContents(*port), (Bytes{0x41, 0xFF, 0x42}));
    // A length of 0 changes nothing, although readBuf still holds the earlier bytes.
    process_esc(*port, 0);
    EXPECT_EQ(port->ringCount, 3);
}

TEST(DecoderSequences, EscapeAtEndOfOneReadPairsWithNextRead) {
    PortRef port = newPort();
    decode(*port, {0x41, 0xFF});
    EXPECT_EQ(stateOf(*port), kEscape);
    decode(*port, {0xFF, 0x42});
    EXPECT_EQ(ringContents(*port), (Bytes{0x41, 0xFF, 0x42}));

    // The same across a mark: the state after 0xFF 0x00 has to outlast the call, or the next 0x00
    // would be stored as data instead of counting as a break.
    decode(*port, {0xFF, 0x00});
    EXPECT_EQ(stateOf(*port), kMark);
    decode(*port, {0x00});
    EXPECT_EQ(port->breakCount, 1);
    EXPECT_EQ(stateOf(*port), kNormal);
}

struct FramingCase {
    const char* name;
    int framingByte;
    Bytes raw;
    int counted;
};

TEST(DecoderFraming, CountsOnlyStoredBytesEqualToTheFramingByte) {
    const std::vector<FramingCase> cases = {
        {"TwoCarriageReturns", 0x0D, {0x0D, 0x0A, 0x0D}, 2},
        {"EscapedEscapeByteCountsOnce", 0xFF, {0xFF, 0xFF}, 1},
        {"DroppedMarkedByteNeverCounts", 0x41, {0xFF, 0x00, 0x41}, 0},
        {"BreakNeverCountsZero", 0x00, {0xFF, 0x00, 0x00}, 0},
        {"ZeroAsPlainDataCounts", 0x00, {0x00, 0x01, 0x00}, 2},
        {"NoFramingByteCountsNothing", -1, {0x0D, 0xFF, 0xFF, 0x00}, 0},
        {"EscapeFramingIgnoresPlainBytes", 0xFF, {0x0D, 0x0A}, 0},
    };
    for (const FramingCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Counting must not depend on where a device read ends, so each case is also split inside
        // its escapes.
        for (std::size_t split = 0; split <= c.raw.size(); ++split) {
            PortRef port = newPort();
            port->framingByte = c.framingByte;
            decode(*port, Bytes(c.raw.begin(), c.raw.begin() + static_cast<long>(split)));
            decode(*port, Bytes(c.raw.begin() + static_cast<long>(split), c.raw.end()));
            EXPECT_EQ(port->framingByteCount, c.counted) << "split at " << split;
        }
    }
}

TEST(DecoderFraming, SetFramingByteKeepsLowEightBitsAndDoesNotRecount) {
    PortRef port = newPort();
    EXPECT_EQ(port->framingByte.load(), -1);
    // The setter masks its argument, so -1 becomes 0xFF, a real framing byte, and not the initial
    // "none". Likewise 0x141 & 0xFF gives 0x41.
    setFramingByte(*port, -1);
    EXPECT_EQ(port->framingByte.load(), 0xFF);
    setFramingByte(*port, 0x141);
    EXPECT_EQ(port->framingByte.load(), 0x41);

    decode(*port, {0x41, 0x42});
    // Only 0x41 counts. The 0x42 is stored uncounted, and choosing it as framing byte afterwards
    // does not make up for that.
    EXPECT_EQ(port->framingByteCount, 1);
    setFramingByte(*port, 0x42);
    EXPECT_EQ(port->framingByteCount, 1) << "neither reset nor recounted";
    decode(*port, {0x42});
    EXPECT_EQ(port->framingByteCount, 2);
}

TEST(DecoderRing, ByteAtLastPositionIsFollowedByPositionZero) {
    PortRef port = newPort();
    // The ring is empty, so the next write goes to the head itself, the last position.
    port->ringHead = 8191;
    decode(*port, {0x41, 0x42, 0xFF, 0xFF, 0x43});
    EXPECT_EQ(port->ringBuf[8191], 0x41);
    EXPECT_EQ(port->ringBuf[0], 0x42);
    EXPECT_EQ(port->ringBuf[1], 0xFF);
    EXPECT_EQ(port->ringBuf[2], 0x43);
    EXPECT_EQ(port->ringCount, 4);
    // Decoding advances only the count; the head moves when bytes are taken out.
    EXPECT_EQ(port->ringHead, 8191);
}

TEST(DecoderRing, WrapsInsideARunOfPlainBytes) {
    PortRef port = newPort();
    port->ringHead = 5000;
    port->ringCount = 3000;  // next write position 8000
    Bytes raw(1000);
    // The values stay below 250, so no 0xFF appears and the input is one run without escapes. 192
    // bytes fit up to position 8191, and the other 808 continue at 0.
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i % 250);
    EXPECT_EQ(decode(*port, raw), raw.size());
    EXPECT_EQ(port->ringCount, 4000);
    for (std::size_t i = 0; i < raw.size(); ++i) {
        ASSERT_EQ(port->ringBuf[(8000 + i) % 8192], raw[i]) << i;
    }
}

TEST(DecoderRing, StopsAtAFullRingAndResumesWithoutLoss) {
    PortRef port = newPort();
    port->ringHead = 100;
    port->ringCount = 8190;  // two bytes free
    const Bytes raw = {0x01, 0xFF, 0xFF, 0x02, 0xFF, 0x00, 0x00, 0x03};
    // 0x01 and the escaped 0xFF fill the ring; 0x02 must wait.
    EXPECT_EQ(decode(*port, raw), 3u);
    EXPECT_EQ(port->ringCount, 8192);
    EXPECT_EQ(stateOf(*port), kNormal);

    // A full ring still takes bytes that store nothing: an escape waits for its partner.
    EXPECT_EQ(decode(*port, {0xFF, 0xFF}), 1u);
    EXPECT_EQ(stateOf(*port), kEscape);

    // Taking bytes out moves the head and lowers the count by the same amount, which leaves the
    // next write position where it was: 8292 before and after, position 100.
    port->ringHead += 4;  // a reader took the four oldest bytes
    port->ringCount -= 4;
    // Completes the pending escape and stores one 0xFF, which brings the count from 8188 to 8189.
    EXPECT_EQ(decode(*port, {0xFF}), 1u);
    // Of these five bytes 0x02 and 0x03 are stored, giving 8191, and the three between them make
    // up the break.
    EXPECT_EQ(decode(*port, Bytes(raw.begin() + 3, raw.end())), 5u);
    EXPECT_EQ(port->ringCount, 8191);
    EXPECT_EQ(port->breakCount, 1);
    const Bytes all = ringContents(*port);
    EXPECT_EQ(Bytes(all.end() - 3, all.end()), (Bytes{0xFF, 0x02, 0x03}));
}

// Ring copy-out used by the read.
class BlockSink final : public ReadSink {
public:
    struct Block {
        Bytes bytes;
        int at;
    };
    // Copies the bytes, so a recorded block stays comparable whatever happens to the ring later.
    void store(const std::uint8_t* bytes, int count, int at) override {
        blocks.push_back({Bytes(bytes, bytes + count), at});
    }
    std::vector<Block> blocks;
};

TEST(DecoderRing, ReadOfFiveFromTenAtHead8190CopiesTwoThenThree) {
    PortRef port = newPort();
    // The ten bytes occupy 8190, 8191 and then 0 to 7, so a read of five has to cross the end of
    // the ring.
    port->ringHead = 8190;
    Bytes raw;
    for (std::uint8_t i = 0; i < 10; ++i) raw.push_back(static_cast<std::uint8_t>(0x30 + i));
    decode(*port, raw);
    BlockSink sink;
    EXPECT_EQ(takeFromRing(*port, sink, 0, 5), 5);
    ASSERT_EQ(sink.blocks.size(), 2u);
    EXPECT_EQ(sink.blocks[0].bytes, (Bytes{0x30, 0x31}));
    EXPECT_EQ(sink.blocks[0].at, 0);
    // The second block starts at offset 2 in the destination, right behind the first two bytes.
    EXPECT_EQ(sink.blocks[1].bytes, (Bytes{0x32, 0x33, 0x34}));
    EXPECT_EQ(sink.blocks[1].at, 2);
    // (8190 + 5) % 8192 = 3, and five of the ten bytes remain.
    EXPECT_EQ(port->ringHead, 3);
    EXPECT_EQ(port->ringCount, 5);
}

}  // namespace
