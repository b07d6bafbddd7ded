// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.remote;

import com.corvid.comm.SerialConstants;
import com.corvid.comm.backend.PortBackend;
import java.io.IOException;
import java.util.Objects;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.locks.Condition;
import java.util.concurrent.locks.ReentrantLock;

/**
 * The receiving half of a remote port: the receive buffer (a ring the connection's reader fills
 * and receives take from), what the server reported besides data (breaks, errors, modem lines),
 * the event count, and the connection's state (up, ended, released, closed). One lock, held for
 * copies and bookkeeping only; waits release it.
 */
final class Inbound {
    static final int RING_SIZE = 1 << 16;
    /**
     * How much more than the ring is held, in order, while a request waits for an answer that
     * comes behind more data than the ring holds (what was in flight when the server was asked
     * to hold back).
     */
    static final int SPILL_MAX = 4 << 20;

    private final String name;
    private final String peer;
    private final Runnable wakeReader;
    private final ReentrantLock lock = new ReentrantLock();
    // Each kind of wait has its own condition, so that bytes arriving wake the receive that
    // waits for them first and only, not the thread that waits for the connection's end.
    private final Condition bytesArrived = lock.newCondition();
    private final Condition eventCounted = lock.newCondition();
    private final Condition stateChanged = lock.newCondition();
    // Guarded by lock:
    private final byte[] ring = new byte[RING_SIZE];
    private int head;
    private int count;
    private byte[] spill = new byte[0]; // the bytes after the ring's: spill[spillStart, spillEnd)
    private int spillStart;
    private int spillEnd;
    private int framingByte = -1;
    private int framingArrivals;
    private int breaks;
    private int parityErrors;
    private int modemState;
    private boolean readerStalled;
    private boolean discarding;
    private boolean ended;
    private boolean closed;
    private boolean released;
    private long events;
    private IOException failure;

    /** {@code wakeReader} wakes the connection's reader when a receive makes room after the reader found the ring full. */
    Inbound(String name, String peer, Runnable wakeReader) {
        this.name = name;
        this.peer = peer;
        this.wakeReader = wakeReader;
    }

    /**
     * Puts received bytes into the ring as far as there is room, and returns how many; with
     * {@code spill} (an answer is awaited) the rest goes after the ring, up to {@link #SPILL_MAX}.
     * What does not fit makes the reader wait for room: the next receive that makes some wakes
     * it. While the input is discarded (a settings change) the bytes are dropped.
     */
    int store(byte[] data, int offset, int length, boolean spill) {
        int done = 0;
        lock.lock();
        try {
            if (discarding) {
                return length;
            }
            if (closed) {
                return 0;
            }
            refillLocked();
            if (spillEnd == spillStart) {
                while (done < length && count < RING_SIZE) {
                    int tail = (head + count) % RING_SIZE;
                    int chunk = Math.min(length - done, Math.min(RING_SIZE - count, RING_SIZE - tail));
                    System.arraycopy(data, offset + done, ring, tail, chunk);
                    count += chunk;
                    done += chunk;
                }
            }
            if (done < length && spill) {
                done += spillLocked(data, offset + done, length - done);
            }
            if (framingByte >= 0) {
                for (int i = offset; i < offset + done; i++) {
                    if ((data[i] & 0xFF) == framingByte) {
                        framingArrivals++;
                    }
                }
            }
            readerStalled = done < length;
            if (done > 0) {
                events++;
                bytesArrived.signalAll();
                eventCounted.signalAll();
            }
            return done;
        } finally {
            lock.unlock();
        }
    }

    /** Appends to the spill, as far as its limit allows; returns how many. Call with the lock. */
    private int spillLocked(byte[] data, int offset, int length) {
        if (spillStart > 0) {
            System.arraycopy(spill, spillStart, spill, 0, spillEnd - spillStart);
            spillEnd -= spillStart;
            spillStart = 0;
        }
        int n = Math.min(length, SPILL_MAX - spillEnd);
        if (n <= 0) {
            return 0;
        }
        if (spill.length < spillEnd + n) {
            spill = java.util.Arrays.copyOf(spill, Math.min(SPILL_MAX, Math.max(spillEnd + n, 2 * spill.length)));
        }
        System.arraycopy(data, offset, spill, spillEnd, n);
        spillEnd += n;
        return n;
    }

    /** Moves spilled bytes into the ring as far as it has room. Call with the lock. */
    private void refillLocked() {
        while (spillEnd > spillStart && count < RING_SIZE) {
            int tail = (head + count) % RING_SIZE;
            int chunk = Math.min(spillEnd - spillStart, Math.min(RING_SIZE - count, RING_SIZE - tail));
            System.arraycopy(spill, spillStart, ring, tail, chunk);
            count += chunk;
            spillStart += chunk;
        }
        if (spillStart == spillEnd) {
            spillStart = 0;
            spillEnd = 0;
            if (spill.length > 0 && count < RING_SIZE) {
                spill = new byte[0]; // the memory goes with the need
            }
        }
    }

