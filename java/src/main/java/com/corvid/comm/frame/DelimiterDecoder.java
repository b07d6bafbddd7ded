// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.frame;

/**
 * Frames that end with a delimiter of one or more bytes, matched across any split of the input
 * (a delimiter whose start ends one read and whose rest begins the next is found as well). The
 * frame is the bytes before the delimiter. A frame over the limit is reported as soon as it
 * passes it, and the bytes up to and with the next delimiter are skipped.
 */
final class DelimiterDecoder extends Decoder {
    private final byte[] delimiter;
    /** fallback[i]: the delimiter bytes still matched after a mismatch with i + 1 matched. */
    private final int[] fallback;
    private int matched;
    private boolean skipping;

    DelimiterDecoder(byte[] delimiter, int limit) {
        super(limit);
        this.delimiter = delimiter.clone();
        this.fallback = fallbacks(this.delimiter);
    }

    private static int[] fallbacks(byte[] d) {
        int[] f = new int[d.length];
        for (int i = 1, k = 0; i < d.length; i++) {
            while (k > 0 && d[i] != d[k]) {
                k = f[k - 1];
            }
            if (d[i] == d[k]) {
                k++;
            }
            f[i] = k;
        }
        return f;
    }

    @Override
    int feed(byte[] in, int offset, int count) {
        int i = offset;
        int end = offset + count;
        byte first = delimiter[0];
        while (i < end) {
            if (matched == 0) {
                // The common path: the run up to the next possible delimiter start is frame content.
                int j = i;
                while (j < end && in[j] != first) {
                    j++;
                }
                if (j > i && !skipping) {
                    if (length + (j - i) > limit) {
                        return overLimit(j, offset);
                    }
                    append(in, i, j - i);
                }
                i = j;
                if (i == end) {
                    break;
                }
            }
            byte b = in[i++];
            while (matched > 0 && b != delimiter[matched]) {
                matched = fallback[matched - 1];
            }
            if (b == delimiter[matched]) {
                matched++;
            }
            if (!skipping) {
                append(b);
            }
            if (matched == delimiter.length) {
                matched = 0;
                if (skipping) {
                    skipping = false;
                    continue;
                }
                length -= delimiter.length;
                finish();
                return i - offset;
            }
            // Bytes held that can no longer be part of a delimiter are content.
            if (!skipping && length - matched > limit) {
                return overLimit(i, offset);
            }
        }
        return i - offset;
    }

    private int overLimit(int at, int offset) {
        fail(FrameException.Kind.TOO_LONG, tooLong() + "; skipped to the next delimiter");
        skipping = true;
        return at - offset;
    }

    @Override
    boolean skipping() {
        return skipping;
    }

    @Override
    boolean inFrame() {
        return length > 0 || matched > 0 || skipping;
    }

    @Override
    void reset() {
        length = 0;
        matched = 0;
        skipping = false;
    }
}
