// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import com.corvid.comm.SerialPort.ReadMode;
import com.corvid.comm.backend.PortBackend;
import java.io.IOException;
import java.io.InterruptedIOException;
import java.util.Objects;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicLong;

/**
 * The read rules of a port, once for every backend: the read with a minimum count and one wait,
 * the read modes with a deadline for the whole read and an inter-byte timeout, the framing byte,
 * interrupts of a waiting reader, and end of stream after the device's end. The backend only
 * takes bytes and waits as it is told; a wait that an interrupt should end is woken through
 * {@link Interruption}, so no reader wakes on its own to look for one.
 */
final class PortReader {
    static final long NO_DEADLINE = Long.MAX_VALUE;
    static final long NOW = Long.MIN_VALUE;

    // The classes of a wait, loaded with this one on the thread that opens a port: a virtual
    // thread that loads a class holds its carrier meanwhile, and the first reads of many ports
    // come at once.
    static {
        for (Class<?> wait : new Class<?>[] {ParkedWait.class, ParkedWait.End.class, VirtualThreads.class,
                Interruption.class}) {
            try {
                Class.forName(wait.getName(), true, wait.getClassLoader());
            } catch (ClassNotFoundException e) {
                throw new NoClassDefFoundError(wait.getName());
            }
        }
    }

    private final String name;
    private final PortBackend backend;
    private final PortState state;
    private volatile int framingByte = -1;
    /** Bytes handed out by reads, so the event thread can tell new data from old. */
    private final AtomicLong bytesRead = new AtomicLong();

    PortReader(String name, PortBackend backend, PortState state) {
        this.name = name;
        this.backend = backend;
        this.state = state;
    }

    long bytesRead() {
        return bytesRead.get();
    }

    /**
     * Counts bytes that a read outside this class took from the backend (a channel's read into
     * a direct buffer's memory), so that the event thread tells new data from old.
     */
    void countRead(int n) {
        bytesRead.addAndGet(n);
    }

    int framingByte() {
        return framingByte;
    }

    /** The nanoTime deadline of a timeout: NO_DEADLINE for negative, NOW for 0. */
    static long deadlineAfter(int timeoutMillis) {
        if (timeoutMillis < 0) {
            return NO_DEADLINE;
        }
        if (timeoutMillis == 0) {
            return NOW;
        }
        return System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(timeoutMillis);
    }

    /** The wait left until {@code deadline} in whole milliseconds (rounded up): -1 for none, 0 when past. */
    private static int millisUntil(long deadline) {
        if (deadline == NO_DEADLINE) {
            return -1;
        }
        if (deadline == NOW) {
            return 0;
        }
        long left = deadline - System.nanoTime();
        if (left <= 0) {
            return 0;
        }
        return (int) Math.min(Integer.MAX_VALUE, TimeUnit.NANOSECONDS.toMillis(left + 999_999));
    }

    /** The read with a minimum count and one wait (see {@link SerialPort#read(byte[], int, int, int, int)}). */
    int read(byte[] buffer, int offset, int length, int timeoutMillis, int minimum) throws IOException {
        Objects.checkFromIndexSize(offset, length, buffer.length);
        if (minimum < 1) {
            throw new IllegalArgumentException("minimum must be at least 1: " + minimum);
        }
        if (nothingLeftAfterEnd()) {
            return endOfStream();
        }
        state.ensureReadable();
        if (length == 0) {
            return 0;
        }
        int needed = Math.min(length, minimum);
        if (timeoutMillis < 0) {
            // Without a time limit: until the minimum, the framing byte, or the end.
            int done = 0;
            for (;;) {
                long r = receiveAfter(buffer, offset, length, done, needed - done, -1, -1);
                if (r < 0) {
                    return done; // a close during the read: the bytes taken return, the next call reports it
                }
                done += PortBackend.count(r);
                int why = PortBackend.why(r);
                if (why == PortBackend.ENDED) {
                    return done > 0 ? done : endOfStream();
                }
                if (done >= needed || (why == PortBackend.FRAMED && done > 0)) {
                    return done;
                }
            }
        }
        // What is there now; then, with a positive timeout, one wait for more, which ends on the
        // first arrival, the framing byte, or the time.
        long r = receive(buffer, offset, length, 0, -1, 0, 0);
        int done = PortBackend.count(r);
        int why = PortBackend.why(r);
        if (why == PortBackend.ENDED) {
            return done > 0 ? done : endOfStream();
        }
        if (timeoutMillis == 0 || done >= needed || why == PortBackend.FRAMED) {
            return done;
        }
        long deadline = deadlineAfter(timeoutMillis);
        for (int wait; (wait = millisUntil(deadline)) > 0; ) {
            r = receiveAfter(buffer, offset, length, done, 1, -1, wait);
            if (r < 0) {
                return done;
            }
            int n = PortBackend.count(r);
            done += n;
            why = PortBackend.why(r);
            if (why == PortBackend.ENDED) {
                return done > 0 ? done : endOfStream();
            }
            if (n > 0 || why == PortBackend.ENOUGH || why == PortBackend.TIMED_OUT) {
                return done;
            }
            // Woken without bytes (an interrupt is seen in receive) or a framing byte taken
            // before: the caller's time goes on.
        }
        return done;
    }

