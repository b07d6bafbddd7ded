// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import java.util.Objects;
import java.util.concurrent.CopyOnWriteArrayList;
import java.util.function.LongSupplier;

/**
 * The listeners of one {@link SerialPort} and the event thread that calls them. The first
 * listener starts the thread; it turns changes of the receive state (bytes, breaks, errors,
 * modem lines, a hang-up) into {@link SerialPortEvent}s until the port closes.
 */
final class PortEventDispatcher {
    private final SerialPort port;
    private final PortBackend backend;
    /** Bytes handed out by the port's reads, so new data can be told from old. */
    private final LongSupplier bytesRead;
    private final CopyOnWriteArrayList<SerialPortListener> listeners = new CopyOnWriteArrayList<>();
    private final Object lock = new Object();
    private Thread thread; // guarded by lock
    /** Listeners are called by one thread at a time, and get nothing after the hang-up. */
    private final Object fireLock = new Object();
    private boolean hangUpFired; // guarded by fireLock
    /** The event thread is inside the device queries, which a driver may hold for seconds. */
    private volatile boolean querying;
    private volatile ModemStatus lastStatus = new ModemStatus(0);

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
            if (thread == null) {
                // The lines to tell changes from, read here rather than on the event thread, so
                // that the caller's next step (for one, pulling the adapter out) does not meet a
                // status query under way, which a USB driver holds for seconds at an unplug.
                initialStatus();
                thread = new Thread(this::eventLoop, "halcyon-events " + port.getName());
                thread.setDaemon(true);
                thread.start();
            }
        }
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

    /** Whether the event thread is inside the device queries now. */
    boolean querying() {
        return querying;
    }

    /**
     * The port's receive thread saw the device hang up. The event thread reports it at once
     * from its wait; while it is inside a device query instead (a status query to a USB adapter
     * being pulled out can block for seconds), the hang-up is reported here, on the caller's
     * thread.
     */
    void deviceHungUp() {
        if (querying) {
            fireHangUp();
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
        } catch (Exception e) {
            // reported by the event thread's first wait
        }
    }

    private void eventLoop() {
        boolean pseudoTerminal = backend.isPseudoTerminal();
        long lastReceived = 0;
        while (port.isOpen()) {
            int available;
            long received;
            int breaks;
            int errors;
            ModemStatus status;
            try {
                backend.waitForEvent();
                if (port.noticeHangUp(false)) {
                    break; // at once, also while received bytes wait unread
                }
                querying = true;
                // Bytes read before the count was taken: a read in between makes the total
                // come out low, which at worst delays an event to the next wake-up.
                long readBefore = bytesRead.getAsLong();
                available = backend.available();
                received = readBefore + available;
                breaks = backend.takeBreakCount();
                errors = backend.takeParityErrorCount();
                status = pseudoTerminal ? lastStatus : new ModemStatus(backend.modemStatusFlags());
            } catch (Exception e) {
                // The port was closed, or the device hung up under the queries (a failed
                // status query is no change of the lines).
                port.noticeHangUp(false);
                break;
            } finally {
                querying = false;
            }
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
        if (port.hungUpWhileOpen()) {
            fireHangUp();
        }
    }

    /** Calls the listeners, unless the hang-up was reported already (it is the last event, once). */
    private void fire(SerialPortEvent event) {
        synchronized (fireLock) {
            if (hangUpFired) {
                return;
            }
            hangUpFired = event.type() == SerialPortEvent.Type.HANGUP;
            for (SerialPortListener listener : listeners) {
                try {
                    listener.serialEvent(event);
                } catch (RuntimeException e) {
                    System.getLogger(SerialPort.class.getName())
                            .log(System.Logger.Level.WARNING, "serial port listener failed on " + event, e);
                }
            }
        }
    }
}
