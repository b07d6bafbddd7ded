// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.conformance;

import com.corvid.comm.SerialPort;
import java.io.IOException;

/**
 * A connection whose port is opened by name: it keeps the port and the device, opens the port
 * again on the same device, and closes the port before whatever else the backend holds.
 */
public abstract class PortConnection implements Backend.Connection {
    private final Device device;
    private SerialPort port;

    /**
     * A connection on {@code device}; the subclass calls {@link #start} once it is ready.
     *
     * @param device the device side
     */
    protected PortConnection(Device device) {
        this.device = device;
    }

    /**
     * Opens a port on the device.
     *
     * @return the open port
     * @throws IOException the open failed
     */
    protected abstract SerialPort open() throws IOException;

    /**
     * Lets go of what the backend holds besides the port (a server, a pseudo-terminal); the
     * port is closed by then.
     */
    protected abstract void release();

    /**
     * Waits, after the port closed, until the device can take a new one.
     *
     * @throws IOException the device does not come free
     */
    protected void awaitFree() throws IOException {}

    /**
     * Opens the first port; on failure lets go of everything.
     *
     * @throws IOException the open failed
     */
    protected final void start() throws IOException {
        try {
            port = open();
        } catch (IOException | RuntimeException e) {
            close();
            throw e;
        }
    }

    @Override
    public final SerialPort port() {
        return port;
    }

    @Override
    public final Device device() {
        return device;
    }

    @Override
    public final SerialPort reopen() throws IOException {
        port.close();
        awaitFree();
        port = open();
        return port;
    }

    @Override
    public final void close() {
        try {
            if (port != null) {
                port.close();
            }
        } catch (IOException e) {
            // closed already, or hung up
        }
        release();
    }
}
