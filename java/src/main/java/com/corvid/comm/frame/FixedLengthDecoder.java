// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.frame;

/** Frames of one fixed length, back to back. */
final class FixedLengthDecoder extends Decoder {
    FixedLengthDecoder(int size) {
        super(size);
    }

    @Override
    int feed(byte[] in, int offset, int count) {
        int take = Math.min(count, limit - length);
        append(in, offset, take);
        if (length == limit) {
            finish();
        }
        return take;
    }

    @Override
    boolean inFrame() {
        return length > 0;
    }

    @Override
    void reset() {
        length = 0;
    }
}
