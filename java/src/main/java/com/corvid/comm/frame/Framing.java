// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.frame;

import java.io.ByteArrayOutputStream;
import java.nio.ByteOrder;
import java.util.Arrays;
import java.util.HexFormat;
import java.util.Objects;
import java.util.function.IntFunction;

/**
 * How frames are marked in a byte stream. Immutable; one framing may serve any number of
 * readers. {@link #encode} makes the bytes a sender writes for a payload.
 *
 * <pre>{@code
 * Framing.delimiter("\r\n".getBytes(StandardCharsets.US_ASCII))   // lines
 * Framing.fixedLength(16)                                          // 16-byte records
 * Framing.lengthPrefix(1, 2, ByteOrder.BIG_ENDIAN, false)          // type byte, 16-bit payload length
 * Framing.cobs()                                                   // COBS, 0x00 after each frame
 * Framing.slip()                                                   // SLIP, END after each frame
 * }</pre>
 */
public final class Framing {
    private final String description;
    private final IntFunction<Decoder> decoders;
    private final Encoder encoder;

    private interface Encoder {
        byte[] encode(byte[] payload);
    }

    private Framing(String description, IntFunction<Decoder> decoders, Encoder encoder) {
        this.description = description;
        this.decoders = decoders;
        this.encoder = encoder;
    }

    /**
     * Frames that end with {@code delimiter} (one or more bytes). A frame is the bytes before the
     * delimiter, without it; two delimiters back to back make an empty frame.
     *
     * @param delimiter the bytes that end each frame
     * @return the framing
     * @throws IllegalArgumentException {@code delimiter} is empty
     */
    public static Framing delimiter(byte... delimiter) {
        if (delimiter.length == 0) {
            throw new IllegalArgumentException("the delimiter is empty");
        }
        byte[] d = delimiter.clone();
        return new Framing("delimiter " + HexFormat.ofDelimiter(" ").formatHex(d),
                limit -> new DelimiterDecoder(d, limit), payload -> concat(payload, d));
    }

    /**
     * Frames of exactly {@code size} bytes, back to back. An inter-byte timeout
     * ({@link FrameReader#setInterByteTimeout}) drops a part frame and starts the next frame with
     * the next byte, which is how such a stream finds its step again.
     *
     * @param size the frame length, at least 1
     * @return the framing
     */
    public static Framing fixedLength(int size) {
        if (size < 1) {
            throw new IllegalArgumentException("the frame length must be at least 1: " + size);
        }
        return new Framing("fixed length " + size, limit -> new FixedLengthDecoder(size), payload -> {
            if (payload.length != size) {
                throw new IllegalArgumentException("a frame of this framing has " + size + " bytes: " + payload.length);
            }
            return payload.clone();
        });
    }

    /**
     * Frames whose header carries their length: {@code offset} bytes (a type or address, say),
     * then the length in {@code size} bytes (1, 2 or 4, unsigned) in {@code order}, then the
     * payload. The length counts the payload alone, or with {@code countsHeader} the whole frame
     * including the header. A read returns the whole frame, header included.
     *
     * <p>A frame whose header declares more than the reader's limit is reported and the bytes it
     * declares are skipped unread, which keeps the stream in step when the header was right; a
     * length that counts the header and is shorter than it is reported and the header dropped.
     * Where a corrupted header may occur, an inter-byte timeout lets a pause between frames start
     * the next frame afresh.
     *
     * @param offset the header bytes before the length field, 0 or more
     * @param size the length field's size: 1, 2 or 4
     * @param order the length field's byte order
     * @param countsHeader true when the length counts the header as well as the payload
     * @return the framing
     */
    public static Framing lengthPrefix(int offset, int size, ByteOrder order, boolean countsHeader) {
        Objects.requireNonNull(order, "order");
        if (size != 1 && size != 2 && size != 4) {
            throw new IllegalArgumentException("the length field has 1, 2 or 4 bytes: " + size);
        }
        if (offset < 0) {
            throw new IllegalArgumentException("the length field's offset is negative: " + offset);
        }
        int header = offset + size;
        return new Framing("length prefix " + size + (order == ByteOrder.BIG_ENDIAN ? " big" : " little")
                + "-endian at " + offset + (countsHeader ? ", counting the header" : ""),
                limit -> new LengthPrefixDecoder(offset, size, order, countsHeader, limit), payload -> {
                    long value = payload.length + (countsHeader ? (long) header : 0);
                    if (size < 4 && value >= 1L << (8 * size)) {
                        throw new IllegalArgumentException("a length of " + value + " does not fit " + size + " bytes");
                    }
                    byte[] frame = new byte[header + payload.length];
                    for (int k = 0; k < size; k++) {
                        int shift = 8 * (order == ByteOrder.BIG_ENDIAN ? size - 1 - k : k);
                        frame[offset + k] = (byte) (value >>> shift);
                    }
                    System.arraycopy(payload, 0, frame, header, payload.length);
                    return frame;
                });
    }

    /**
     * Consistent overhead byte stuffing: each frame is the stuffed payload, then 0x00. A frame is
     * the decoded payload; a 0x00 with nothing before it is no frame.
     *
     * @return the framing
     */
    public static Framing cobs() {
        return new Framing("COBS", CobsDecoder::new, Framing::cobsEncode);
    }

    /**
     * SLIP: each frame is the escaped payload, then END (0xC0). A frame is the unescaped
     * payload; an END with nothing before it is no frame, so senders may start frames with one.
     *
     * @return the framing
     */
    public static Framing slip() {
        return new Framing("SLIP", SlipDecoder::new, Framing::slipEncode);
    }

    /**
     * The bytes a sender writes for one frame of {@code payload}: for a length prefix the header
     * (its offset bytes 0) and the payload; for a fixed length the payload itself.
     *
     * @param payload the frame's content
     * @return the encoded frame
     * @throws IllegalArgumentException the payload does not fit the framing
     */
    public byte[] encode(byte[] payload) {
        return encoder.encode(Objects.requireNonNull(payload, "payload"));
    }

    Decoder newDecoder(int limit) {
        return decoders.apply(limit);
    }

    @Override
    public String toString() {
        return description;
    }

    private static byte[] concat(byte[] a, byte[] b) {
        byte[] r = Arrays.copyOf(a, a.length + b.length);
        System.arraycopy(b, 0, r, a.length, b.length);
        return r;
    }

    private static byte[] cobsEncode(byte[] payload) {
        byte[] out = new byte[payload.length + payload.length / 254 + 2];
        int codeAt = 0;
        int w = 1;
        int code = 1;
        for (byte b : payload) {
            if (b == 0) {
                out[codeAt] = (byte) code;
                codeAt = w++;
                code = 1;
                continue;
            }
            out[w++] = b;
            if (++code == 0xFF) {
                out[codeAt] = (byte) code;
                codeAt = w++;
                code = 1;
            }
        }
        out[codeAt] = (byte) code;
        out[w++] = 0;
        return Arrays.copyOf(out, w);
    }

    private static byte[] slipEncode(byte[] payload) {
        ByteArrayOutputStream out = new ByteArrayOutputStream(payload.length + 2);
        for (byte b : payload) {
            if (b == SlipDecoder.END) {
                out.write(SlipDecoder.ESC);
                out.write(SlipDecoder.ESC_END);
            } else if (b == SlipDecoder.ESC) {
                out.write(SlipDecoder.ESC);
                out.write(SlipDecoder.ESC_ESC);
            } else {
                out.write(b);
            }
        }
        out.write(SlipDecoder.END);
        return out.toByteArray();
    }
}
