// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.remote;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayOutputStream;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Random;
import org.junit.jupiter.api.Test;

/**
 * The telnet decoder against a byte-at-a-time model, on random streams cut into random pieces;
 * the encoder and decoder round trip; bounded memory on endless sub-negotiations.
 */
class TelnetDecoderTest {
    private static final long SEED = Long.getLong("halcyon.test.seed", System.nanoTime());

    /**
     * Everything a decoder reports: the data bytes in order, then the commands in order (a
     * decoder hands data back per piece, so only the order within each kind is defined).
     */
    static final class Recorder implements TelnetDecoder.Handler {
        final List<String> events = new ArrayList<>();

        @Override
        public void command(int verb, int option) {
            events.add("cmd " + verb + " " + option);
        }

        @Override
        public void subnegotiation(int option, byte[] payload, int length, boolean truncated) {
            assertTrue(length <= TelnetDecoder.MAX_SUBNEGOTIATION);
            events.add("sb " + option + " " + Arrays.toString(Arrays.copyOf(payload, length)) + " " + truncated);
        }

        void data(byte[] buffer, int offset, int count) {
            for (int i = 0; i < count; i++) {
                events.add("d " + (buffer[offset + i] & 0xFF));
            }
        }
    }

    /** The reference: the telnet receive rules written out one byte at a time, no shortcuts. */
    static List<String> model(byte[] stream) {
        List<String> events = new ArrayList<>();
        String state = "data";
        int verb = 0;
        int option = 0;
        List<Integer> payload = new ArrayList<>();
        boolean cut = false;
        for (byte raw : stream) {
            int b = raw & 0xFF;
            switch (state) {
                case "data":
                    if (b == 255) {
                        state = "iac";
                    } else {
                        events.add("d " + b);
                    }
                    break;
                case "iac":
                case "sbiac-command":
                    if (b == 255 && state.equals("iac")) {
                        events.add("d 255");
                        state = "data";
                    } else if (b >= 251 && b <= 254) {
                        verb = b;
                        state = "verb";
                    } else if (b == 250) {
                        state = "sboption";
                    } else {
                        state = "data";
                    }
                    break;
                case "verb":
                    events.add("cmd " + verb + " " + b);
                    state = "data";
                    break;
                case "sboption":
                    option = b;
                    payload.clear();
                    cut = false;
                    state = "sb";
                    break;
                case "sb":
                    if (b == 255) {
                        state = "sbiac";
                    } else if (payload.size() < TelnetDecoder.MAX_SUBNEGOTIATION) {
                        payload.add(b);
                    } else {
                        cut = true;
                    }
                    break;
                case "sbiac":
                    if (b == 255) {
                        if (payload.size() < TelnetDecoder.MAX_SUBNEGOTIATION) {
                            payload.add(b);
                        } else {
                            cut = true;
                        }
                        state = "sb";
                    } else {
                        events.add("sb " + option + " " + bytes(payload) + " " + (cut || b != 240));
                        state = "data";
                        if (b != 240) {
                            // IAC x inside a sub-negotiation: the frame ends, x is a command byte.
                            if (b >= 251 && b <= 254) {
                                verb = b;
                                state = "verb";
                            } else if (b == 250) {
                                state = "sboption";
                            }
                        }
                    }
                    break;
                default:
                    throw new AssertionError(state);
            }
        }
        return events;
    }

    private static String bytes(List<Integer> payload) {
        byte[] b = new byte[payload.size()];
        for (int i = 0; i < b.length; i++) {
            b[i] = (byte) (int) payload.get(i);
        }
        return Arrays.toString(b);
    }

    /** Data entries first, then the others, each in their order. */
    static List<String> split(List<String> events) {
        List<String> result = new ArrayList<>();
        for (String e : events) {
            if (e.startsWith("d ")) {
                result.add(e);
            }
        }
        for (String e : events) {
            if (!e.startsWith("d ")) {
                result.add(e);
            }
        }
        return result;
    }

    /** Feeds the stream to a real decoder in random pieces. */
    static List<String> decode(byte[] stream, Random random) {
        Recorder recorder = new Recorder();
        TelnetDecoder decoder = new TelnetDecoder(recorder);
        byte[] copy = stream.clone();
        int i = 0;
        while (i < copy.length) {
            int piece = random.nextInt(4) == 0 ? 1 : 1 + random.nextInt(Math.min(copy.length - i, 700));
            piece = Math.min(piece, copy.length - i);
            int n = decoder.decode(copy, i, piece);
            recorder.data(copy, i, n);
            i += piece;
        }
        return split(recorder.events);
    }

    /** Random bytes, heavy in the values that mean something to telnet. */
    static byte[] noisyStream(Random random, int length) {
        int[] special = {255, 255, 255, 250, 240, 251, 252, 253, 254, 44, 0, 241};
        byte[] stream = new byte[length];
        for (int i = 0; i < length; i++) {
            stream[i] = (byte) (random.nextInt(3) == 0 ? special[random.nextInt(special.length)] : random.nextInt(256));
        }
        return stream;
    }

    @Test
    void randomStreamsDecodeAsTheModelDoesInAnyPieces() {
        Random random = new Random(SEED);
        for (int round = 0; round < 400; round++) {
            byte[] stream = noisyStream(random, 1 + random.nextInt(round < 200 ? 64 : 4000));
            assertEquals(split(model(stream)), decode(stream, random), "seed " + SEED + " round " + round);
        }
    }

