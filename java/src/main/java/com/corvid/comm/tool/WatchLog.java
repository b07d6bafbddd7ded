// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.tool;

import java.nio.charset.StandardCharsets;
import java.time.Instant;
import java.time.temporal.ChronoUnit;

/**
 * The text form a watcher of {@code halcyon serve} reads: one line per 16 bytes, the direction
 * first ({@code <} from the device, {@code >} to it, from the owner), then the bytes in hex and
 * as text (a dot for a byte that is not printable ASCII):
 *
 * <pre>
 * &lt; 48 65 6c 6c 6f 0d 0a  |Hello..|
 * &gt; 41 54 0d  |AT.|
 * # 2027-01-03T08:00:00Z owner 127.0.0.1:40412 connected
 * </pre>
 *
 * Lines starting with {@code #} are notices, with the time. Lines end with CR LF, for telnet.
 */
final class WatchLog {
    static final int PER_LINE = 16;
    private static final byte[] HEX = "0123456789abcdef".getBytes(StandardCharsets.US_ASCII);

    private WatchLog() {
    }

    /** The lines for {@code length} bytes one way. */
    static byte[] lines(char direction, byte[] data, int length) {
        int lineCount = (length + PER_LINE - 1) / PER_LINE;
        byte[] out = new byte[length * 4 + lineCount * 8];
        int o = 0;
        for (int start = 0; start < length; start += PER_LINE) {
            int end = Math.min(length, start + PER_LINE);
            out[o++] = (byte) direction;
            for (int i = start; i < end; i++) {
                int b = data[i] & 0xFF;
                out[o++] = ' ';
                out[o++] = HEX[b >>> 4];
                out[o++] = HEX[b & 0xF];
            }
            out[o++] = ' ';
            out[o++] = ' ';
            out[o++] = '|';
            for (int i = start; i < end; i++) {
                int b = data[i] & 0xFF;
                out[o++] = (byte) (b >= 0x20 && b < 0x7F ? b : '.');
            }
            out[o++] = '|';
            out[o++] = '\r';
            out[o++] = '\n';
        }
        return java.util.Arrays.copyOf(out, o);
    }

    /** A notice line, with the time to the second. */
    static byte[] notice(String text) {
        return ("# " + Instant.now().truncatedTo(ChronoUnit.SECONDS) + " " + text + "\r\n")
                .getBytes(StandardCharsets.UTF_8);
    }
}
