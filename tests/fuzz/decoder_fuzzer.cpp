// SPDX-License-Identifier: Apache-2.0
// Fuzzes the escape decoder and the ring against a plain byte-at-a-time model. The input picks
// the framing byte, the ring's starting position, how the raw stream is split into device reads
// and how much readers take out in between, so escapes, marks, wraps and full-ring stops fall
// at every kind of boundary.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "append_sink.h"
#include "serial/receive/receive.h"

using namespace halcyon;
using halcyon::testing::AppendSink;

namespace {

using Bytes = std::vector<std::uint8_t>;

// The decoder's table, one raw byte at a time.
struct ReferenceDecoder {
    enum { kNormal, kEscape, kMark } state = kNormal;
    Bytes out;
    int breaks = 0;
    int parityErrors = 0;

    void feed(std::uint8_t b) {
        switch (state) {
            case kMark:
                ++(b == 0x00 ? breaks : parityErrors);
                state = kNormal;
                break;
            case kEscape:
                if (b == 0xFF) {
                    out.push_back(0xFF);
                    state = kNormal;
                } else {
                    state = kMark;
                }
                break;
            case kNormal:
                if (b == 0xFF) {
                    state = kEscape;
                } else {
                    out.push_back(b);
                }
                break;
        }
    }
};

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    PortInfo port{UniqueFd()};
    const int framing = input.ConsumeBool() ? -1 : input.ConsumeIntegral<std::uint8_t>();
    port.framingByte = framing;
    port.ringHead = input.ConsumeIntegralInRange(0, port.ringSize - 1);

    ReferenceDecoder model;
    Bytes pending;  // raw bytes read but not yet decoded, as the receive loop keeps them
    Bytes got;
    AppendSink sink(got);

    auto decodePending = [&] {
        const int before = port.ringCount;
        const std::size_t used = decodeIntoRing(port, pending.data(), pending.size());
        check(used <= pending.size());
        check(port.ringCount >= before && port.ringCount <= port.ringSize);
        check(port.ringCount - before <= static_cast<int>(used));
        // Stopping early is allowed only at a full ring.
        check(used == pending.size() || port.ringCount == port.ringSize);
        check(!(port.escPending && port.markPending));
        pending.erase(pending.begin(), pending.begin() + static_cast<long>(used));
    };

    while (input.remaining_bytes() > 0) {
        if (input.ConsumeBool()) {
            const Bytes read = input.ConsumeBytes<std::uint8_t>(
                input.ConsumeIntegralInRange<std::size_t>(0, 9000));
            for (std::uint8_t b : read) model.feed(b);
            pending.insert(pending.end(), read.begin(), read.end());
            decodePending();
        } else {
            const int take = input.ConsumeIntegralInRange(0, port.ringSize);
            const int before = port.ringCount;
            const int took = takeFromRing(port, sink, 0, take);
            check(took == std::min(take, before) && port.ringCount == before - took);
        }
    }
    // Drain everything that is left, as readers and the loop would.
    while (!pending.empty() || port.ringCount > 0) {
        takeFromRing(port, sink, 0, port.ringSize);
        decodePending();
    }

    check(got == model.out);
    check(port.breakCount == model.breaks);
    check(port.parityErrCount == model.parityErrors);
    int framingStored = 0;
    if (framing >= 0) {
        for (std::uint8_t b : model.out) framingStored += b == framing ? 1 : 0;
    }
    check(port.framingByteCount == framingStored);
    return 0;
}
