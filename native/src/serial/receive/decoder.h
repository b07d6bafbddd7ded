// SPDX-License-Identifier: Apache-2.0
// The escape decoder of the receive path. The device delivers parity-marked input: 0xFF 0xFF is
// the data byte 0xFF, 0xFF 0x00 0x00 a break, 0xFF 0x00 X (X not 0) a byte received with a
// parity or framing error, which is counted and dropped (kept at its place, its position noted,
// once the port keeps error positions: marks.h); every other byte is data.
#pragma once

#include <cstddef>
#include <cstdint>

#include "serial/port_info.h"

namespace halcyon {

// Decodes up to n raw bytes into the port's ring and counters, continuing the decoder state
// kept in the record, so a sequence split between calls decodes as if unsplit. In fast receive
// (PortInfo::errorMarks false) the bytes are data as they stand and go in unchanged. Stops early
// only when the ring is full; returns the number of raw bytes consumed. A change of the ring or
// a counter is a receive event (PortInfo::receiveEvents). Call with the lock.
std::size_t decodeIntoRing(PortInfo& port, const std::uint8_t* raw, std::size_t n);

// Decodes the first n bytes of readBuf (used by the tests only; the receive path calls
// decodePending); the caller guarantees 0 < n <= the ring's free space,
// so every byte is consumed. Call with the lock.
void process_esc(PortInfo& port, int n);

// Decodes as much of the undecoded raw bytes readBuf[rawStart, rawEnd) as the ring takes; true
// when the ring or an error counter changed (a receive event), so waiters are to be woken. Call
// with the lock.
bool decodePending(PortInfo& port);

}  // namespace halcyon
