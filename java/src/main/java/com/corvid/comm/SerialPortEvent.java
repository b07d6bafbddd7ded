// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

/**
 * Something that happened on an open serial port, delivered to its {@link SerialPortListener}s.
 * Immutable, so safe to share between threads.
 */
public final class SerialPortEvent {
    /** What happened. */
    public enum Type {
        /** New received bytes wait to be read; {@link #count} tells how many wait in all. */
        DATA_AVAILABLE,
        /** Breaks were received; {@link #count} tells how many since the last event. */
        BREAK,
        /** Bytes were received with a parity or framing error; {@link #count} tells how many. */
        PARITY_ERROR,
        /** A modem status line changed; see {@link #oldStatus} and {@link #newStatus}. */
        MODEM_LINES,
        /** The device hung up or failed; the port is closed once its unread bytes are read. */
        HANGUP,
        /**
         * The device of a port that follows it ({@link SerialPort#openFollowing}) went; the port
         * stays open and waits for it. Bytes received before can still be read.
         */
        DEVICE_GONE,
        /** The device of a port that follows it is back, with the port's settings and lines put back. */
        DEVICE_BACK
    }

    private final SerialPort port;
    private final Type type;
    private final int count;
    private final ModemStatus oldStatus;
    private final ModemStatus newStatus;

    SerialPortEvent(SerialPort port, Type type, int count, ModemStatus oldStatus, ModemStatus newStatus) {
        this.port = port;
        this.type = type;
        this.count = count;
        this.oldStatus = oldStatus;
        this.newStatus = newStatus;
    }

    /**
     * The port the event happened on.
     *
     * @return the port
     */
    public SerialPort port() {
        return port;
    }

    /**
     * What happened.
     *
     * @return the event's type
     */
    public Type type() {
        return type;
    }

    /**
     * Bytes available, breaks or errors, depending on the type.
     *
     * @return the count; 0 for the other types
     */
    public int count() {
        return count;
    }

    /**
     * The modem lines before the change.
     *
     * @return the lines before a {@link Type#MODEM_LINES} change, else the current ones
     */
    public ModemStatus oldStatus() {
        return oldStatus;
    }

    /**
     * The modem lines after the change.
     *
     * @return the lines after a {@link Type#MODEM_LINES} change, else the current ones
     */
    public ModemStatus newStatus() {
        return newStatus;
    }

    @Override
    public String toString() {
        switch (type) {
            case MODEM_LINES:
                return type + " " + oldStatus + " -> " + newStatus;
            case HANGUP:
            case DEVICE_GONE:
            case DEVICE_BACK:
                return type.toString();
            default:
                return type + " " + count;
        }
    }
}
