// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.tool;

import java.util.ArrayDeque;

/**
 * The bytes on their way to one client of {@code halcyon serve}, bounded: its writer thread
 * takes them and blocks in the socket, so that a client that reads slowly or not at all holds
 * up only its own queue. A watcher's bytes are offered and refused when they do not fit (the
 * watcher is dropped); the owner's are put, waiting for room, which holds the device back.
 * Control messages (protocol answers, notices) are small and always taken, up to the bound
 * again on top of it.
 */
final class ClientQueue {
    private final int limit;
    private final ArrayDeque<byte[]> chunks = new ArrayDeque<>(); // guarded by this
    private int count; // guarded by this: bytes in chunks
    private int inFlight; // guarded by this: bytes taken by the writer and not yet written
    private long progress = System.nanoTime(); // guarded by this: last write done, or the start of waiting
    private boolean closed; // guarded by this

    ClientQueue(int limit) {
        this.limit = limit;
    }

    /** Adds the bytes if they fit under the bound; false (nothing added) when they do not, or once closed. */
    synchronized boolean offer(byte[] data, int offset, int length) {
        if (closed || count + length > limit) {
            return false;
        }
        add(data, offset, length);
        return true;
    }

    /** What {@link #put} did. */
    enum Put {
        /** The bytes are queued. */
        ADDED,
        /** The queue is closed: the client has gone. */
        CLOSED,
        /** The client took nothing for the stall limit while bytes waited; nothing added. */
        STALLED
    }

    /**
     * Adds the bytes once there is room for them (a run longer than the bound once the queue is
     * empty). Gives up when the queue is closed meanwhile, or when no write to the client has
     * completed for {@code stallMillis} (0: no limit) while bytes wait.
     */
    synchronized Put put(byte[] data, int offset, int length, long stallMillis) throws InterruptedException {
        while (!closed && count > 0 && count + length > limit) {
            if (stallMillis <= 0) {
                wait();
                continue;
            }
            long left = stallMillis - (System.nanoTime() - progress) / 1_000_000;
            if (left <= 0) {
                return Put.STALLED;
            }
            wait(left);
        }
        if (closed) {
            return Put.CLOSED;
        }
        add(data, offset, length);
        return Put.ADDED;
    }

    /** Adds the device's bytes kept for a new client, first in its queue, whatever the bound; false once closed. */
    synchronized boolean first(byte[] bytes) {
        if (closed) {
            return false;
        }
        add(bytes, 0, bytes.length);
        return true;
    }

    /** Adds a control message; false when the queue is closed or is twice its bound (the client is stuck). */
    synchronized boolean control(byte[] message) {
        if (closed || count + message.length > 2 * limit) {
            return false;
        }
        add(message, 0, message.length);
        return true;
    }

    private void add(byte[] data, int offset, int length) {
        if (length == 0) {
            return;
        }
        if (count + inFlight == 0) {
            progress = System.nanoTime();
        }
        chunks.add(java.util.Arrays.copyOfRange(data, offset, offset + length));
        count += length;
        notifyAll();
    }

    /**
     * Waits for bytes and takes them all (joined when there are several chunks, up to 64 KiB);
     * null once closed. The writer calls {@link #written} when they are on their way.
     */
    synchronized byte[] take() throws InterruptedException {
        while (!closed && count == 0) {
            wait();
        }
        if (closed) {
            return null;
        }
        byte[] first = chunks.poll();
        if (chunks.isEmpty() || first.length >= 65536) {
            count -= first.length;
            inFlight = first.length;
            notifyAll();
            return first;
        }
        java.io.ByteArrayOutputStream joined = new java.io.ByteArrayOutputStream(Math.min(count, 65536));
        joined.write(first, 0, first.length);
        while (!chunks.isEmpty() && joined.size() + chunks.peek().length <= 65536) {
            byte[] next = chunks.poll();
            joined.write(next, 0, next.length);
        }
        count -= joined.size();
        inFlight = joined.size();
        notifyAll();
        return joined.toByteArray();
    }

    /** The writer handed the bytes it took to the socket. */
    synchronized void written() {
        inFlight = 0;
        progress = System.nanoTime();
    }

    synchronized int waiting() {
        return count + inFlight;
    }

    /** Ends every wait; later adds are refused and take returns null. */
    synchronized void close() {
        closed = true;
        chunks.clear();
        count = 0;
        notifyAll();
    }
}
