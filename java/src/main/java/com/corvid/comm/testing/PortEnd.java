// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.testing;

import com.corvid.comm.SerialConstants;
import com.corvid.comm.SerialPort;
import com.corvid.comm.SerialPortSettings;
import com.corvid.comm.loop.LoopEnd;
import java.io.IOException;
import java.util.Objects;

/**
 * One end of a {@link NullModemPair} or a {@link LoopbackPort}: a device in this JVM that a
 * {@link SerialPort} opens by {@link #name}, with the faults a test can inject on it ({@link
 * #faults}) and the input lines it can force ({@link #forceLine}). Every port rule (read modes,
 * deadlines, events, the hang-up) is the port's own, as on any other device.
 *
 * <p>Thread-safety: every method may be called from any thread.
 */
public final class PortEnd {
    /** An input line of an end, as its port sees it. */
    public enum Line {
        /** Clear to send: the other end's RTS. */
        CTS(SerialConstants.STATUS_CTS),
        /** Data set ready: the other end's DTR. */
        DSR(SerialConstants.STATUS_DSR),
        /** Carrier detect: the other end's DTR. */
        CD(SerialConstants.STATUS_CD),
        /** Ring indicator: off unless forced. */
        RI(SerialConstants.STATUS_RI);

        final int bit;

        Line(int bit) {
            this.bit = bit;
        }
    }

    private final LoopEnd end;
    private final PortFaults faults;
    private SerialPort port; // guarded by this

    PortEnd(LoopEnd end) {
        this.end = end;
        this.faults = new PortFaults(end);
    }

    /**
     * The name a port opens this end by, as {@code SerialPort.open(name)} takes it: hand it to
     * the code under test in place of a device path.
     *
     * @return a {@code loop://} name
     */
    public String name() {
        return end.name();
    }

    /**
     * The port of this end, opened at {@link SerialPortSettings#DEFAULT} on the first call; the
     * same port on later calls, also once it is closed or its device ended ({@link #reopen}
     * opens a new one).
     *
     * @return the port
     * @throws IOException the open failed (the end is unplugged, or a port is open on it already)
     */
    public synchronized SerialPort port() throws IOException {
        if (port == null) {
            port = SerialPort.open(end.name(), SerialPortSettings.DEFAULT);
        }
        return port;
    }

    /**
     * Closes the port of {@link #port} if there is one and opens a new one on this end.
     *
     * @param settings the new port's settings
     * @return the new port, which {@link #port} returns from now on
     * @throws IOException the open failed
     */
    public synchronized SerialPort reopen(SerialPortSettings settings) throws IOException {
        Objects.requireNonNull(settings, "settings");
        closePort();
        port = SerialPort.open(end.name(), settings);
        return port;
    }

    /** Closes the port of {@link #port}, if there is one. */
    synchronized void closePort() throws IOException {
        SerialPort open = port;
        port = null;
        if (open != null) {
            open.close();
        }
    }

    /**
     * The faults a test can inject on this end.
     *
     * @return the end's faults
     */
    public PortFaults faults() {
        return faults;
    }

    /**
     * Forces an input line of this end on or off, whatever the other end does with the line
     * wired to it; the port hears the change as an event.
     *
     * @param line the line
     * @param on its level
     */
    public void forceLine(Line line, boolean on) {
        end.forceLine(line.bit, on);
    }

    /**
     * Lets a forced line follow the wiring again.
     *
     * @param line the line
     */
    public void followWiring(Line line) {
        end.forceLine(line.bit, null);
    }

    /**
     * The modem lines of this end as its port sees them, whether or not a port is open.
     *
     * @return {@code SerialConstants.STATUS_*} bits
     */
    public int lines() {
        return end.lines();
    }

    /**
     * Whether the cable of this end paces its bytes at the line rate ({@link NullModemPair#setPaced}).
     *
     * @return true when paced
     */
    public boolean paced() {
        return end.paced();
    }

    /** Forces an input line of the other end, as the device on this end drives it. */
    void forceLineAtOtherEnd(Line line, boolean on) {
        end.peer().forceLine(line.bit, on);
    }

    LoopEnd loopEnd() {
        return end;
    }

    @Override
    public String toString() {
        return "PortEnd[" + end.name() + "]";
    }
}
