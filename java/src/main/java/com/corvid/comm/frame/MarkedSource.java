// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.frame;

import java.io.IOException;

/**
 * Received bytes together with the line's marks among them: which bytes stand for a break and
 * which arrived with a parity or framing error, at their place in the stream (the port's
 * default marking mode tells them; the native backend's marked receive keeps them). A read
 * waits as a port's read with a timeout does: for the first byte, up to {@code timeoutMillis}
 * (0 takes what is there, negative waits without limit), ended by an interrupt with {@link
 * java.io.InterruptedIOException} and by a close with {@link IOException}.
 */
@FunctionalInterface
public interface MarkedSource {
    /** The mark of a byte that arrived as it was sent. */
    byte NONE = 0;
    /** The mark of a break, which stands in the stream as the byte 0x00. */
    byte BREAK = 1;
    /**
     * The mark of a byte received with a parity or framing error (the line cannot tell which),
     * which stands in the stream as received.
     */
    byte ERROR = 2;

    /**
     * Reads up to {@code length} bytes into {@code buffer} and the mark of each into {@code
     * marks} at the same index.
     *
     * @param buffer where the bytes go
     * @param marks where their marks go: {@link #NONE}, {@link #BREAK} or {@link #ERROR}
     * @param offset the index of the first byte and mark stored
     * @param length the most bytes to read
     * @param timeoutMillis the longest wait for the first byte
     * @return the count, 0 when nothing came in time, -1 at the end of the stream
     * @throws IOException the port is closed or failed; {@link java.io.InterruptedIOException}
     *     on an interrupt
     */
    int read(byte[] buffer, byte[] marks, int offset, int length, int timeoutMillis) throws IOException;
}