    /**
     * The mode reads: {@code deadline} in {@link System#nanoTime} terms ({@link #NO_DEADLINE},
     * or {@link #NOW} for one pass without waiting), {@code stop} the byte that ends the read
     * (-1 none), {@code interByteNanos} negative for no pause limit.
     */
    int read(byte[] buffer, int offset, int length, ReadMode mode, long deadline, int stop, long interByteNanos)
            throws IOException {
        if (nothingLeftAfterEnd()) {
            return endOfStream();
        }
        state.ensureReadable();
        if (length == 0) {
            return 0;
        }
        int done = 0;
        long lastArrival = 0;
        boolean firstPass = true;
        for (;;) {
            if (done == length || (mode == ReadMode.FIRST_BYTES && done > 0 && interByteNanos < 0)) {
                return done;
            }
            long until = deadline;
            if (done > 0 && interByteNanos >= 0) {
                until = Math.min(until, lastArrival + interByteNanos);
            }
            int wait = until == NOW ? 0 : millisUntil(until);
            if (wait == 0 && !firstPass) {
                return done;
            }
            firstPass = false;
            int minimum = wait == 0 ? 0
                    : mode == ReadMode.FIRST_BYTES || interByteNanos >= 0 ? 1 : length - done;
            long r = receiveAfter(buffer, offset, length, done, minimum, stop, wait);
            if (r < 0) {
                return done; // a close during the read: the bytes taken return, the next call reports it
            }
            int n = PortBackend.count(r);
            int why = PortBackend.why(r);
            if (n > 0) {
                lastArrival = System.nanoTime();
                done += n;
            }
            if (why == PortBackend.STOP_BYTE) {
                return done;
            }
            if (why == PortBackend.ENDED) {
                return done > 0 ? done : endOfStream();
            }
            if (deadline == NOW) {
                return done;
            }
        }
    }

    /**
     * A receive after {@code done} bytes of a read: -1 when the port was closed under it with
     * bytes already taken, which the read then returns.
     */
    private long receiveAfter(byte[] buffer, int offset, int length, int done, int minimum, int stop,
            int timeoutMillis) throws IOException {
        try {
            return receive(buffer, offset + done, length - done, minimum, stop, timeoutMillis, done);
        } catch (InterruptedIOException e) {
            throw e;
        } catch (IOException e) {
            if (done > 0) {
                return -1;
            }
            throw e;
        }
    }

    /**
     * The read with line marks (see {@link SerialPort#readMarked}): what is there and, with a
     * timeout, one wait for the first byte; each byte's mark goes into {@code marks}.
     */
    int readMarked(byte[] buffer, byte[] marks, int offset, int length, int timeoutMillis) throws IOException {
        Objects.checkFromIndexSize(offset, length, buffer.length);
        Objects.checkFromIndexSize(offset, length, marks.length);
        if (nothingLeftAfterEnd()) {
            return endOfStream();
        }
        state.ensureReadable();
        if (length == 0) {
            return 0;
        }
        int[] found = new int[length];
        long[] counts = new long[2];
        long deadline = deadlineAfter(timeoutMillis);
        for (;;) {
            int wait = deadline == NOW ? 0 : millisUntil(deadline);
            long r = wait != 0 ? takeMarkedWaiting(buffer, offset, length, wait, deadline, found, counts)
                    : takeMarkedOrEnd(buffer, offset, length, 0, found, counts);
            int n = PortBackend.count(r);
            int why = PortBackend.why(r);
            if (n > 0) {
                bytesRead.addAndGet(n);
                java.util.Arrays.fill(marks, offset, offset + n, (byte) 0);
                for (int i = 0; i < counts[0]; i++) {
                    marks[offset + (found[i] >>> 8)] = (byte) found[i];
                }
                return n;
            }
            if (why == PortBackend.ENDED) {
                return endOfStream();
            }
            if (why == PortBackend.WOKEN) {
                Interruption.throwIfInterrupted("read", name, 0);
            }
            if (wait == 0 || why == PortBackend.TIMED_OUT) {
                return 0;
            }
        }
    }

