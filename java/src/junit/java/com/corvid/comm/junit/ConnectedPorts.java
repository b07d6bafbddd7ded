// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.junit;

import com.corvid.comm.SerialPort;
import com.corvid.comm.SerialPortSettings;
import com.corvid.comm.testing.NullModemPair;
import com.corvid.comm.testing.VirtualNullModem;
import java.io.IOException;

/**
 * Two ports joined as by a null-modem cable, handed to a test by {@link PortPairExtension} and
 * closed by it after the test, at {@link SerialPortSettings#DEFAULT}. The pure-Java ports open on
 * first use (bytes sent to an end before wait for its port); the pseudo-terminals' ports are open
 * from the start, since a terminal drops what arrived before its port opened. The names open an
 * end again (once its port here is closed), for code under test that opens its port itself.
 */
public final class ConnectedPorts implements AutoCloseable {
    private final PortPair.Kind kind;
    private final NullModemPair java;
    private final VirtualNullModem pty;
    private SerialPort a; // pty kind only; guarded by this
    private SerialPort b;

    private ConnectedPorts(PortPair.Kind kind, NullModemPair java, VirtualNullModem pty) {
        this.kind = kind;
        this.java = java;
        this.pty = pty;
    }

    static ConnectedPorts open(PortPair.Kind kind) throws IOException {
        if (kind == PortPair.Kind.JAVA) {
            return new ConnectedPorts(kind, NullModemPair.open(), null);
        }
        ConnectedPorts ports = new ConnectedPorts(kind, null, VirtualNullModem.open());
        try {
            ports.a();
            ports.b();
        } catch (IOException | RuntimeException e) {
            ports.close();
            throw e;
        }
        return ports;
    }

    /**
     * What joins the ports.
     *
     * @return the kind
     */
    public PortPair.Kind kind() {
        return kind;
    }

    /**
     * The name of end A, for {@code SerialPort.open}.
     *
     * @return a {@code loop://} name or a pseudo-terminal's path
     */
    public String nameA() {
        return kind == PortPair.Kind.JAVA ? java.endA().name() : pty.endA();
    }

    /**
     * The name of end B.
     *
     * @return a {@code loop://} name or a pseudo-terminal's path
     */
    public String nameB() {
        return kind == PortPair.Kind.JAVA ? java.endB().name() : pty.endB();
    }

    /**
     * The port on end A, opened on the first call.
     *
     * @return the port
     * @throws IOException the open failed
     */
    public synchronized SerialPort a() throws IOException {
        if (kind == PortPair.Kind.JAVA) {
            return java.a();
        }
        if (a == null) {
            a = SerialPort.open(pty.endA(), SerialPortSettings.DEFAULT);
        }
        return a;
    }

    /**
     * The port on end B, opened on the first call.
     *
     * @return the port
     * @throws IOException the open failed
     */
    public synchronized SerialPort b() throws IOException {
        if (kind == PortPair.Kind.JAVA) {
            return java.b();
        }
        if (b == null) {
            b = SerialPort.open(pty.endB(), SerialPortSettings.DEFAULT);
        }
        return b;
    }

    /**
     * The pure-Java pair behind the ports, for its faults and lines.
     *
     * @return the pair
     * @throws IllegalStateException the ports are pseudo-terminals
     */
    public NullModemPair javaPair() {
        if (java == null) {
            throw new IllegalStateException("a pseudo-terminal pair has no faults or modem lines to drive; ask for "
                    + "@PortPair(PortPair.Kind.JAVA)");
        }
        return java;
    }

    /** Closes both ports and what joins them. */
    @Override
    public synchronized void close() throws IOException {
        IOException failure = null;
        for (AutoCloseable c : new AutoCloseable[] {a, b, java, pty}) {
            if (c == null) {
                continue;
            }
            try {
                c.close();
            } catch (Exception e) {
                if (failure == null) {
                    failure = new IOException("closing the connected ports failed", e);
                } else {
                    failure.addSuppressed(e);
                }
            }
        }
        if (failure != null) {
            throw failure;
        }
    }

    @Override
    public String toString() {
        return "ConnectedPorts[" + kind + ": " + nameA() + ", " + nameB() + "]";
    }
}
