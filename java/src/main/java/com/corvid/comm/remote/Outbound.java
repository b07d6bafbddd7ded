// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.remote;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.channels.ClosedSelectorException;
import java.nio.channels.SelectionKey;
import java.nio.channels.Selector;
import java.nio.channels.SocketChannel;
import java.util.ArrayDeque;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.locks.Condition;
import java.util.concurrent.locks.ReentrantLock;

/**
 * The sending half of a remote port's connection, on a non-blocking channel: data from the
 * port's writers and, for rfc2217, the telnet client's control messages (answers, requests,
 * flow control), which never wait for a writer.
 *
 * <p>What goes on the wire is a sequence of whole units: a control message, or a piece of
 * escaped data. A unit the socket took only in part is finished before any other begins, so a
 * control message never lands inside a doubled 0xFF; control messages go before data that has
 * not begun. The lock that orders the units is held only over non-blocking writes. Nobody waits
 * for the socket with a lock held: a writer waits in its selector, with the time it has left,
 * for the socket to take more; while nobody writes, the connection's reader sends what is left
 * ({@code needsFlush}).
 *
 * <p>One writer at a time sends data (the writer's slot); the others wait for it with their
 * own time limit. The server's FLOWCONTROL-SUSPEND holds data (not control messages) until its
 * RESUME.
 */
final class Outbound {
    /** Data bytes escaped into one unit; a unit is at most twice this on the wire. */
    private static final int PIECE = 8192;

    private final SocketChannel channel;
    private final boolean telnet;
    private final Selector selector;
    private final Runnable needsFlush;

    /** Orders the units on the wire; held over non-blocking writes only. */
    private final Object wire = new Object();
    // Guarded by wire:
    private final ArrayDeque<ByteBuffer> controls = new ArrayDeque<>();
    private final byte[] escaped = new byte[2 * PIECE];
    private ByteBuffer current; // the unit begun on the wire
    private ByteBuffer dataUnit; // the writer's escaped piece, until all of it is on the wire

    /** The writer's slot and the server's flow control; signalled on every change and wake. */
    private final ReentrantLock state = new ReentrantLock();
    private final Condition changed = state.newCondition();
    private boolean writerBusy; // guarded by state
    private volatile boolean suspended;
    private volatile String stopped; // why nothing can be sent any more, or null

    Outbound(SocketChannel channel, boolean telnet, Runnable needsFlush) throws IOException {
        this.channel = channel;
        this.telnet = telnet;
        this.needsFlush = needsFlush;
        this.selector = Selector.open();
        try {
            channel.register(selector, SelectionKey.OP_WRITE);
        } catch (IOException | RuntimeException e) {
            selector.close();
            throw e;
        }
    }

    /**
     * Sends a control message, after the unit on the wire and the control messages before it;
     * never waits. What the socket does not take now goes out with the next write or through
     * the reader.
     */
    void sendControl(byte[] frame) throws IOException {
        boolean clear;
        synchronized (wire) {
            ensureUsable();
            controls.add(ByteBuffer.wrap(frame));
            clear = flushLocked();
        }
        if (!clear) {
            needsFlush.run();
        }
    }

    /** True while bytes of ours wait for the socket. */
    boolean pending() {
        synchronized (wire) {
            return current != null || dataUnit != null || !controls.isEmpty();
        }
    }

    /** Sends what waits, as far as the socket takes it; for the reader. True when nothing is left. */
    boolean flush() {
        synchronized (wire) {
            if (stopped != null) {
                return true;
            }
            try {
                return flushLocked();
            } catch (IOException e) {
                return true; // the connection failed: the reader sees it next
            }
        }
    }

    /** Writes waiting units until the socket takes no more; true when none is left. */
    private boolean flushLocked() throws IOException {
        for (;;) {
            if (current == null) {
                current = controls.poll();
                if (current == null) {
                    current = dataUnit;
                }
                if (current == null) {
                    return true;
                }
            }
            channel.write(current);
            if (current.hasRemaining()) {
                return false;
            }
            if (current == dataUnit) {
                dataUnit = null;
            }
            current = null;
        }
    }

    private void ensureUsable() throws IOException {
        String why = stopped;
        if (why != null) {
            throw new IOException(why);
        }
    }