    /**
     * A marked receive that may wait {@code wait} milliseconds, up to {@code deadline}: parked
     * on a virtual thread, as {@link #parkedTake} waits, else in the backend with the interrupt
     * hook armed.
     */
    private long takeMarkedWaiting(byte[] buffer, int offset, int length, int wait, long deadline, int[] found,
            long[] counts) throws IOException {
        Interruption.throwIfInterrupted("read", name, 0);
        while (ParkedWait.onVirtualThread()) {
            long seen = backend.awaitEvent(Long.MIN_VALUE, 0);
            long r = takeMarkedOrEnd(buffer, offset, length, 0, found, counts);
            if (PortBackend.count(r) > 0 || PortBackend.why(r) == PortBackend.ENDED) {
                return r;
            }
            ParkedWait.End end = ParkedWait.untilEvent(backend, seen, deadline);
            if (end == ParkedWait.End.TIMED_OUT) {
                return PortBackend.result(0, PortBackend.TIMED_OUT);
            }
            if (end == ParkedWait.End.INTERRUPTED) {
                return PortBackend.result(0, PortBackend.WOKEN);
            }
            if (end == ParkedWait.End.UNSUPPORTED) {
                wait = millisUntil(deadline);
                if (wait == 0) {
                    return PortBackend.result(0, PortBackend.TIMED_OUT);
                }
                break;
            }
        }
        Interruption hook = Interruption.arm(backend);
        try {
            return takeMarkedOrEnd(buffer, offset, length, wait, found, counts);
        } finally {
            hook.disarm();
        }
    }

    /** A marked receive, with the end after the device's end read as {@link #takeOrEnd} reads it. */
    private long takeMarkedOrEnd(byte[] buffer, int offset, int length, int timeoutMillis, int[] found,
            long[] counts) throws IOException {
        try {
            counts[0] = 0;
            return backend.receiveMarked(buffer, offset, length, timeoutMillis != 0 ? 1 : 0, timeoutMillis, found,
                    counts);
        } catch (UnsupportedPortOperationException e) {
            throw e;
        } catch (IOException e) {
            return endAfterFailure(e);
        }
    }

    /** The input stream's readNBytes: {@link ReadMode#EXACTLY} up to {@code deadline}, 0 at end of stream. */
    int readExactly(byte[] buffer, int offset, int length, long deadline) throws IOException {
        return Math.max(read(buffer, offset, length, ReadMode.EXACTLY, deadline, -1, -1), 0);
    }

    /**
     * One receive of the backend. One that may wait starts with a look at the thread's
     * interrupt and waits with the interrupt hook armed; woken without bytes by an interrupt, it
     * throws {@link InterruptedIOException} counting {@code done}, and the thread keeps its
     * interrupt status. Bytes taken are never lost to an interrupt: they return, and the next
     * wait throws.
     */
    private long receive(byte[] buffer, int offset, int length, int minimum, int stop, int timeoutMillis, int done)
            throws IOException {
        boolean waits = timeoutMillis != 0 && minimum > 0;
        long r;
        if (waits && ParkedWait.onVirtualThread()) {
            Interruption.throwIfInterrupted("read", name, done);
            r = parkedTake(buffer, offset, length, minimum, stop, timeoutMillis);
        } else if (waits) {
            Interruption.throwIfInterrupted("read", name, done);
            Interruption hook = Interruption.arm(backend);
            try {
                r = takeOrEnd(buffer, offset, length, minimum, stop, timeoutMillis);
            } finally {
                hook.disarm();
            }
        } else {
            r = takeOrEnd(buffer, offset, length, minimum, stop, 0);
        }
        int n = PortBackend.count(r);
        if (n > 0) {
            bytesRead.addAndGet(n);
        } else if (PortBackend.why(r) == PortBackend.WOKEN) {
            Interruption.throwIfInterrupted("read", name, done);
        }
        return r;
    }

