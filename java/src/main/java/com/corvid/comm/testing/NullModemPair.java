// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.testing;

import com.corvid.comm.SerialPort;
import com.corvid.comm.loop.LoopEnd;
import com.corvid.comm.loop.LoopPorts;
import java.io.IOException;

/**
 * Two serial ports joined by a null-modem cable, in this JVM and in Java alone: what one end
 * writes the other reads; DTR shows at the other end as DSR and CD, RTS as CTS; breaks and
 * injected parity or framing errors arrive as the marking decoder of a real UART reports them.
 * Bytes travel at once by default; {@link #setPaced} makes them take the line time their
 * sender's settings give (speed and bits per character).
 *
 * <pre>{@code
 * try (NullModemPair pair = NullModemPair.open()) {
 *     pair.b().getOutputStream().write("OK\r\n".getBytes(StandardCharsets.US_ASCII));
 *     int n = pair.a().read(buffer, 0, buffer.length, 1000);
 * }
 * }</pre>
 *
 * Each end is also a port name ({@link PortEnd#name}), for code under test that opens its port
 * by name. Both ends keep what a device keeps between opens: unread bytes, settings, lines.
 *
 * <p>Thread-safety: every method may be called from any thread.
 */
public final class NullModemPair implements AutoCloseable {
    private final PortEnd a;
    private final PortEnd b;
    private final LoopEnd[] ends;

    private NullModemPair(LoopEnd[] ends) {
        this.ends = ends;
        this.a = new PortEnd(ends[0]);
        this.b = new PortEnd(ends[1]);
    }

    /**
     * Makes a new cable; no port is open on it yet.
     *
     * @return the pair
     */
    public static NullModemPair open() {
        return new NullModemPair(LoopPorts.newPair());
    }

    /**
     * End A.
     *
     * @return the end
     */
    public PortEnd endA() {
        return a;
    }

    /**
     * End B.
     *
     * @return the end
     */
    public PortEnd endB() {
        return b;
    }

    /**
     * The port of end A ({@link PortEnd#port}).
     *
     * @return the port, opened on the first call
     * @throws IOException the open failed
     */
    public SerialPort a() throws IOException {
        return a.port();
    }

    /**
     * The port of end B ({@link PortEnd#port}).
     *
     * @return the port, opened on the first call
     * @throws IOException the open failed
     */
    public SerialPort b() throws IOException {
        return b.port();
    }

    /**
     * Paces the bytes both ways at the line rate of the sender's settings (true), or lets them
     * arrive as soon as they are written (false, the default). Paced, a write returns once its
     * bytes are queued, {@code drain} waits for the line, and {@code getOutputQueueSize} counts
     * what is still to go.
     *
     * @param paced whether bytes take their line time
     */
    public void setPaced(boolean paced) {
        ends[0].setPaced(paced);
    }

    /**
     * Closes the ports {@link #a} and {@link #b} opened and takes the names back; ports opened
     * by name elsewhere stay open until closed.
     *
     * @throws IOException a port's close failed
     */
    @Override
    public void close() throws IOException {
        for (LoopEnd end : ends) {
            LoopPorts.unregister(end);
        }
        try {
            a.closePort();
        } finally {
            b.closePort();
        }
    }

    @Override
    public String toString() {
        return "NullModemPair[" + a.name() + ", " + b.name() + "]";
    }
}
