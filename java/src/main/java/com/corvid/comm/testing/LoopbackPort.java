// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.testing;

import com.corvid.comm.SerialPort;
import com.corvid.comm.loop.LoopPorts;
import java.io.IOException;

/**
 * A serial port whose device echoes: what it writes it reads back, as through a loopback plug
 * (DTR wired to its own DSR and CD, RTS to its own CTS, a break sent comes back as a break).
 * {@code SerialPort.open("loop://")} opens such a port too; this class adds a name to open it
 * by again and the faults of its end.
 *
 * <p>Thread-safety: every method may be called from any thread.
 */
public final class LoopbackPort implements AutoCloseable {
    private final PortEnd end = new PortEnd(LoopPorts.newLoopback());

    private LoopbackPort() {}

    /**
     * Makes a loopback device; no port is open on it yet.
     *
     * @return the device
     */
    public static LoopbackPort open() {
        return new LoopbackPort();
    }

    /**
     * The device's end: its name, faults and lines.
     *
     * @return the end
     */
    public PortEnd end() {
        return end;
    }

    /**
     * The port on the device ({@link PortEnd#port}).
     *
     * @return the port, opened on the first call
     * @throws IOException the open failed
     */
    public SerialPort port() throws IOException {
        return end.port();
    }

    /**
     * Paces the echo at the line rate of the port's settings ({@link NullModemPair#setPaced}).
     *
     * @param paced whether bytes take their line time
     */
    public void setPaced(boolean paced) {
        end.loopEnd().setPaced(paced);
    }

    /**
     * Closes the port {@link #port} opened and takes the name back.
     *
     * @throws IOException the port's close failed
     */
    @Override
    public void close() throws IOException {
        LoopPorts.unregister(end.loopEnd());
        end.closePort();
    }
}
