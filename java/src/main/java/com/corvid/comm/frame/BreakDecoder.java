// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.frame;

/**
 * Frames that a break starts, as DMX-512 sends them: the bytes after a break, up to the next
 * break, are one frame (its start code first); the break itself is no byte of it. Bytes before
 * the first break belong to a frame whose start was missed and are skipped. A frame ends at the
 * next break, or, with an inter-byte timeout, at a pause after its last byte (so the last frame
 * before the line goes quiet comes out too). A frame longer than the limit is reported once and
 * skipped to the next break; one with a byte received in error is reported at the next break
 * and dropped.
 */
final class BreakDecoder extends Decoder {
    private boolean started;
    private boolean skipping;
    private boolean damaged;

    BreakDecoder(int limit) {
        super(limit);
    }

    @Override
    int feed(byte[] in, int offset, int count) {
        byte[] marks = this.marks;
        int i = offset;
        int end = offset + count;
        while (i < end) {
            byte mark = marks[i];
            if (mark == MarkedSource.BREAK) {
                boolean had = started && !skipping;
                boolean bad = damaged;
                started = true;
                skipping = false;
                damaged = false;
                i++;
                if (had && bad) {
                    fail(FrameException.Kind.MALFORMED, "a byte of the frame was received with an error");
                    return i - offset;
                }
                if (had) {
                    finish();
                    return i - offset;
                }
                length = 0;
                continue;
            }
            if (!started || skipping) {
                i++;
                continue;
            }
            if (mark == MarkedSource.ERROR) {
                damaged = true;
            }
            if (length == limit) {
                skipping = true;
                fail(FrameException.Kind.TOO_LONG, tooLong() + "; skipped to the next break");
                return i + 1 - offset;
            }
            append(in[i++]);
        }
        return i - offset;
    }

    /** A pause after bytes ends the frame under way: it is delivered, or reported when damaged. */
    @Override
    boolean endsAtPause() {
        return true;
    }

    @Override
    int endAtPause() {
        boolean bad = damaged;
        boolean had = started && !skipping && length > 0;
        // The line went quiet: the next frame starts at the next break.
        started = false;
        skipping = false;
        damaged = false;
        if (!had) {
            length = 0;
            return MORE;
        }
        if (bad) {
            fail(FrameException.Kind.MALFORMED, "a byte of the frame was received with an error");
            return FAILED;
        }
        finish();
        return FRAME;
    }

    @Override
    boolean skipping() {
        return skipping;
    }

    @Override
    boolean inFrame() {
        return started && length > 0 || skipping;
    }

    @Override
    void reset() {
        length = 0;
        started = false;
        skipping = false;
        damaged = false;
    }
}
