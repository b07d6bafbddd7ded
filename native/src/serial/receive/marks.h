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

#include "serial/port_info.h"
#include "serial/receive/mark_log.h"

namespace halcyon {

// The port's mark log, or null while positions are off. Call with the port's lock.
inline MarkLog* markLogOf(const PortInfo& port) {
    return port.markLog.get();
}

// Turns positions on for `port` (once; later calls return the same log). Call with the lock.
MarkLog& keepMarkPositions(const PortRef& port);

}  // namespace halcyon
