// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.remote;

import java.io.ByteArrayOutputStream;

/**
 * Telnet protocol bytes and the encoder for the sending direction: data with every 0xFF
 * doubled, option requests and sub-negotiations.
 */
public final class Telnet {
    /** Interpret As Command: starts every command; doubled, it stands for the data byte 0xFF. */
    public static final int IAC = 255;
    /** Refuses or stops an option on the receiver's side. */
    public static final int DONT = 254;
    /** Asks the receiver to enable an option on its side. */
    public static final int DO = 253;
    /** Refuses or stops an option on the sender's side. */
    public static final int WONT = 252;
    /** Offers or confirms an option on the sender's side. */
    public static final int WILL = 251;
    /** Begins a sub-negotiation. */
    public static final int SB = 250;
    /** Ends a sub-negotiation. */
    public static final int SE = 240;

    /** Option: 8-bit data without CR/NUL translation. */
    public static final int BINARY = 0;
    /** Option: echo. */
    public static final int ECHO = 1;
    /** Option: no go-ahead signals. */
    public static final int SUPPRESS_GO_AHEAD = 3;
    /** Option: serial port control (COM-PORT-OPTION). */
    public static final int COM_PORT_OPTION = 44;

    private Telnet() {}

    /**
     * Copies {@code length} data bytes from {@code data} into {@code out} at {@code outOffset},
     * doubling every 0xFF.
     *
     * @param data the bytes to send
     * @param offset index of the first byte in {@code data}
     * @param length number of bytes
     * @param out the destination; it needs room for {@code 2 * length} bytes from {@code outOffset}
     * @param outOffset where the escaped bytes begin in {@code out}
     * @return the number of bytes written to {@code out}
     */
    public static int escape(byte[] data, int offset, int length, byte[] out, int outOffset) {
        int o = outOffset;
        int end = offset + length;
        int start = offset;
        for (int i = offset; i < end; i++) {
            if (data[i] == (byte) IAC) {
                int run = i + 1 - start;
                System.arraycopy(data, start, out, o, run);
                o += run;
                out[o++] = (byte) IAC;
                start = i + 1;
            }
        }
        System.arraycopy(data, start, out, o, end - start);
        return o + end - start - outOffset;
    }

    /**
     * The three bytes of an option request.
     *
     * @param verb {@link #WILL}, {@link #WONT}, {@link #DO} or {@link #DONT}
     * @param option the option code, 0 to 255
     * @return IAC, verb, option
     */
    public static byte[] command(int verb, int option) {
        return new byte[] {(byte) IAC, (byte) verb, (byte) option};
    }

    /**
     * A sub-negotiation frame: IAC SB option payload IAC SE, with 0xFF in the payload doubled.
     *
     * @param option the option code, 0 to 255
     * @param payload the bytes between the option code and IAC SE
     * @return the frame
     */
    public static byte[] subnegotiation(int option, byte... payload) {
        ByteArrayOutputStream frame = new ByteArrayOutputStream(payload.length + 8);
        frame.write(IAC);
        frame.write(SB);
        frame.write(option);
        for (byte b : payload) {
            frame.write(b);
            if (b == (byte) IAC) {
                frame.write(IAC);
            }
        }
        frame.write(IAC);
        frame.write(SE);
        return frame.toByteArray();
    }
}