    /**
     * Sends data: returns once the socket took all of it, the time ran out ({@code deadline} in
     * {@link System#nanoTime} terms, or {@code Long.MAX_VALUE} for none), or {@code waiter} was
     * woken. A piece the socket took in part counts as sent; its rest goes out before anything
     * else.
     *
     * @return the bytes sent
     * @throws IOException the connection failed or was closed
     */
    int send(byte[] data, int offset, int length, long deadline, Waiter waiter) throws IOException {
        if (!acquire(deadline, waiter)) {
            return 0;
        }
        int done = 0;
        try {
            for (;;) {
                boolean clear;
                synchronized (wire) {
                    ensureUsable();
                    clear = flushLocked();
                    while (clear && done < length && !suspended) {
                        if (telnet) {
                            int piece = Math.min(PIECE, length - done);
                            dataUnit = ByteBuffer.wrap(escaped, 0, Telnet.escape(data, offset + done, piece, escaped, 0));
                            done += piece;
                            clear = flushLocked();
                        } else {
                            ByteBuffer bytes = ByteBuffer.wrap(data, offset + done, length - done);
                            done += channel.write(bytes);
                            clear = !bytes.hasRemaining();
                        }
                    }
                    if (clear && done == length) {
                        return done;
                    }
                }
                if (!await(clear && suspended, deadline, waiter)) {
                    return done;
                }
            }
        } catch (IOException e) {
            throw stopped != null ? new IOException(stopped, e) : e;
        } finally {
            release();
        }
    }

    /**
     * Waits until everything sent has been handed to the socket, at most until {@code deadline},
     * or until a wake. The protocol cannot tell when the far device has transmitted it.
     *
     * @return true when nothing of ours waits any more
     */
    boolean drain(long deadline, Waiter waiter) throws IOException {
        if (!acquire(deadline, waiter)) {
            return false;
        }
        try {
            for (;;) {
                synchronized (wire) {
                    ensureUsable();
                    if (flushLocked()) {
                        return true;
                    }
                }
                if (!await(false, deadline, waiter)) {
                    return false;
                }
            }
        } finally {
            release();
        }
    }

    /** Takes the writer's slot, waiting for it; false when the time ran out or a wake came first. */
    private boolean acquire(long deadline, Waiter waiter) throws IOException {
        state.lock();
        try {
            while (writerBusy) {
                ensureUsable();
                if (waiter.shouldStop() || !awaitChange(deadline)) {
                    return false;
                }
            }
            ensureUsable();
            writerBusy = true;
            return true;
        } finally {
            state.unlock();
        }
    }

    private void release() {
        state.lock();
        try {
            writerBusy = false;
            changed.signalAll();
        } finally {
            state.unlock();
        }
        if (pending()) {
            needsFlush.run(); // what is left goes out through the reader
        }
    }

    /**
     * One wait of a writer that holds the slot: for the server's RESUME ({@code forResume}), or
     * for the socket to take more. False when the time ran out, a wake came, or the thread was
     * interrupted (its status stays set).
     */
    private boolean await(boolean forResume, long deadline, Waiter waiter) throws IOException {
        if (forResume) {
            state.lock();
            try {
                while (suspended && stopped == null) {
                    if (waiter.shouldStop() || !awaitChange(deadline)) {
                        return false;
                    }
                }
                return true;
            } finally {
                state.unlock();
            }
        }
        waiter.selector = selector;
        try {
            if (waiter.shouldStop()) {
                return false;
            }
            long left = deadline == Long.MAX_VALUE ? 0 : deadline - System.nanoTime();
            if (deadline != Long.MAX_VALUE && left <= 0) {
                return false;
            }
            if (left > 0) {
                selector.select(Math.max(1, TimeUnit.NANOSECONDS.toMillis(left + 999_999)));
            } else {
                selector.select();
            }
            selector.selectedKeys().clear();
        } catch (ClosedSelectorException e) {
            throw new IOException(stopped != null ? stopped : "the connection is closed", e);
        } finally {
            waiter.selector = null;
        }
        return !waiter.shouldStop(); // the next pass writes what the socket takes, then looks at the time
    }

    /** Waits on {@code changed} until the deadline; false once it has passed or on an interrupt. Call with state held. */
    private boolean awaitChange(long deadline) {
        try {
            if (deadline == Long.MAX_VALUE) {
                changed.await();
                return true;
            }
            long left = deadline - System.nanoTime();
            if (left <= 0) {
                return false;
            }
            changed.awaitNanos(left);
            return true;
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            return false;
        }
    }

    /** The server asks us to stop sending data (true) or lets us send again. */
    void setSuspended(boolean suspend) {
        state.lock();
        try {
            suspended = suspend;
            changed.signalAll();
        } finally {
            state.unlock();
        }
    }

    /** Ends the wait of {@code waiter}, if it waits here. */
    void wake(Waiter waiter) {
        waiter.wake();
        state.lock();
        try {
            changed.signalAll();
        } finally {
            state.unlock();
        }
    }

    /** Refuses every later send with {@code why} and ends the waits of writers. */
    void stop(String why) {
        state.lock();
        try {
            if (stopped == null) {
                stopped = why;
            }
            changed.signalAll();
        } finally {
            state.unlock();
        }
        selector.wakeup();
    }

    /** Stops, and releases the selector. */
    void close(String why) {
        stop(why);
        try {
            selector.close();
        } catch (IOException e) {
            // nothing more to release
        }
    }
}
