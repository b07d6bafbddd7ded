// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import com.corvid.comm.backend.PortBackend;
import java.io.IOException;
import java.util.Objects;
import java.util.concurrent.CopyOnWriteArrayList;
import java.util.concurrent.TimeUnit;
import java.util.function.LongSupplier;

/**
 * The listeners of one {@link SerialPort} and the event thread that calls them. The first
 * listener starts the thread; it turns changes of the receive state (bytes, breaks, errors,
 * modem lines, a hang-up) into {@link SerialPortEvent}s until the port closes.
 */
final class PortEventDispatcher {
    /**
     * How long a close waits for a device query under way before it lets the event thread end
     * by itself: a query takes milliseconds, but a driver may hold one for seconds (a USB
     * adapter asked for its lines as it is pulled out).
     */
    private static final long QUERY_GRACE_NANOS = TimeUnit.MILLISECONDS.toNanos(50);

    private final SerialPort port;
    private final PortBackend backend;
    /** Bytes handed out by the port's reads, so new data can be told from old. */
    private final LongSupplier bytesRead;
    private final CopyOnWriteArrayList<SerialPortListener> listeners = new CopyOnWriteArrayList<>();
    /** Guards the thread and its query state; notified when either changes. */
    private final Object lock = new Object();
    private boolean started; // guarded by lock
    private Thread thread; // guarded by lock
    /** The event thread is inside the device queries, since queryStartNanos. */
    private boolean querying; // guarded by lock
    private long queryStartNanos; // guarded by lock
    private boolean loopEnded; // guarded by lock
    /** Listeners are called by one thread at a time, and get nothing after the hang-up or the close. */
    private final Object fireLock = new Object();
    private boolean hangUpFired; // guarded by fireLock
    private volatile ModemStatus lastStatus = new ModemStatus(0);
    /** The event thread's queries failed on the last pass (the port being open). */
    private boolean failing; // event thread only
    /** The pause after a failed pass of queries. */
    private static final long FAILURE_PAUSE_MILLIS = 100;

    PortEventDispatcher(SerialPort port, PortBackend backend, LongSupplier bytesRead) {
        this.port = port;
        this.backend = backend;
        this.bytesRead = bytesRead;
    }

    /** Registers a listener; the first one starts the event thread. */
    void add(SerialPortListener listener) {
        Objects.requireNonNull(listener, "listener");
        synchronized (lock) {
            listeners.add(listener);
            if (started) {
                return;
            }
            started = true;
        }
        // The lines to tell changes from, read here rather than on the event thread, so that the
        // caller's next step (for one, pulling the adapter out) does not meet a status query
        // under way, which a USB driver holds for seconds at an unplug. Not under the lock,
        // which a close takes.
        initialStatus();
        // A virtual thread where the JVM has them: its waits park (see awaitNext), so that an
        // idle port with a listener holds no operating-system thread.
        Thread events = VirtualThreads.newThread("halcyon-events " + port.getName(), this::eventLoop);
        synchronized (lock) {
            thread = events;
        }
        events.start();
    }

    void remove(SerialPortListener listener) {
        listeners.remove(listener);
    }

    /** The event thread, or null when no listener was ever added. */
    Thread thread() {
        synchronized (lock) {
            return thread;
        }
    }

    /**
     * Waits, once the port is closed, until the event thread has ended, at most {@code
     * limitMillis}; but not for a device query that has been under way for longer than a
     * moment: the thread then ends by itself when the driver lets go, and calls no listener
     * any more (the port is closed). Returns at once on the event thread itself and in a
     * listener (which holds the listeners' lock the event thread would wait for).
     */
    void awaitEnd(long limitMillis) throws InterruptedException {
        Thread events = thread();
        if (events == null || events == Thread.currentThread() || Thread.holdsLock(fireLock)) {
            return;
        }
        long deadline = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(limitMillis);
        synchronized (lock) {
            while (!loopEnded && events.getState() != Thread.State.NEW) {
                long until = querying ? Math.min(deadline, queryStartNanos + QUERY_GRACE_NANOS) : deadline;
                long left = until - System.nanoTime();
                if (left <= 0) {
                    return;
                }
                TimeUnit.NANOSECONDS.timedWait(lock, left);
            }
        }
        events.join(Math.max(1, TimeUnit.NANOSECONDS.toMillis(deadline - System.nanoTime())));
    }

