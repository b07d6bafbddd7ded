// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.frame;

import static org.junit.jupiter.api.Assertions.assertEquals;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.nio.ByteOrder;
import java.util.ArrayList;
import java.util.HexFormat;
import java.util.List;
import java.util.Random;
import org.junit.jupiter.api.Test;

/**
 * The decoders without a port: every framing decodes a stream of random frames the same however
 * the stream is cut into pieces (byte by byte, at random, whole), frames over the limit are
 * reported once and the stream goes on, and malformed input is reported where it is found.
 */
class DecoderTest {
    private static final HexFormat HEX = HexFormat.of();

    private static final Framing SLIP = Framing.slip();
    private static final Framing[] FRAMINGS = {
        Framing.delimiter((byte) '\r', (byte) '\n'),
        // A delimiter that overlaps itself: a near match must give back the bytes it held.
        Framing.delimiter((byte) 'a', (byte) 'a', (byte) 'b'),
        Framing.fixedLength(5),
        Framing.lengthPrefix(0, 1, ByteOrder.BIG_ENDIAN, false),
        Framing.lengthPrefix(2, 2, ByteOrder.LITTLE_ENDIAN, true),
        Framing.lengthPrefix(1, 4, ByteOrder.BIG_ENDIAN, false),
        Framing.cobs(),
        SLIP,
    };

    /** The outcomes of decoding {@code stream} in pieces of the given sizes (cycled): frames in hex, failures by kind. */
    private static List<String> decode(Framing framing, int limit, byte[] stream, int[] pieces) {
        Decoder d = framing.newDecoder(limit);
        List<String> out = new ArrayList<>();
        int at = 0;
        for (int k = 0; at < stream.length; k++) {
            int end = Math.min(stream.length, at + pieces[k % pieces.length]);
            while (at < end) {
                at += d.feed(stream, at, end - at);
                if (d.status == Decoder.FRAME) {
                    out.add(HEX.formatHex(d.takeFrame()));
                } else if (d.status == Decoder.FAILED) {
                    out.add(d.takeError().kind().name());
                }
            }
        }
        return out;
    }

    /** Random payloads rich in the bytes each framing treats specially, as the framing returns them. */
    private static byte[] payload(Random random, Framing framing, int length) {
        byte[] special = {0, (byte) 0xC0, (byte) 0xDB, (byte) 0xDC, '\r', '\n', 'a', 'b', (byte) 0xFF};
        String name = framing.toString();
        byte[] p = new byte[name.startsWith("fixed") ? 5 : name.startsWith("length prefix 1 ") ? length % 250 : length];
        for (int i = 0; i < p.length; i++) {
            p[i] = random.nextBoolean() ? special[random.nextInt(special.length)] : (byte) random.nextInt(256);
        }
        if (framing.toString().startsWith("delimiter")) {
            // A delimiter framing's payload holds no delimiter: each one is broken at its last byte.
            boolean crlf = framing.toString().equals("delimiter 0d 0a");
            for (int i = 0; i < p.length; i++) {
                if (crlf ? i >= 1 && p[i - 1] == '\r' && p[i] == '\n'
                        : i >= 2 && p[i - 2] == 'a' && p[i - 1] == 'a' && p[i] == 'b') {
                    p[i] = 'z';
                }
            }
        }
        return p;
    }

    @Test
    void piecesDoNotChangeTheFrames() {
        Random random = new Random(25);
        for (Framing framing : FRAMINGS) {
            ByteArrayOutputStream stream = new ByteArrayOutputStream();
            List<String> expected = new ArrayList<>();
            for (int i = 0; i < 300; i++) {
                byte[] p = payload(random, framing, random.nextInt(600));
                byte[] frame = framing.encode(p);
                stream.writeBytes(frame);
                // A length prefix returns the header too; the others the payload. SLIP has no empty frames.
                if (p.length > 0 || framing != SLIP) {
                    expected.add(HEX.formatHex(framing.toString().startsWith("length") ? frame : p));
                }
            }
            byte[] all = stream.toByteArray();
            int[][] cuts = {{1}, {2, 3, 5}, {all.length}, random.ints(50, 1, 700).toArray()};
            for (int[] pieces : cuts) {
                assertSame(expected, decode(framing, 1 << 20, all, pieces), framing + " in pieces " + pieces.length);
            }
        }
    }

