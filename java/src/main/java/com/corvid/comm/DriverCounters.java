// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

/**
 * A serial driver's own error counters for a port, as it counted them since it set the port up
 * (at boot for a UART, at plug-in for a USB adapter), so two readings give what happened between
 * them. The overruns are here and nowhere else: a byte lost to an overrun has no place in the
 * stream that a marked read could show, and the port's break and error counts and events, which
 * count what it received, go on as before.
 *
 * @param breaks breaks received
 * @param parityErrors bytes received with a parity error
 * @param framingErrors bytes received with a framing error (parity and framing errors look
 *     alike in the received stream; the driver tells them apart here)
 * @param overruns bytes lost because the UART's receive buffer overran before the driver took them
 * @param bufferOverruns bytes lost because the driver's buffer was full
 */
public record DriverCounters(long breaks, long parityErrors, long framingErrors, long overruns, long bufferOverruns) {
}
