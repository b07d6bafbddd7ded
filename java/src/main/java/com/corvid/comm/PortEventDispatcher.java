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

    private void eventLoop() {
        boolean pseudoTerminal = backend.isPseudoTerminal();
        long lastReceived = 0;
        ModemStatus lastStatus = new ModemStatus(0);
        try {
            lastStatus = new ModemStatus(backend.modemStatusFlags());
        } catch (Exception e) {
            // reported by the first wait below
        }
        while (port.isOpen()) {
            int available;
            long received;
            int breaks;
            int errors;
            ModemStatus status;
            try {
                backend.waitForEvent();
                // Bytes read before the count was taken: a read in between makes the total
                // come out low, which at worst delays an event to the next wake-up.
                long readBefore = bytesRead.getAsLong();
                available = backend.available();
                received = readBefore + available;
                breaks = backend.takeBreakCount();
                errors = backend.takeParityErrorCount();
                status = pseudoTerminal ? lastStatus : new ModemStatus(backend.modemStatusFlags());
            } catch (Exception e) {
                break; // the port was closed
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
            fire(new SerialPortEvent(port, SerialPortEvent.Type.HANGUP, 0, lastStatus, lastStatus));
        }
    }

    private void fire(SerialPortEvent event) {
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
