// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.testing;

import java.io.IOException;

/**
 * A virtual null-modem cable: two pty pairs whose masters are joined by a relay thread, so that
 * what one slave's port sends the other slave's port receives. Both ends are ordinary serial
 * devices for this library. Needs no hardware.
 *
 * <p>Thread-safety: {@link #endA} and {@link #endB} may be called from any thread; the relay runs
 * on a thread of its own until {@link #close}, which may come from any thread.
 */
public final class VirtualNullModem implements AutoCloseable {
    private final PtyPair a;
    private final PtyPair b;
    private final int stopper;
    private final Thread relayThread;
    private volatile int relayResult;

    private VirtualNullModem(PtyPair a, PtyPair b, int stopper) {
        this.a = a;
        this.b = b;
        this.stopper = stopper;
        this.relayThread = new Thread(() -> relayResult = PtyPair.relay(a.masterFd(), b.masterFd(), stopper),
                "halcyon-null-modem");
        this.relayThread.setDaemon(true);
    }

    /**
     * Creates the two pseudo-terminal pairs and starts the relay.
     *
     * @return the cable, both ends ready to be opened as serial ports
     * @throws IOException the system has no pseudo-terminals to spare
     */
    public static VirtualNullModem open() throws IOException {
        PtyPair a = PtyPair.open();
        PtyPair b;
        try {
            b = PtyPair.open();
        } catch (IOException e) {
            a.close();
            throw e;
        }
        int stopper = PtyPair.openStopper();
        if (stopper < 0) {
            a.close();
            b.close();
            throw new IOException("cannot create the relay's stop event");
        }
        VirtualNullModem cable = new VirtualNullModem(a, b, stopper);
        cable.relayThread.start();
        return cable;
    }

    /**
     * One end.
     *
     * @return the device path of one end, for {@code SerialPort.open}
     */
    public String endA() {
        return a.slavePath();
    }

    /**
     * The other end.
     *
     * @return the device path of the other end
     */
    public String endB() {
        return b.slavePath();
    }

    /**
     * How the relay ended.
     *
     * @return 0 while running or after a clean stop; minus errno when the relay failed
     */
    public int relayResult() {
        return relayResult;
    }

    @Override
    public void close() {
        PtyPair.signalStopper(stopper);
        try {
            relayThread.join(5000);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
        a.close();
        b.close();
        PtyPair.closeFd(stopper);
    }
}
