// SPDX-License-Identifier: Apache-2.0
/**
 * Frames on a serial port: {@link com.corvid.comm.frame.Framing} says how frames are marked
 * (a delimiter of one or more bytes, a fixed length, a length prefix, COBS, SLIP),
 * {@link com.corvid.comm.frame.FrameReader} reads them whole with the port's timeout, interrupt
 * and error rules plus an inter-byte timeout, or hands them to a
 * {@link com.corvid.comm.frame.FrameListener} as they arrive. No frame is held beyond the
 * caller's limit: a longer one is reported as a {@link com.corvid.comm.frame.FrameException}
 * and skipped.
 *
 * <p>Over received bytes that carry the line's marks ({@link com.corvid.comm.frame.MarkedSource}:
 * which bytes stand for a break and which arrived with a parity or framing error), {@link
 * com.corvid.comm.frame.FrameReader#breakFramed} reads frames that a break starts, as DMX-512
 * sends them, and {@link com.corvid.comm.frame.NineBitReader} reads a mark- or space-parity
 * line as nine-bit characters, as multidrop buses use them.
 */
package com.corvid.comm.frame;
