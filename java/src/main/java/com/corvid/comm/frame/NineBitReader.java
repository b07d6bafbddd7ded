// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.frame;

import com.corvid.comm.SerialPortSettings;
import java.io.IOException;
import java.util.Objects;

/**
 * Nine-bit characters, as multidrop buses use them to tell address bytes from data bytes, read
 * on a line set to mark or space parity: the parity bit is the ninth bit, and a byte whose ninth
 * bit differs from the line's setting arrives marked as a parity error. With {@link
 * SerialPortSettings.Parity#SPACE}, bytes sent with the ninth bit set (addresses) arrive marked;
 * with {@link SerialPortSettings.Parity#MARK}, bytes sent with it clear. A framing error looks
 * the same as a parity error on the line and reads as the other ninth bit as well.
 *
 * <pre>{@code
 * // the port opened with SerialPortSettings.DEFAULT.withParity(Parity.SPACE)
 * NineBitReader bus = new NineBitReader(source, Parity.SPACE);
 * int n = bus.read(values, 0, values.length, 100);
 * boolean address = (values[0] & NineBitReader.NINTH_BIT) != 0;
 * }</pre>
 */
public final class NineBitReader {
    /** The ninth bit of a value read. */
    public static final int NINTH_BIT = 0x100;
    /** The value that stands for a break (no character): above every nine-bit value. */
    public static final int BREAK = 0x200;

    private final MarkedSource source;
    private final int markedBit;
    private byte[] bytes = new byte[0];
    private byte[] marks = new byte[0];

    /**
     * A reader of nine-bit characters from {@code source}, whose line is set to {@code parity}.
     *
     * @param source the received bytes with their marks
     * @param parity the line's parity: {@link SerialPortSettings.Parity#MARK} or {@link SerialPortSettings.Parity#SPACE}
     * @throws IllegalArgumentException another parity, which carries no ninth bit
     */
    public NineBitReader(MarkedSource source, SerialPortSettings.Parity parity) {
        this.source = Objects.requireNonNull(source, "source");
        if (parity == SerialPortSettings.Parity.SPACE) {
            markedBit = NINTH_BIT;
        } else if (parity == SerialPortSettings.Parity.MARK) {
            markedBit = 0;
        } else {
            throw new IllegalArgumentException("nine-bit characters need mark or space parity: " + parity);
        }
    }

    /**
     * Reads up to {@code length} characters: bits 0 to 7 the byte, {@link #NINTH_BIT} its ninth
     * bit; {@link #BREAK} for a break. Waits as the source's read does.
     *
     * @param values where the characters go
     * @param offset the index of the first one stored
     * @param length the most to read
     * @param timeoutMillis the longest wait for the first (0: none; negative: no limit)
     * @return the count, 0 when none came in time, -1 at the end of the stream
     * @throws IOException as the source's read
     */
    public int read(int[] values, int offset, int length, int timeoutMillis) throws IOException {
        Objects.checkFromIndexSize(offset, length, values.length);
        if (bytes.length < length) {
            bytes = new byte[length];
            marks = new byte[length];
        }
        int n = source.read(bytes, marks, 0, length, timeoutMillis);
        for (int i = 0; i < n; i++) {
            int v = bytes[i] & 0xFF;
            byte m = marks[i];
            values[offset + i] = m == MarkedSource.BREAK ? BREAK : m == MarkedSource.ERROR ? v | markedBit : v | (markedBit ^ NINTH_BIT);
        }
        return n;
    }
}
