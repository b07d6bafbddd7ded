// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.frame;

import java.nio.ByteOrder;

/**
 * Frames whose header carries their length: {@code offset} bytes, then the length field of
 * {@code size} bytes in {@code order}, then the payload. The length counts the payload, or with
 * {@code countsHeader} the whole frame. The frame returned is the whole frame, header included.
 *
 * <p>Such a stream has no mark to find a frame's start again. A frame over the limit is reported
 * at its header and its declared length skipped without being stored, which keeps the stream in
 * step when the header was right (a sender's long frame); a header that is wrong loses the
 * stream either way, and the inter-byte timeout (a pause between frames) is then what finds the
 * next start. A length that counts the header but is shorter than it is reported and the
 * header dropped; the next byte is taken as the next frame's start.
 */
final class LengthPrefixDecoder extends Decoder {
    private final int offset;
    private final int size;
    private final boolean bigEndian;
    private final boolean countsHeader;
    private final int header;
    /** The bytes of the frame still to come once the header is in; -1 while it is not. */
    private long remaining = -1;
    private long skipping;

    LengthPrefixDecoder(int offset, int size, ByteOrder order, boolean countsHeader, int limit) {
        super(limit);
        this.offset = offset;
        this.size = size;
        this.bigEndian = order == ByteOrder.BIG_ENDIAN;
        this.countsHeader = countsHeader;
        this.header = offset + size;
    }

    @Override
    int feed(byte[] in, int at, int count) {
        int i = at;
        int end = at + count;
        while (i < end) {
            if (skipping > 0) {
                int n = (int) Math.min(skipping, end - i);
                skipping -= n;
                i += n;
                continue;
            }
            if (remaining < 0) {
                int n = Math.min(header - length, end - i);
                append(in, i, n);
                i += n;
                if (length < header) {
                    break;
                }
                long value = lengthValue();
                long total = countsHeader ? value : header + value;
                if (total < header) {
                    fail(FrameException.Kind.MALFORMED,
                            "length " + value + " is shorter than the header of " + header + " bytes it counts");
                    return i - at;
                }
                if (total > limit) {
                    skipping = total - header;
                    fail(FrameException.Kind.TOO_LONG, tooLong(total) + "; its " + skipping + " bytes are skipped");
                    return i - at;
                }
                remaining = total - header;
            } else {
                int n = (int) Math.min(remaining, end - i);
                append(in, i, n);
                i += n;
                remaining -= n;
            }
            if (remaining == 0) {
                remaining = -1;
                finish();
                return i - at;
            }
        }
        return i - at;
    }

    private long lengthValue() {
        byte[] held = room(0);
        long value = 0;
        for (int k = 0; k < size; k++) {
            int b = held[offset + (bigEndian ? k : size - 1 - k)] & 0xFF;
            value = (value << 8) | b;
        }
        return value;
    }

    @Override
    boolean skipping() {
        return skipping > 0;
    }

    @Override
    boolean inFrame() {
        return length > 0 || skipping > 0;
    }

    @Override
    void reset() {
        length = 0;
        remaining = -1;
        skipping = 0;
    }
}
