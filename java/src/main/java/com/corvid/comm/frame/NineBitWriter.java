// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.frame;

import com.corvid.comm.SerialPort;
import com.corvid.comm.SerialPortSettings.Parity;
import java.io.IOException;
import java.util.Objects;

/**
 * Nine-bit characters sent on a line set to mark or space parity, the parity bit being the
 * ninth: a run of values with the ninth bit set goes out with mark parity, a run with it clear
 * with space parity. Between runs the port switches the parity once every byte before has been
 * transmitted ({@link SerialPort#switchParityAfterDrain}), so each change from address to data
 * costs a drain: the transmission of what is queued plus a round trip to the driver (on a USB
 * adapter a millisecond or more). Bytes received meanwhile stay for the reads; {@link
 * NineBitReader} reads such characters.
 *
 * <pre>{@code
 * // the port opened with SerialPortSettings.DEFAULT.withParity(Parity.SPACE)
 * NineBitWriter bus = new NineBitWriter(port);
 * bus.write(new int[] {0xA0 | NineBitWriter.NINTH_BIT, 0x12, 0x34}, 0, 3); // address 0xA0, then data
 * }</pre>
 */
public final class NineBitWriter {
    /** The ninth bit of a value written. */
    public static final int NINTH_BIT = NineBitReader.NINTH_BIT;

    private final SerialPort port;
    /** The line's parity as this writer last set or found it; null before the first write. */
    private Parity parity;
    private byte[] run = new byte[0];

    /**
     * A writer of nine-bit characters to {@code port}, whose line is set to mark or space parity.
     *
     * @param port the port to write to
     */
    public NineBitWriter(SerialPort port) {
        this.port = Objects.requireNonNull(port, "port");
    }

    /**
     * Writes {@code length} values: bits 0 to 7 the byte, {@link #NINTH_BIT} its ninth bit. Leaves
     * the line at the parity of the last value.
     *
     * @param values the characters: bits 0 to 7 the byte, {@link #NINTH_BIT} its ninth bit
     * @param offset the index of the first one written
     * @param length how many to write
     * @throws IllegalArgumentException a value above nine bits
     * @throws com.corvid.comm.UnsupportedPortOperationException the line is not at mark or space
     *     parity, or the port cannot switch its parity (a remote port)
     * @throws IOException the port's write or drain failed, timed out or was interrupted
     */
    public void write(int[] values, int offset, int length) throws IOException {
        Objects.checkFromIndexSize(offset, length, values.length);
        for (int i = offset; i < offset + length; i++) {
            if ((values[i] & ~0x1FF) != 0) {
                throw new IllegalArgumentException("not a nine-bit value: 0x" + Integer.toHexString(values[i]));
            }
        }
        if (run.length < length) {
            run = new byte[length];
        }
        int start = offset;
        while (start < offset + length) {
            boolean ninth = (values[start] & NINTH_BIT) != 0;
            int end = start;
            while (end < offset + length && ((values[end] & NINTH_BIT) != 0) == ninth) {
                run[end - start] = (byte) values[end];
                end++;
            }
            Parity wanted = ninth ? Parity.MARK : Parity.SPACE;
            if (parity == null) {
                parity = port.getSettings().parity();
            }
            if (parity != wanted) {
                port.switchParityAfterDrain(wanted);
                parity = wanted;
            }
            port.write(run, 0, end - start);
            start = end;
        }
    }
}
