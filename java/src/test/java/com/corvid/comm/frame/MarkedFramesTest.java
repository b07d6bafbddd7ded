// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.frame;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;

import com.corvid.comm.SerialPortSettings.Parity;
import java.io.EOFException;
import java.io.IOException;
import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.Deque;
import java.util.HexFormat;
import java.util.List;
import org.junit.jupiter.api.Test;

/**
 * Break-framed frames and nine-bit characters over a scripted marked source, which serves the
 * bytes and marks that a port's marked receive returns (the decoder's tests cover how the
 * device's marks become those): chunks cut anywhere, breaks among them, pauses in between.
 */
class MarkedFramesTest {
    private static final HexFormat HEX = HexFormat.of();

    /** Serves its steps in order: a chunk (bytes and marks, in reads as long as asked) or a pause. */
    private static final class Script implements MarkedSource {
        private final Deque<Object> steps = new ArrayDeque<>();

        /** Bytes in hex; "!" before a byte marks it as a break (its byte 00), "?" as an error. */
        Script chunk(String text) {
            List<Byte> bytes = new ArrayList<>();
            List<Byte> marks = new ArrayList<>();
            for (String token : text.trim().split("\\s+")) {
                byte mark = token.startsWith("!") ? BREAK : token.startsWith("?") ? ERROR : NONE;
                bytes.add((byte) Integer.parseInt(mark == NONE ? token : token.substring(1), 16));
                marks.add(mark);
            }
            byte[][] chunk = new byte[2][bytes.size()];
            for (int i = 0; i < bytes.size(); i++) {
                chunk[0][i] = bytes.get(i);
                chunk[1][i] = marks.get(i);
            }
            steps.add(chunk);
            return this;
        }

        Script pause(int millis) {
            steps.add(millis);
            return this;
        }

        @Override
        public int read(byte[] buffer, byte[] marks, int offset, int length, int timeoutMillis) throws IOException {
            Object step = steps.peek();
            if (step == null) {
                return -1;
            }
            if (step instanceof Integer pause) {
                try {
                    Thread.sleep(timeoutMillis < 0 ? pause : Math.min(pause, timeoutMillis));
                } catch (InterruptedException e) {
                    throw new java.io.InterruptedIOException();
                }
                steps.poll();
                return 0;
            }
            byte[][] chunk = (byte[][]) step;
            int n = Math.min(length, chunk[0].length);
            System.arraycopy(chunk[0], 0, buffer, offset, n);
            System.arraycopy(chunk[1], 0, marks, offset, n);
            steps.poll();
            if (n < chunk[0].length) {
                byte[][] rest = {java.util.Arrays.copyOfRange(chunk[0], n, chunk[0].length),
                    java.util.Arrays.copyOfRange(chunk[1], n, chunk[1].length)};
                steps.push(rest);
            }
            return n;
        }
    }

    /** Every outcome until the end: frames in hex, failures by kind, "EOF". */
    private static String outcomes(FrameReader reader) throws IOException {
        List<String> out = new ArrayList<>();
        for (;;) {
            try {
                byte[] frame = reader.read(2000);
                out.add(frame == null ? "none" : HEX.formatHex(frame));
            } catch (FrameException e) {
                out.add(e.kind().name());
            } catch (EOFException e) {
                out.add("EOF");
                return String.join(" ", out);
            }
        }
    }

    private record Case(String name, Script script, int gapMillis, String expected) {}

    @Test
    void breakFramedFrames() throws IOException {
        Case[] cases = {
            new Case("frames between breaks, start code first",
                    new Script().chunk("!00 00 01 02 03 !00 00 04 05 !00"), -1, "00010203 000405 EOF"),
            new Case("bytes before the first break are skipped",
                    new Script().chunk("07 08 !00 00 09 !00"), -1, "0009 EOF"),
            new Case("a break at the end of one read, the frame in the next",
                    new Script().chunk("!00").chunk("cc 01").chunk("02 !00"), -1, "cc0102 EOF"),
            new Case("breaks back to back make an empty frame",
                    new Script().chunk("!00 !00 00 01 !00"), -1, " 0001 EOF"),
            new Case("a byte in error drops its frame, not the next",
                    new Script().chunk("!00 00 ?41 42 !00 00 43 !00"), -1, "MALFORMED 0043 EOF"),
            new Case("a frame over the limit is skipped to the next break",
                    new Script().chunk("!00 00 01 02 03 04 05 06 07 08 !00 00 01 !00"), -1, "TOO_LONG 0001 EOF"),
            new Case("the line going quiet ends the last frame",
                    new Script().chunk("!00 00 01 02").pause(300).chunk("!00 00 03").pause(300), 50,
                    "000102 0003 EOF"),
            new Case("without a pause limit the device's end cuts the frame",
                    new Script().chunk("!00 00 01 02"), -1, "TRUNCATED EOF"),
        };
        List<String> failures = new ArrayList<>();
        for (Case c : cases) {
            FrameReader reader = FrameReader.breakFramed(c.script, 8, "script");
            reader.setInterByteTimeout(c.gapMillis);
            String got = outcomes(reader);
            if (!got.equals(c.expected)) {
                failures.add(c.name + ": got " + got + ", want " + c.expected);
            }
        }
        assertEquals(List.of(), failures);
    }

    @Test
    void nineBitCharacters() throws IOException {
        int[] values = new int[8];
        // Space parity: the bytes sent with the ninth bit set arrive in error.
        NineBitReader space = new NineBitReader(new Script().chunk("?30 01 02 ?31 !00 03"), Parity.SPACE);
        assertEquals(6, space.read(values, 1, 7, 0));
        assertArrayEquals(new int[] {0, 0x130, 0x01, 0x02, 0x131, NineBitReader.BREAK, 0x03, 0}, values);
        // Mark parity: the bytes sent with it clear do.
        NineBitReader mark = new NineBitReader(new Script().chunk("30 ?01 ?02"), Parity.MARK);
        assertEquals(3, mark.read(values, 0, 8, 0));
        assertArrayEquals(new int[] {0x130, 0x01, 0x02}, java.util.Arrays.copyOf(values, 3));
        assertEquals(-1, mark.read(values, 0, 8, 0));
        assertThrows(IllegalArgumentException.class, () -> new NineBitReader(new Script(), Parity.EVEN));
    }
}
