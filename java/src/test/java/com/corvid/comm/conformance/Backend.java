// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.conformance;

import com.corvid.comm.SerialPort;
import java.io.IOException;
import java.nio.file.Path;

/**
 * One kind of port the conformance table runs on. A new backend (a loop port, a reconnecting
 * port) is one more implementation: its traits and how to connect a port to a device.
 */
public interface Backend {
    /** How the port reaches its device. */
    enum Transport {
        /** A device of this machine, through the native library. */
        LOCAL,
        /** A telnet serial port server: settings, lines, breaks and purges go to the server. */
        RFC2217,
        /** The bytes alone over TCP: settings stay in the port, purges and breaks are refused. */
        RAW
    }

    /** What {@code sendBreak} and {@code setBreak} do. */
    enum Breaks {
        /** The break goes out and the calls return normally. */
        SENT,
        /** The device cannot send one (a pty): {@code UnsupportedPortOperationException}. */
        REFUSED,
        /**
         * A raw connection carries no line conditions: the classic break is taken and has no
         * effect, as settings, DTR and RTS are; a timed break and a held one are refused.
         */
        IGNORED
    }

    /** What DTR requests do. */
    enum ModemLines {
        /** Real lines: DTR follows the request. */
        REAL,
        /** None (a pseudo-terminal, also behind a server that says so): raising DTR is refused. */
        NONE,
        /** A server that does not answer for a device without lines: a refusal, never a guess. */
        UNANSWERED,
        /**
         * A server that keeps DTR and RTS for a device without lines (a pseudo-terminal) and
         * answers with them: requests are taken, DTR reads as set, the device's lines all off.
         */
        KEPT,
        /** A raw connection: requests are taken, the lines read all off. */
        IGNORED
    }

    /** What a frame the device cannot hold (7E1 on a pseudo-terminal) gives. */
    enum Frames {
        /** The device holds what is asked (a real UART, or nothing to hold on a raw connection). */
        AS_ASKED,
        /** A pseudo-terminal: the call succeeds and the settings read back 8N1. */
        PTY_8N1,
        /**
         * A server that applies without reading back: its answer is all the client can know, so
         * the settings read back are what it answered, or it refuses and nothing changed. The
         * table prints which.
         */
        SERVER_ANSWER
    }

    /** What RS-485 settings give. */
    enum Rs485 {
        /** {@code UnsupportedPortOperationException}, nothing changed (a pty, a network port, most UARTs). */
        REFUSED,
        /** A driver that may have it: taken and read back, or refused with nothing changed. */
        EITHER
    }

    /**
     * What the rows expect of this backend.
     *
     * @param transport how the port reaches the device
     * @param breaks what breaks do
     * @param modemLines what DTR requests do
     * @param frames what a frame the device cannot hold gives
     * @param lowLatency whether the driver has a low-latency mode
     * @param rs485 what RS-485 settings give
     * @param reopen how many times the event row opens a fresh port (each open is a fresh race)
     * @param follows whether the port follows its device across a hang-up (opened by identity):
     *     the hang-up is then a gap, not the port's end
     */
    record Traits(Transport transport, Breaks breaks, ModemLines modemLines, Frames frames, boolean lowLatency,
            Rs485 rs485, int reopen, boolean follows) {
        /**
         * The traits of a port that ends with its device.
         *
         * @param transport how the port reaches the device
         * @param breaks what breaks do
         * @param modemLines what DTR requests do
         * @param frames what a frame the device cannot hold gives
         * @param lowLatency whether the driver has a low-latency mode
         * @param rs485 what RS-485 settings give
         * @param reopen how many times the event row opens a fresh port
         */
        public Traits(Transport transport, Breaks breaks, ModemLines modemLines, Frames frames, boolean lowLatency,
                Rs485 rs485, int reopen) {
            this(transport, breaks, modemLines, frames, lowLatency, rs485, reopen, false);
        }
    }

    /** An open port with its device. */
    interface Connection extends AutoCloseable {
        /**
         * The port under test.
         *
         * @return the port most recently opened
         */
        SerialPort port();

        /**
         * The device side.
         *
         * @return the device
         */
        Device device();

        /**
         * Closes the port and opens a new one on the same device.
         *
         * @return the new port, which {@link #port} returns from now on
         * @throws IOException the open failed
         */
        SerialPort reopen() throws IOException;

        /** Closes the port and the device. */
        @Override
        void close();
    }

    /**
     * The backend's name in the table.
     *
     * @return for example "native pty"
     */
    String label();

    /**
     * What the rows expect.
     *
     * @return the traits
     */
    Traits traits();

    /**
     * Opens a port on a fresh device at 9600 8N1 (aborting the test where the backend is not
     * available here, with the reason).
     *
     * @param dir a directory for logs and configuration
     * @return the connection
     * @throws Exception the backend failed to start
     */
    Connection connect(Path dir) throws Exception;
}