    /**
     * A handler that asks {@link TelnetDecoder#produced} places each command among the data
     * exactly where it came: the whole stream in its own order, as the model has it.
     */
    @Test
    void producedPlacesEachCommandAmongTheDataWhereItCame() {
        Random random = new Random(SEED + 3);
        for (int round = 0; round < 400; round++) {
            byte[] stream = noisyStream(random, 1 + random.nextInt(round < 200 ? 64 : 4000));
            byte[] copy = stream.clone();
            Recorder recorder = new Recorder();
            int[] piece = new int[2]; // where the piece starts, its data bytes recorded so far
            TelnetDecoder[] decoder = new TelnetDecoder[1];
            Runnable dataSoFar = () -> {
                int upTo = decoder[0].produced();
                recorder.data(copy, piece[0] + piece[1], upTo - piece[1]);
                piece[1] = upTo;
            };
            decoder[0] = new TelnetDecoder(new TelnetDecoder.Handler() {
                @Override
                public void command(int verb, int option) {
                    dataSoFar.run();
                    recorder.command(verb, option);
                }

                @Override
                public void subnegotiation(int option, byte[] payload, int length, boolean truncated) {
                    dataSoFar.run();
                    recorder.subnegotiation(option, payload, length, truncated);
                }
            });
            for (int i = 0; i < copy.length; ) {
                int n = Math.min(copy.length - i, 1 + random.nextInt(700));
                piece[0] = i;
                piece[1] = 0;
                int data = decoder[0].decode(copy, i, n);
                recorder.data(copy, i + piece[1], data - piece[1]);
                i += n;
            }
            assertEquals(model(stream), recorder.events, "seed " + SEED + " round " + round);
        }
    }

    @Test
    void encodedDataCommandsAndSubnegotiationsComeBackExactly() {
        Random random = new Random(SEED + 1);
        for (int round = 0; round < 200; round++) {
            ByteArrayOutputStream wire = new ByteArrayOutputStream();
            List<String> expected = new ArrayList<>();
            for (int item = 0; item < 40; item++) {
                int kind = random.nextInt(5);
                if (kind < 3) {
                    // Data, often runs of 0xFF.
                    byte[] data = new byte[random.nextInt(300)];
                    for (int i = 0; i < data.length; i++) {
                        data[i] = (byte) (random.nextBoolean() ? 0xFF : random.nextInt(256));
                        expected.add("d " + (data[i] & 0xFF));
                    }
                    byte[] out = new byte[2 * data.length];
                    wire.write(out, 0, Telnet.escape(data, 0, data.length, out, 0));
                } else if (kind == 3) {
                    int verb = Telnet.WILL + random.nextInt(4);
                    int option = random.nextInt(256);
                    wire.writeBytes(Telnet.command(verb, option));
                    expected.add("cmd " + verb + " " + option);
                } else {
                    byte[] payload = new byte[random.nextInt(12)];
                    for (int i = 0; i < payload.length; i++) {
                        payload[i] = (byte) (random.nextBoolean() ? 0xFF : random.nextInt(256));
                    }
                    wire.writeBytes(Telnet.subnegotiation(Telnet.COM_PORT_OPTION, payload));
                    expected.add("sb 44 " + Arrays.toString(payload) + " false");
                }
            }
            assertEquals(split(expected), decode(wire.toByteArray(), random), "seed " + SEED + " round " + round);
        }
    }

    @Test
    void everyByteValueAndLongRunsOfFfSurviveEscaping() {
        byte[] data = new byte[256 + 5000];
        for (int i = 0; i < 256; i++) {
            data[i] = (byte) i;
        }
        Arrays.fill(data, 256, data.length, (byte) 0xFF);
        byte[] wire = new byte[2 * data.length];
        int n = Telnet.escape(data, 0, data.length, wire, 0);
        assertEquals(data.length + 5001, n);
        TelnetDecoder decoder = new TelnetDecoder(new Recorder());
        byte[] decoded = new byte[data.length];
        int total = 0;
        for (int i = 0; i < n; i++) { // one byte at a time: every IAC split from its partner
            byte[] one = {wire[i]};
            if (decoder.decode(one, 0, 1) == 1) {
                decoded[total++] = one[0];
            }
        }
        assertArrayEquals(data, decoded);
    }

    @Test
    void endlessSubnegotiationKeepsBoundedPayloadAndDataResumesAfterIt() {
        Recorder recorder = new Recorder();
        TelnetDecoder decoder = new TelnetDecoder(recorder);
        byte[] start = {(byte) 255, (byte) 250, 44};
        decoder.decode(start, 0, start.length);
        byte[] junk = new byte[1 << 16];
        Arrays.fill(junk, (byte) 7);
        for (int i = 0; i < 160; i++) { // 10 MiB inside one sub-negotiation
            assertEquals(0, decoder.decode(junk.clone(), 0, junk.length));
        }
        byte[] end = {(byte) 255, (byte) 240, 'o', 'k'};
        assertEquals(2, decoder.decode(end, 0, end.length));
        assertEquals(1, recorder.events.size());
        assertTrue(recorder.events.get(0).endsWith(" true"), recorder.events.get(0));
    }
}
