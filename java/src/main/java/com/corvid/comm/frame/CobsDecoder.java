// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.frame;

/**
 * Frames in consistent overhead byte stuffing, each ended by a 0x00: a code byte N tells that
 * N - 1 data bytes follow and, unless N is 0xFF or the frame ends there, a 0x00. The frame is the
 * decoded payload. A delimiter with nothing before it is no frame. A frame whose decoded length
 * passes the limit is reported at once and skipped to the next delimiter; one whose last block
 * runs past the delimiter is reported as malformed there.
 */
final class CobsDecoder extends Decoder {
    /** Data bytes still to come in the current block; 0 at a code byte. */
    private int blockLeft;
    /** Whether the current block ends with an implied 0x00 (its code was below 0xFF). */
    private boolean zeroAfter;
    private boolean started;
    private boolean skipping;

    CobsDecoder(int limit) {
        super(limit);
    }

    @Override
    int feed(byte[] in, int offset, int count) {
        int i = offset;
        int end = offset + count;
        while (i < end) {
            byte b = in[i++];
            if (b == 0) {
                boolean cut = blockLeft > 0;
                boolean was = started;
                boolean skipped = skipping;
                clearState();
                if (skipped || !was || cut) {
                    length = 0;
                }
                if (skipped || !was) {
                    continue;
                }
                if (cut) {
                    fail(FrameException.Kind.MALFORMED, "a COBS block runs past the end of its frame");
                    return i - offset;
                }
                finish();
                return i - offset;
            }
            if (skipping) {
                continue;
            }
            if (blockLeft == 0) {
                // A code byte: the zero the previous block implied comes first.
                if (started && zeroAfter && !add((byte) 0)) {
                    return i - offset;
                }
                started = true;
                int code = b & 0xFF;
                blockLeft = code - 1;
                zeroAfter = code < 0xFF;
            } else {
                if (!add(b)) {
                    return i - offset;
                }
                blockLeft--;
            }
        }
        return i - offset;
    }

    private boolean add(byte b) {
        if (length == limit) {
            fail(FrameException.Kind.TOO_LONG, tooLong() + "; skipped to the next delimiter");
            skipping = true;
            return false;
        }
        append(b);
        return true;
    }

    @Override
    boolean skipping() {
        return skipping;
    }

    @Override
    boolean inFrame() {
        return started || skipping;
    }

    @Override
    void reset() {
        length = 0;
        clearState();
    }

    /** Everything but the frame's bytes back to the start of a frame. */
    private void clearState() {
        blockLeft = 0;
        zeroAfter = false;
        started = false;
        skipping = false;
    }
}