    /** Bytes received and not taken, for the inbound flow decision. */
    int count() {
        lock.lock();
        try {
            return count + spillEnd - spillStart;
        } finally {
            lock.unlock();
        }
    }

    /** True while the reader waits for room with the spill full: no answer can come until a receive makes some. */
    boolean stalled() {
        lock.lock();
        try {
            return readerStalled && spillEnd - spillStart >= SPILL_MAX;
        } finally {
            lock.unlock();
        }
    }

    /** Empties the ring; {@code dropFromNow} drops what arrives until {@link #stopDropping}. */
    void discard(boolean dropFromNow) {
        lock.lock();
        try {
            discarding = dropFromNow;
            head = 0;
            count = 0;
            spill = new byte[0];
            spillStart = 0;
            spillEnd = 0;
            framingArrivals = 0;
            wakeStalledReader();
        } finally {
            lock.unlock();
        }
    }

    /** Keeps what arrives from now on. */
    void stopDropping() {
        lock.lock();
        try {
            discarding = false;
        } finally {
            lock.unlock();
        }
    }

    /** Call with the lock: the ring has room again. */
    private void wakeStalledReader() {
        if (readerStalled) {
            readerStalled = false;
            wakeReader.run();
        }
    }

    /** See {@link PortBackend#receive}; {@code waiter} is the calling thread's. */
    long receive(byte[] buffer, int offset, int length, int minimum, int stopByte, int timeoutMillis, Waiter waiter)
            throws IOException {
        Objects.checkFromIndexSize(offset, length, buffer.length);
        long deadline = timeoutMillis > 0 ? System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(timeoutMillis) : 0;
        int wanted = Math.min(minimum, length);
        int taken = 0;
        int why;
        lock.lock();
        try {
            for (;;) {
                ensureUsable();
                boolean stopped = false;
                while (count > 0 && taken < length && !stopped) {
                    int chunk = Math.min(length - taken, Math.min(count, RING_SIZE - head));
                    if (stopByte >= 0) {
                        for (int i = head; i < head + chunk; i++) {
                            if ((ring[i] & 0xFF) == stopByte) {
                                chunk = i - head + 1;
                                stopped = true;
                                break;
                            }
                        }
                    }
                    System.arraycopy(ring, head, buffer, offset + taken, chunk);
                    head = (head + chunk) % RING_SIZE;
                    count -= chunk;
                    taken += chunk;
                    refillLocked();
                    wakeStalledReader();
                }
                boolean framed = framingByte >= 0 && framingArrivals > 0;
                if (framed) {
                    framingArrivals = 0;
                }
                if (stopped) {
                    why = PortBackend.STOP_BYTE;
                } else if (ended && count == 0) {
                    why = PortBackend.ENDED;
                } else if (framed) {
                    why = PortBackend.FRAMED;
                } else if (taken >= wanted) {
                    why = PortBackend.ENOUGH;
                } else if (waiter.woken) {
                    why = PortBackend.WOKEN;
                } else if (timeoutMillis == 0) {
                    why = PortBackend.TIMED_OUT;
                } else if (timeoutMillis < 0) {
                    bytesArrived.await();
                    continue;
                } else {
                    long left = deadline - System.nanoTime();
                    if (left <= 0) {
                        why = PortBackend.TIMED_OUT;
                    } else {
                        bytesArrived.awaitNanos(left);
                        continue;
                    }
                }
                break;
            }
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt(); // an interrupt ends the wait as a wake does; the status stays
            why = PortBackend.WOKEN;
        } finally {
            lock.unlock();
        }
        return PortBackend.result(taken, why);
    }

    void setFramingByte(int value) throws IOException {
        lock.lock();
        try {
            ensureUsable();
            framingByte = value;
            framingArrivals = 0;
        } finally {
            lock.unlock();
        }
    }

    int available() throws IOException {
        lock.lock();
        try {
            ensureUsable();
            return count + spillEnd - spillStart;
        } finally {
            lock.unlock();
        }
    }

    /** The server reported its line state: breaks and errors are counted, each an event. */
    void lineState(int bits) {
        lock.lock();
        try {
            if ((bits & ComPort.LINESTATE_BREAK) != 0) {
                breaks++;
            }
            if ((bits & (ComPort.LINESTATE_PARITY_ERROR | ComPort.LINESTATE_FRAMING_ERROR)) != 0) {
                parityErrors++;
            }
            events++;
            eventCounted.signalAll();
        } finally {
            lock.unlock();
        }
    }

    /** The server reported its modem lines. */
    void modemState(int bits) {
        lock.lock();
        try {
            modemState = bits & ~ComPort.MODEMSTATE_DELTAS;
            events++;
            eventCounted.signalAll();
        } finally {
            lock.unlock();
        }
    }

