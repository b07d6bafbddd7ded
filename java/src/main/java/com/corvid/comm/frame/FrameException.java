// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.frame;

import java.io.IOException;

/**
 * A frame that could not be delivered. The reader has dealt with it (skipped the frame, or is
 * skipping the rest of it as the bytes come) and stays usable: the next read returns the next
 * good frame.
 */
public final class FrameException extends IOException {
    private static final long serialVersionUID = 1L;

    /** What went wrong with the frame. */
    public enum Kind {
        /**
         * The frame is longer than the reader's limit. Its bytes are skipped: up to the next
         * delimiter (delimiter, COBS, SLIP), or the length its header declared (length prefix).
         */
        TOO_LONG,
        /** No byte came within the inter-byte timeout in the middle of a frame; its bytes are dropped. */
        GAP,
        /**
         * The bytes are no valid frame: a COBS block that runs past its delimiter, a SLIP escape
         * followed by a byte that is no escape code, a length that counts itself and is shorter
         * than the header. The frame is dropped.
         */
        MALFORMED,
        /** The stream ended in the middle of a frame; its bytes are dropped. */
        TRUNCATED
    }

    /** What went wrong with the frame. */
    private final Kind kind;

    FrameException(Kind kind, String message) {
        super(message);
        this.kind = kind;
    }

    /**
     * What went wrong.
     *
     * @return the kind of failure
     */
    public Kind kind() {
        return kind;
    }
}