    /**
     * The port's receive thread saw the device hang up. The event thread reports it at once
     * from its wait; while it is inside a device query instead (a status query to a USB adapter
     * being pulled out can block for seconds), the hang-up is reported here, on the caller's
     * thread. The port has recorded the hang-up before this call, and the event thread checks
     * for it under the same lock before it starts its queries, so one of the two reports it
     * at once.
     */
    void deviceHungUp() {
        boolean report;
        synchronized (lock) {
            report = querying;
        }
        if (report) {
            fireHangUp();
        }
    }

    /** Reports a change of a followed device (gone, back) to the listeners, on the caller's thread. */
    void deviceChanged(SerialPortEvent.Type type) {
        ModemStatus status = lastStatus;
        fire(new SerialPortEvent(port, type, 0, status, status));
    }

    /**
     * Starts the device queries of one pass, unless the port is closed or the device has hung
     * up (then no query is sent: a driver may hold one to a device that is going for seconds).
     */
    private boolean beginQueries() {
        synchronized (lock) {
            if (!port.isOpen() || port.state().noticeHangUp(false)) {
                return false;
            }
            querying = true;
            queryStartNanos = System.nanoTime();
            lock.notifyAll();
            return true;
        }
    }

    private void endQueries() {
        synchronized (lock) {
            querying = false;
            lock.notifyAll();
        }
    }

    private void fireHangUp() {
        ModemStatus status = lastStatus;
        fire(new SerialPortEvent(port, SerialPortEvent.Type.HANGUP, 0, status, status));
    }

    private void initialStatus() {
        if (backend.isPseudoTerminal()) {
            return;
        }
        try {
            lastStatus = new ModemStatus(backend.modemStatusFlags());
        } catch (Throwable e) {
            // No change to tell from yet; the event thread, started whatever this query did
            // (the listener is registered), asks again.
        }
    }

    private void eventLoop() {
        boolean pseudoTerminal = backend.isPseudoTerminal();
        try {
            loop(pseudoTerminal);
        } finally {
            synchronized (lock) {
                loopEnded = true;
                lock.notifyAll();
            }
        }
    }

    private void loop(boolean pseudoTerminal) {
        long lastReceived = 0;
        // The event count is taken before the first look at the receive state, so that bytes
        // that arrive at any moment after it end the next wait at once.
        long seen;
        try {
            seen = backend.awaitEvent(Long.MIN_VALUE, 0);
        } catch (Throwable e) {
            seen = 0; // the first pass looks at once
        }
        boolean first = true;
        while (port.isOpen()) {
            int available;
            long received;
            int breaks;
            int errors;
            ModemStatus status;
            try {
                boolean firstPass = first;
                if (!first) {
                    seen = awaitNext(seen, backend.modemLinePollMillis());
                }
                first = false;
                if (!beginQueries()) {
                    break; // at once, also while received bytes wait unread
                }
                // Bytes read before the count was taken: a read in between makes the total
                // come out low, which at worst delays an event to the next wake-up.
                long readBefore = bytesRead.getAsLong();
                available = backend.available();
                received = readBefore + available;
                breaks = backend.takeBreakCount();
                errors = backend.takeParityErrorCount();
                // The first pass of a polled device asks only for what came already (add() read
                // the lines just before): a line query right after addListener would meet the
                // caller's next step, and a USB adapter's driver holds an unplug for seconds behind
                // a query under way; its next poll sees a change made meanwhile. A backend that
                // tells of line changes itself is asked at once, since a change between add()'s
                // query and the count taken above would come as no later event.
                status = pseudoTerminal || (firstPass && backend.modemLinePollMillis() >= 0) ? lastStatus
                        : new ModemStatus(backend.modemStatusFlags());
            } catch (Throwable e) {
                endQueries();
                // The port was closed, or the device hung up under the queries: the end. Any other
                // failure is no change (a failed status query is no change of the lines): this pass
                // reports nothing, and the thread, which lives as long as the port, asks again.
                if (portEnded()) {
                    break;
                }
                queryFailed(e);
                continue;
            }
            endQueries();
            failing = false;
            if (breaks > 0) {
                fire(new SerialPortEvent(port, SerialPortEvent.Type.BREAK, breaks, status, status));
            }
            if (errors > 0) {
                fire(new SerialPortEvent(port, SerialPortEvent.Type.PARITY_ERROR, errors, status, status));
            }
            if (!status.equals(lastStatus)) {
                fire(new SerialPortEvent(port, SerialPortEvent.Type.MODEM_LINES, 0, lastStatus, status));
                lastStatus = status;
            }
            if (available > 0 && received > lastReceived) {
                fire(new SerialPortEvent(port, SerialPortEvent.Type.DATA_AVAILABLE, available, status, status));
                lastReceived = received;
            }
        }
        if (port.state().hungUpWhileOpen()) {
            fireHangUp();
        }
    }