    /** CTS, DSR, RI and CD as {@code SerialConstants.STATUS_*} bits, as the server last reported them. */
    int inputLines() throws IOException {
        lock.lock();
        try {
            ensureUsable();
            int flags = 0;
            flags |= (modemState & ComPort.MODEMSTATE_CTS) != 0 ? SerialConstants.STATUS_CTS : 0;
            flags |= (modemState & ComPort.MODEMSTATE_DSR) != 0 ? SerialConstants.STATUS_DSR : 0;
            flags |= (modemState & ComPort.MODEMSTATE_RI) != 0 ? SerialConstants.STATUS_RI : 0;
            flags |= (modemState & ComPort.MODEMSTATE_CD) != 0 ? SerialConstants.STATUS_CD : 0;
            return flags;
        } finally {
            lock.unlock();
        }
    }

    int takeBreakCount() throws IOException {
        lock.lock();
        try {
            ensureUsable();
            int n = breaks;
            breaks = 0;
            return n;
        } finally {
            lock.unlock();
        }
    }

    int takeParityErrorCount() throws IOException {
        lock.lock();
        try {
            ensureUsable();
            int n = parityErrors;
            parityErrors = 0;
            return n;
        } finally {
            lock.unlock();
        }
    }

    /** See {@link PortBackend#awaitEvent}. */
    long awaitEvent(long seen, int timeoutMillis) throws IOException {
        long deadline = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(Math.max(0, timeoutMillis));
        lock.lock();
        try {
            for (;;) {
                ensureUsable();
                if (events != seen || timeoutMillis == 0) {
                    return events;
                }
                if (timeoutMillis < 0) {
                    eventCounted.await();
                } else {
                    long left = deadline - System.nanoTime();
                    if (left <= 0) {
                        return events;
                    }
                    eventCounted.awaitNanos(left);
                }
            }
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            return events;
        } finally {
            lock.unlock();
        }
    }

    /** Waits {@code millis}, or less once the port is closed or the connection let go, or on an interrupt. */
    void pause(int millis) {
        long deadline = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(millis);
        lock.lock();
        try {
            for (long left; !closed && !released && (left = deadline - System.nanoTime()) > 0; ) {
                stateChanged.awaitNanos(left);
            }
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        } finally {
            lock.unlock();
        }
    }

    /** Until the connection ends or the port closes: 0 after a close, -1 after the end. */
    int awaitEnd() throws IOException {
        lock.lock();
        try {
            ensureUsable();
            while (!ended && !closed) {
                stateChanged.awaitUninterruptibly();
            }
            return closed ? 0 : -1;
        } finally {
            lock.unlock();
        }
    }

    /**
     * The reader has ended: every byte received is in the ring. Returns why nothing can be sent
     * any more.
     */
    String end(IOException error) {
        lock.lock();
        try {
            ended = true;
            if (!closed) {
                failure = error;
            }
            events++;
            signalEveryWait();
            return closed ? "Port " + name + " is closed" : "Connection to " + peer + " closed by the server"
                    + (error == null ? "" : ": " + error.getMessage());
        } finally {
            lock.unlock();
        }
    }

    /** 1 once the connection has ended while the port is open, else 0. */
    int deviceEnd() {
        lock.lock();
        try {
            return ended && !closed ? 1 : 0;
        } finally {
            lock.unlock();
        }
    }

    /** Marks the connection let go; false when it was already, or the port is closed. */
    boolean release() {
        lock.lock();
        try {
            if (released || closed) {
                return false;
            }
            released = true;
            signalEveryWait();
            return true;
        } finally {
            lock.unlock();
        }
    }

    /** Marks the port closed and ends every wait; false when it was already. */
    boolean close() {
        lock.lock();
        try {
            if (closed) {
                return false;
            }
            closed = true;
            events++;
            signalEveryWait();
            return true;
        } finally {
            lock.unlock();
        }
    }

    /** True once the reader should stop: the port closed or the connection let go. */
    boolean stopReading() {
        lock.lock();
        try {
            return closed || released;
        } finally {
            lock.unlock();
        }
    }

    /** Call with the lock. */
    private void signalEveryWait() {
        bytesArrived.signalAll();
        eventCounted.signalAll();
        stateChanged.signalAll();
    }

    /** Ends the waits here so that they look at their wake flags. */
    void wakeAll() {
        lock.lock();
        try {
            signalEveryWait();
        } finally {
            lock.unlock();
        }
    }

    /** Throws once the port is closed; call with the lock (or for a look without it). */
    private void ensureUsable() throws IOException {
        if (closed) {
            throw new IOException("Port " + name + " is closed");
        }
    }

    /** Throws unless the connection is up. */
    void ensureConnected() throws IOException {
        lock.lock();
        try {
            ensureUsable();
            if (ended || released) {
                throw new IOException("Connection to " + peer + " closed by the server"
                        + (failure == null ? "" : ": " + failure.getMessage()));
            }
        } finally {
            lock.unlock();
        }
    }
}
