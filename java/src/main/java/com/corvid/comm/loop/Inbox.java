// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.loop;

import com.corvid.comm.backend.PortBackend;

/**
 * The bytes an end has received and not yet handed out, each with its mark (0, or {@link
 * PortBackend#MARK_BREAK} or {@link PortBackend#MARK_ERROR}), oldest first. Bytes that arrive
 * while the end's input is stalled are kept at the tail but hidden until the stall ends. The
 * cable's lock guards it.
 */
final class Inbox {
    private final byte[] data;
    private final byte[] marks;
    private int head;
    private int size;
    private int hidden;

    Inbox(int capacity) {
        data = new byte[capacity];
        marks = new byte[capacity];
    }

    int room() {
        return data.length - size;
    }

    /** Bytes a receive may take now. */
    int visible() {
        return size - hidden;
    }

    void put(byte value, int mark, boolean hide) {
        int at = (head + size) % data.length;
        data[at] = value;
        marks[at] = (byte) mark;
        size++;
        if (hide) {
            hidden++;
        }
    }

    /** Makes the hidden bytes visible. */
    void reveal() {
        hidden = 0;
    }

    /** The oldest visible byte (0 to 255). */
    int peek() {
        return data[head] & 0xFF;
    }

    int peekMark() {
        return marks[head];
    }

    void drop() {
        head = (head + 1) % data.length;
        size--;
    }

    void clear() {
        head = 0;
        size = 0;
        hidden = 0;
    }
}