    /**
     * Waits while the event count is {@code seen}, at most {@code timeoutMillis} (negative: no
     * limit). On a virtual thread the wait parks until the backend tells of an event; an
     * interrupt of this thread, which belongs to the port, is dropped there, as the backend's
     * own wait ignores it.
     */
    private long awaitNext(long seen, int timeoutMillis) throws IOException {
        if (ParkedWait.onVirtualThread()) {
            ParkedWait.End end = ParkedWait.untilEvent(backend, seen, PortReader.deadlineAfter(timeoutMillis));
            if (end == ParkedWait.End.INTERRUPTED) {
                Thread.interrupted();
            }
            if (end != ParkedWait.End.UNSUPPORTED) {
                return backend.awaitEvent(Long.MIN_VALUE, 0);
            }
        }
        return backend.awaitEvent(seen, timeoutMillis);
    }

    /** Whether the port was closed or its device ended; a failure to tell is no end. */
    private boolean portEnded() {
        if (!port.isOpen()) {
            return true;
        }
        try {
            return port.state().noticeHangUp(false);
        } catch (Throwable e) {
            return false;
        }
    }

    /**
     * A query failed while the port is open: logged once for a run of failures, and the next
     * pass comes after a pause, so that a call that keeps failing does not keep the thread busy.
     */
    private void queryFailed(Throwable e) {
        if (!failing) {
            failing = true;
            System.getLogger(SerialPort.class.getName()).log(System.Logger.Level.WARNING,
                    "event queries failed on " + port.getName() + "; the events go on", e);
        }
        try {
            Thread.sleep(FAILURE_PAUSE_MILLIS);
        } catch (InterruptedException interrupted) {
            Thread.currentThread().interrupt();
        }
    }

    /**
     * Calls the listeners, unless the hang-up was reported already (it is the last event, once)
     * or the port was closed (a close does not wait for a query held up in the driver, whose
     * results come too late).
     */
    private void fire(SerialPortEvent event) {
        synchronized (fireLock) {
            if (hangUpFired || port.state().closedByUser()) {
                return;
            }
            hangUpFired = event.type() == SerialPortEvent.Type.HANGUP;
            for (SerialPortListener listener : listeners) {
                try {
                    listener.serialEvent(event);
                } catch (Throwable e) {
                    // Whatever a listener throws (a StackOverflowError too) is its own fault: the
                    // event thread, which lives as long as the port, goes on with the next one.
                    System.getLogger(SerialPort.class.getName())
                            .log(System.Logger.Level.WARNING, "serial port listener failed on " + event, e);
                }
            }
        }
    }
}
