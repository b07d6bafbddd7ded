// SPDX-License-Identifier: Apache-2.0
#include "serial/receive/decoder.h"

#include <algorithm>
#include <cstring>

#include "serial/receive/marks.h"

namespace halcyon {
namespace {

constexpr std::uint8_t kEscape = 0xFF;

std::size_t countByte(const std::uint8_t* p, std::size_t n, std::uint8_t value) {
    std::size_t found = 0;
    const std::uint8_t* end = p + n;
    while (p < end) {
        const void* hit = std::memchr(p, value, static_cast<std::size_t>(end - p));
        if (hit == nullptr) break;
        ++found;
        p = static_cast<const std::uint8_t*>(hit) + 1;
    }
    return found;
}

// Copies a run of plain bytes into the ring at w, wrapping at the end: at most two blocks.
void copyIntoRing(std::uint8_t* ring, int size, int& w, const std::uint8_t* src, int n) {
    const int first = std::min(n, size - w);
    std::memcpy(ring + w, src, static_cast<std::size_t>(first));
    if (first < n) std::memcpy(ring, src + first, static_cast<std::size_t>(n - first));
    w += n;
    if (w >= size) w -= size;
}

// Fast receive: the input holds no marks, so it goes into the ring as it came, as much as
// the ring takes.
std::size_t copyUnmarked(PortInfo& port, const std::uint8_t* raw, std::size_t n, MarkLog* log) {
    const int size = port.ringSize;
    const int room = size - port.ringCount;
    const int len = static_cast<int>(std::min(n, static_cast<std::size_t>(room)));
    if (len == 0) return 0;
    if (log != nullptr) log->produced(len);
    int w = port.ringHead + port.ringCount;
    if (w >= size) w -= size;
    copyIntoRing(port.ringBuf.get(), size, w, raw, len);
    port.ringCount += len;
    const int framing = port.framingByte.load(std::memory_order_relaxed);
    if (framing >= 0) {
        port.framingByteCount += static_cast<int>(
            countByte(raw, static_cast<std::size_t>(len), static_cast<std::uint8_t>(framing)));
    }
    noteReceiveEvent(port);
    return static_cast<std::size_t>(len);
}

}  // namespace

std::size_t decodeIntoRing(PortInfo& port, const std::uint8_t* raw, std::size_t n) {
    // With positions kept, a marked byte stays in the ring and the log notes where.
    MarkLog* const log = markLogOf(port);
    if (log != nullptr) log->syncWithRing(port.ringCount);
    if (!port.errorMarks) return copyUnmarked(port, raw, n, log);
    std::uint8_t* ring = port.ringBuf.get();
    const int size = port.ringSize;
    const int framing = port.framingByte.load(std::memory_order_relaxed);
    int count = port.ringCount;
    int w = port.ringHead + count;
    if (w >= size) w -= size;
    bool escape = port.escPending != 0;
    bool mark = port.markPending != 0;
    int breaks = port.breakCount;
    int parity = port.parityErrCount;
    int framingSeen = 0;

    std::size_t i = 0;
    while (i < n) {
        if (mark) {
            // The byte after 0xFF 0x00: 0x00 means a break, anything else is the byte that
            // arrived with a parity or framing error. Either way it is counted; it is dropped,
            // or, with positions kept, stored and its position noted.
            if (log != nullptr) {
                if (count == size) break;  // ring full: the mark waits for room
                log->add(log->producedCount() + static_cast<std::uint64_t>(count - port.ringCount),
                         raw[i] == 0x00 ? MarkKind::Break : MarkKind::Error);
                ring[w] = raw[i];
                if (++w == size) w = 0;
                ++count;
                if (framing == raw[i]) ++framingSeen;
            }
            mark = false;
            if (raw[i] == 0x00) {
                ++breaks;
            } else {
                ++parity;
            }
            ++i;
        } else if (escape) {
            if (raw[i] == kEscape) {
                if (count == size) break;
                ring[w] = kEscape;
                if (++w == size) w = 0;
                ++count;
                if (framing == kEscape) ++framingSeen;
            } else {
                mark = true;  // any byte but 0xFF starts a mark
            }
            escape = false;
            ++i;
        } else {
            // Common path: a run of plain bytes up to the next 0xFF goes in as one block.
            const std::uint8_t* run = raw + i;
            const auto* hit = static_cast<const std::uint8_t*>(std::memchr(run, kEscape, n - i));
            std::size_t len = hit != nullptr ? static_cast<std::size_t>(hit - run) : n - i;
            len = std::min(len, static_cast<std::size_t>(size - count));
            if (len > 0) {
                const int chunk = static_cast<int>(len);
                copyIntoRing(ring, size, w, run, chunk);
                count += chunk;
                if (framing >= 0 && framing != kEscape) {
                    framingSeen +=
                        static_cast<int>(countByte(run, len, static_cast<std::uint8_t>(framing)));
                }
                i += len;
            } else if (run == hit) {
                escape = true;
                ++i;
            } else {
                break;  // ring full
            }
        }
    }

    if (count != port.ringCount || breaks != port.breakCount || parity != port.parityErrCount) {
        noteReceiveEvent(port);
    }
    if (log != nullptr) log->produced(count - port.ringCount);
    port.ringCount = count;
    port.breakCount = breaks;
    port.parityErrCount = parity;
    port.escPending = escape ? 1 : 0;
    port.markPending = mark ? 1 : 0;
    port.framingByteCount += framingSeen;
    return i;
}

void process_esc(PortInfo& port, int n) {
    if (n <= 0) return;
    decodeIntoRing(port, port.readBuf.get(), static_cast<std::size_t>(n));
}

bool decodePending(PortInfo& port) {
    const unsigned events = port.receiveEvents;  // decodeIntoRing counts a change as an event
    const std::size_t used = decodeIntoRing(port, port.readBuf.get() + port.rawStart,
                                            static_cast<std::size_t>(port.rawEnd - port.rawStart));
    port.rawStart += static_cast<int>(used);
    if (port.rawStart == port.rawEnd) port.rawStart = port.rawEnd = 0;
    return port.receiveEvents != events;
}

}  // namespace halcyon