    @Test
    void framesOverTheLimitAreReportedOnceAndSkipped() {
        Random random = new Random(22);
        for (Framing framing : FRAMINGS) {
            if (framing.toString().startsWith("fixed")) {
                continue;
            }
            ByteArrayOutputStream stream = new ByteArrayOutputStream();
            List<String> expected = new ArrayList<>();
            int limit = 40;
            for (int i = 0; i < 200; i++) {
                byte[] p = payload(random, framing, random.nextInt(80));
                byte[] frame = framing.encode(p);
                byte[] returned = framing.toString().startsWith("length") ? frame : p;
                stream.writeBytes(frame);
                if (p.length > 0 || framing != SLIP) {
                    expected.add(returned.length > limit ? "TOO_LONG" : HEX.formatHex(returned));
                }
            }
            byte[] all = stream.toByteArray();
            for (int[] pieces : new int[][] {{1}, {7, 1, 13}, {all.length}}) {
                assertSame(expected, decode(framing, limit, all, pieces), framing + " in pieces " + pieces.length);
            }
        }
    }

    /** The outcomes equal, or the first place where they differ. */
    private static void assertSame(List<String> expected, List<String> got, String what) {
        int i = 0;
        while (i < Math.min(expected.size(), got.size()) && expected.get(i).equals(got.get(i))) {
            i++;
        }
        if (i < expected.size() || i < got.size()) {
            throw new AssertionError(what + ": outcome " + i + " of " + expected.size() + " is "
                    + (i < got.size() ? got.get(i) : "missing") + ", want " + (i < expected.size() ? expected.get(i) : "none"));
        }
    }

    private record Bad(String name, Framing framing, String stream, String expected) {}

    @Test
    void malformedInputIsReportedWhereItIsFound() {
        Framing lp = Framing.lengthPrefix(1, 1, ByteOrder.BIG_ENDIAN, true);
        Bad[] cases = {
            new Bad("COBS block past its end", Framing.cobs(), "05616200" + "024100", "MALFORMED 41"),
            new Bad("COBS empty frame and bare delimiters", Framing.cobs(), "00000100", "<empty>"),
            new Bad("COBS 254 data bytes, then the end", Framing.cobs(), "ff" + "11".repeat(254) + "0100",
                    "11".repeat(254)),
            new Bad("SLIP escape before a plain byte", Framing.slip(), "61db62c0" + "63c0", "MALFORMED 63"),
            new Bad("SLIP escape at the end", Framing.slip(), "61dbc0" + "64c0", "MALFORMED 64"),
            new Bad("SLIP ENDs with nothing between", Framing.slip(), "c0c0c065c0", "65"),
            new Bad("length counting itself, shorter than the header", lp, "0701" + "070341", "MALFORMED 070341"),
            new Bad("delimiter right after a near match", Framing.delimiter((byte) 'a', (byte) 'a', (byte) 'b'),
                    "61616162" + "616162", "61 <empty>"),
        };
        List<String> failures = new ArrayList<>();
        for (Bad c : cases) {
            List<String> got = new ArrayList<>();
            for (String s : decode(c.framing, 1 << 16, HEX.parseHex(c.stream), new int[] {1})) {
                got.add(s.isEmpty() ? "<empty>" : s);
            }
            if (!String.join(" ", got).equals(c.expected)) {
                failures.add(c.name + ": got " + got + ", want " + c.expected);
            }
        }
        assertEquals(List.of(), failures);
    }

    /**
     * A frame already reported as too long is not reported again when a pause or the end of
     * the stream cuts it: the pause starts the next frame, the end is the end.
     */
    @Test
    void aSkippedFrameIsReportedOnce() throws IOException {
        Object[][] scripts = {
            {"0102030405", 300, "aa0d0a"},
            {"0102030405"},
            {"0102"},
        };
        String[] expected = {"TOO_LONG aa EOF", "TOO_LONG EOF", "TRUNCATED EOF"};
        for (int k = 0; k < scripts.length; k++) {
            java.util.ArrayDeque<Object> steps = new java.util.ArrayDeque<>(List.of(scripts[k]));
            FrameReader.Source source = (buffer, offset, length, timeoutMillis) -> {
                Object step = steps.poll();
                if (step == null) {
                    return -1;
                }
                if (step instanceof Integer pause) {
                    try {
                        Thread.sleep(pause);
                    } catch (InterruptedException e) {
                        throw new java.io.InterruptedIOException();
                    }
                    return 0;
                }
                byte[] b = HEX.parseHex((String) step);
                System.arraycopy(b, 0, buffer, offset, b.length);
                return b.length;
            };
            FrameReader reader = new FrameReader(source, Framing.delimiter((byte) '\r', (byte) '\n'), 4, "script");
            reader.setInterByteTimeout(50);
            List<String> got = new ArrayList<>();
            for (;;) {
                try {
                    byte[] f = reader.read(2000);
                    got.add(f == null ? "none" : HEX.formatHex(f));
                } catch (FrameException e) {
                    got.add(e.kind().name());
                } catch (java.io.EOFException e) {
                    got.add("EOF");
                    break;
                }
            }
            assertEquals(expected[k], String.join(" ", got), "script " + k);
        }
    }
}
