// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.frame;

import java.util.Arrays;

/**
 * The incremental decoder of one framing: it takes the received bytes in whatever pieces they
 * come and finds the frames in them. A frame's bytes go into a buffer that grows up to the
 * limit and no further; a frame that would pass it is reported once and its rest skipped.
 * Not thread-safe: one reader or listener owns it.
 */
abstract class Decoder {
    /** {@link #feed} consumed everything given without finishing a frame. */
    static final int MORE = 0;
    /** {@link #feed} stopped at the end of a frame: {@link #takeFrame} has it. */
    static final int FRAME = 1;
    /** {@link #feed} stopped at a failure: {@link #takeError} has it. */
    static final int FAILED = 2;

    final int limit;
    /** The marks of the bytes fed, index for index, for a decoder that reads a {@link MarkedSource}. */
    byte[] marks;
    private byte[] frame = new byte[64];
    int length;
    int status = MORE;
    private FrameException error;

    Decoder(int limit) {
        this.limit = limit;
    }

    /**
     * Consumes bytes from {@code in[offset, offset + count)}, stopping after the byte that ends a
     * frame or reveals a failure ({@link #status} then says which). Returns the count consumed.
     */
    abstract int feed(byte[] in, int offset, int count);

    /** Whether bytes of an unfinished frame are held (or being skipped). */
    abstract boolean inFrame();

    /** Drops the frame under way: the next byte starts a new one. */
    abstract void reset();

    /** Whether the bytes under way belong to a frame already reported ({@link #fail}) and being skipped. */
    boolean skipping() {
        return false;
    }

    /** Whether a pause over the inter-byte timeout ends a frame ({@link #endAtPause}) instead of failing it. */
    boolean endsAtPause() {
        return false;
    }

    /** Ends the frame under way at a pause: {@link #FRAME}, {@link #FAILED}, or {@link #MORE} for none. */
    int endAtPause() {
        return MORE;
    }

    /** The frame that {@link #feed} finished; the decoder is ready for the next one. */
    final byte[] takeFrame() {
        byte[] done = Arrays.copyOf(frame, length);
        length = 0;
        status = MORE;
        return done;
    }

    /** The failure that {@link #feed} reported; the decoder is ready to go on. */
    final FrameException takeError() {
        FrameException e = error;
        error = null;
        status = MORE;
        return e;
    }

    /** Ends a feed on a failure. */
    final void fail(FrameException.Kind kind, String message) {
        error = new FrameException(kind, message);
        status = FAILED;
        length = 0;
    }

    /** Ends a feed on a frame of {@code length} bytes. */
    final void finish() {
        status = FRAME;
    }

    /** Room for {@code more} bytes after {@code length}; the caller has checked them against its bound. */
    final byte[] room(int more) {
        int need = length + more;
        if (need > frame.length) {
            frame = Arrays.copyOf(frame, (int) Math.min(Integer.MAX_VALUE - 8, Math.max(need, 2L * frame.length)));
        }
        return frame;
    }

    final void append(byte[] in, int offset, int count) {
        System.arraycopy(in, offset, room(count), length, count);
        length += count;
    }

    final void append(byte b) {
        room(1)[length++] = b;
    }

    final String tooLong(long size) {
        return "frame of " + size + " bytes is over the limit of " + limit;
    }

    final String tooLong() {
        return "frame is over the limit of " + limit + " bytes";
    }
}