    /**
     * The receive of a virtual thread: takes what is there without waiting in the backend and,
     * while that is not enough, parks until the backend tells of an event (bytes, the device's
     * end, a close), the time runs out or the thread is interrupted (which ends it as {@link
     * PortBackend#WOKEN}, as a wake does), so that the thread's carrier is never held by a wait
     * in native code. The event count is taken before each look, so that bytes arriving between
     * the look and the park end the park at once. A backend that cannot tell of events gets
     * the rest of the wait itself.
     */
    private long parkedTake(byte[] buffer, int offset, int length, int minimum, int stop, int timeoutMillis)
            throws IOException {
        long deadline = deadlineAfter(timeoutMillis);
        int taken = 0;
        for (;;) {
            long seen;
            try {
                seen = backend.awaitEvent(Long.MIN_VALUE, 0);
            } catch (IOException e) {
                return takenBefore(taken, takeOrEnd(buffer, offset + taken, length - taken, minimum - taken, stop,
                        millisUntil(deadline)));
            }
            long r;
            try {
                r = takeOrEnd(buffer, offset + taken, length - taken, minimum - taken, stop, 0);
            } catch (IOException e) {
                if (taken == 0) {
                    throw e;
                }
                return PortBackend.result(taken, PortBackend.WOKEN); // the bytes taken return; the next call fails
            }
            taken += PortBackend.count(r);
            int why = PortBackend.why(r);
            if (why != PortBackend.TIMED_OUT) {
                return PortBackend.result(taken, why);
            }
            // Not a switch: that would load a class of its own on the first parked wait.
            ParkedWait.End end = ParkedWait.untilEvent(backend, seen, deadline);
            if (end == ParkedWait.End.NOTIFIED) {
                continue;
            }
            if (end == ParkedWait.End.TIMED_OUT) {
                return PortBackend.result(taken, PortBackend.TIMED_OUT);
            }
            if (end == ParkedWait.End.INTERRUPTED) {
                return PortBackend.result(taken, PortBackend.WOKEN);
            }
            int wait = millisUntil(deadline);
            if (wait == 0) {
                return PortBackend.result(taken, PortBackend.TIMED_OUT);
            }
            Interruption hook = Interruption.arm(backend);
            try {
                return takenBefore(taken, takeOrEnd(buffer, offset + taken, length - taken, minimum - taken, stop,
                        wait));
            } finally {
                hook.disarm();
            }
        }
    }

    /** A receive's result with {@code taken} bytes of earlier passes added. */
    private static long takenBefore(int taken, long r) {
        return PortBackend.result(taken + PortBackend.count(r), PortBackend.why(r));
    }

    /**
     * A receive; a failure after the device's end (the backend closed under it) reads as the end
     * once no received byte is left to read (a failure with bytes left is not the end: they stay
     * for the next read).
     */
    private long takeOrEnd(byte[] buffer, int offset, int length, int minimum, int stop, int timeoutMillis)
            throws IOException {
        try {
            return backend.receive(buffer, offset, length, minimum, stop, timeoutMillis);
        } catch (IOException e) {
            return endAfterFailure(e);
        }
    }

    /** A failed receive: the end when the device ended and nothing is left to read, else the failure. */
    private long endAfterFailure(IOException e) throws IOException {
        if (state.hungUp() && !state.closedByUser() && available() == 0) {
            return PortBackend.result(0, PortBackend.ENDED);
        }
        if (state.closedByUser()) {
            throw state.closedException(e);
        }
        throw e;
    }

    /** True once the device ended and every byte received before was read. */
    private boolean nothingLeftAfterEnd() throws IOException {
        return state.hungUpWhileOpen() && available() == 0;
    }

    /** -1 at end of stream: the device is let go now (once it is known whether it was removed). */
    private int endOfStream() {
        state.noticeHangUp(true);
        state.releaseIfSettled();
        return -1;
    }

    /** Bytes received and ready to be read without waiting. */
    int available() throws IOException {
        try {
            if (state.closedByUser()) {
                throw state.closedException();
            }
            return backend.available();
        } catch (IOException e) {
            if (state.hungUpWhileOpen()) {
                return 0;
            }
            throw e;
        }
    }

    /** Bytes received and not yet read, also those still in the driver. */
    int inputQueueSize() throws IOException {
        state.ensureReadable();
        try {
            return backend.inputQueueSize();
        } catch (IOException e) {
            if (state.hungUpWhileOpen()) {
                return 0;
            }
            throw e;
        }
    }

    /** Sets (0 to 255) or clears (-1) the framing byte. */
    void setFramingByte(int value) throws IOException {
        state.ensureReadable();
        try {
            backend.setFramingByte(value);
        } catch (IOException e) {
            if (!state.hungUpWhileOpen()) {
                throw e;
            }
        }
        framingByte = value;
    }
}
