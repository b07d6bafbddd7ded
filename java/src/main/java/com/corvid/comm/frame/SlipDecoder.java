// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.frame;

/**
 * SLIP frames, each ended by END (0xC0); ESC (0xDB) then 0xDC stands for 0xC0 in the payload,
 * ESC then 0xDD for 0xDB. An END with nothing before it is no frame (senders put one in front
 * of a frame to flush line noise). A frame over the limit, or an ESC followed by anything else,
 * is reported at once and skipped to the next END.
 */
final class SlipDecoder extends Decoder {
    static final byte END = (byte) 0xC0;
    static final byte ESC = (byte) 0xDB;
    static final byte ESC_END = (byte) 0xDC;
    static final byte ESC_ESC = (byte) 0xDD;

    private boolean escaped;
    private boolean skipping;

    SlipDecoder(int limit) {
        super(limit);
    }

    @Override
    int feed(byte[] in, int offset, int count) {
        int i = offset;
        int end = offset + count;
        while (i < end) {
            byte b = in[i++];
            if (b == END) {
                boolean deliver = !skipping && (length > 0 || escaped);
                boolean cut = escaped;
                escaped = false;
                skipping = false;
                if (cut && deliver) {
                    fail(FrameException.Kind.MALFORMED, "a SLIP escape ends its frame");
                    return i - offset;
                }
                if (deliver) {
                    finish();
                    return i - offset;
                }
                continue;
            }
            if (skipping) {
                continue;
            }
            if (escaped) {
                escaped = false;
                if (b == ESC_END) {
                    b = END;
                } else if (b == ESC_ESC) {
                    b = ESC;
                } else {
                    return skip(FrameException.Kind.MALFORMED,
                            String.format("a SLIP escape before 0x%02X; skipped to the next END", b & 0xFF), i, offset);
                }
            } else if (b == ESC) {
                escaped = true;
                continue;
            }
            if (length == limit) {
                return skip(FrameException.Kind.TOO_LONG, tooLong() + "; skipped to the next END", i, offset);
            }
            append(b);
        }
        return i - offset;
    }

    private int skip(FrameException.Kind kind, String message, int at, int offset) {
        fail(kind, message);
        skipping = true;
        return at - offset;
    }

    @Override
    boolean skipping() {
        return skipping;
    }

    @Override
    boolean inFrame() {
        return length > 0 || escaped || skipping;
    }

    @Override
    void reset() {
        length = 0;
        escaped = false;
        skipping = false;
    }
}
