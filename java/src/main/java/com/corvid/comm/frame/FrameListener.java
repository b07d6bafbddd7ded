// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.frame;

/**
 * Receives whole frames from {@link FrameReader#listen}. Both methods are called on the port's
 * event thread, one call at a time, in the order the frames arrived.
 */
public interface FrameListener {
    /**
     * A whole frame arrived.
     *
     * @param frame the frame's bytes, as {@link FrameReader#read} returns them; the listener owns the array
     */
    void frameReceived(byte[] frame);

    /**
     * A frame could not be delivered (too long, malformed, or cut short by the device's end).
     * The default ignores it.
     *
     * @param error what went wrong; its {@link FrameException#kind} tells which
     */
    default void frameFailed(FrameException error) {}
}
