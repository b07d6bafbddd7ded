// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import com.corvid.comm.backend.PortBackend;
import java.io.IOException;

/**
 * The line calls of a {@link SerialPort}: modem lines, breaks, buffers and queues, low latency
 * and the received break and error counts. Each asks the port's state whether it may go on and
 * then the backend; a failure because the device ended says so.
 */
abstract class SerialPortLines {
    final PortBackend backend;
    final PortState state;

    SerialPortLines(PortBackend backend, PortState state) {
        this.backend = backend;
        this.state = state;
    }

    /**
     * Whether the device is a pseudo-terminal, which has no modem lines and no breaks.
     *
     * @return true for a pseudo-terminal
     */
    public boolean isPseudoTerminal() {
        return backend.isPseudoTerminal();
    }

    /**
     * Discards bytes received and not yet read (in the driver and the port), bytes written and
     * not yet sent, or both.
     *
     * @param input discard what waits to be read
     * @param output discard what waits to be sent
     * @throws UnsupportedPortOperationException the port cannot discard them (a raw TCP port)
     * @throws IOException the port is closed
     */
    public void purge(boolean input, boolean output) throws IOException {
        onOpenPort(() -> backend.purge(input, output));
    }

    /**
     * Bytes written and not yet sent by the driver (0 on a pseudo-terminal, which queues nothing).
     *
     * @return the count
     * @throws UnsupportedPortOperationException the driver does not count them
     * @throws IOException the port is closed
     */
    public int getOutputQueueSize() throws IOException {
        state.ensureOpen();
        return backend.outputQueueSize();
    }

    /**
     * Holds the line in the break condition for {@code millis} (positive), then releases it; a
     * close from another thread ends the break early.
     *
     * @param millis the length of the break in milliseconds
     * @throws IllegalArgumentException the length is 0 or negative
     * @throws UnsupportedPortOperationException the device cannot send breaks (a pseudo-terminal)
     * @throws IOException the port is closed or the device failed
     */
    public void sendBreak(int millis) throws IOException {
        if (millis <= 0) {
            throw new IllegalArgumentException("break length must be positive: " + millis + " ms");
        }
        onDevice(() -> backend.sendBreak(millis));
    }

    /**
     * Puts the line into the break condition ({@code true}) or takes it out ({@code false}).
     *
     * @param on break on or off
     * @throws UnsupportedPortOperationException the device cannot send breaks (a pseudo-terminal)
     * @throws IOException the port is closed or the device failed
     */
    public void setBreak(boolean on) throws IOException {
        onDevice(() -> backend.setBreak(on));
    }

    /**
     * Sends a break (the line held in the break condition for about a quarter of a second).
     *
     * @throws UnsupportedPortOperationException the device cannot send breaks (a pseudo-terminal)
     * @throws IOException the port is closed or the device failed
     */
    public void sendBreak() throws IOException {
        onDevice(() -> {
            if (backend.isPseudoTerminal()) {
                throw new UnsupportedPortOperationException("a pseudo-terminal does not support breaks");
            }
            backend.sendBreak();
        });
    }

    /**
     * Turns the driver's low-latency mode on or off: its low-latency flag where it has one, and a
     * USB adapter's latency timer (1 ms on, 16 ms off) where the system offers it.
     *
     * @param on low latency wanted
     * @throws UnsupportedPortOperationException the driver has neither (a pseudo-terminal)
     * @throws IOException the port is closed or the setting failed
     */
    public void setLowLatency(boolean on) throws IOException {
        onOpenPort(() -> backend.setLowLatency(on));
    }

    /**
     * Switches the line between mark and space parity, once every byte written so far has been
     * transmitted, keeping every byte received: how nine-bit characters are sent, the parity bit
     * being the ninth (see {@link com.corvid.comm.frame.NineBitWriter}). The wait for the
     * output is the port's drain, which a close or an interrupt ends; so each switch costs the
     * transmission of what is queued plus a round trip to the driver.
     *
     * @param parity {@link SerialPortSettings.Parity#MARK} or {@link SerialPortSettings.Parity#SPACE}
     * @throws UnsupportedPortOperationException the line is not set to mark or space parity, or
     *     the port cannot switch the parity alone (a remote port)
     * @throws IOException the port is closed or the device failed
     */
    public void switchParityAfterDrain(SerialPortSettings.Parity parity) throws IOException {
        java.util.Objects.requireNonNull(parity, "parity");
        drain();
        onOpenPort(() -> backend.switchParityAfterDrain(parity));
    }

    /**
     * The driver's own error counters for this port (breaks, parity and framing errors, overruns
     * of the UART and of the driver's buffer), as it counted them since it set the port up; two
     * readings give what happened between them.
     *
     * @return the counters now
     * @throws UnsupportedPortOperationException the driver keeps none (a pseudo-terminal), or
     *     the port cannot ask it (a remote port)
     * @throws IOException the port is closed or the device failed
     */
    public DriverCounters getDriverCounters() throws IOException {
        state.ensureOpen();
        return backend.driverCounters();
    }

    /**
     * Waits until every byte written has been transmitted (see {@link SerialPort#drain()}).
     *
     * @throws IOException the port is closed, the device failed, or the wait was interrupted
     */
    public abstract void drain() throws IOException;

    /**
     * Whether the driver's low-latency mode is on (see {@link #setLowLatency}).
     *
     * @return true when on
     * @throws UnsupportedPortOperationException the driver has no such mode
     * @throws IOException the port is closed
     */
    public boolean isLowLatency() throws IOException {
        state.ensureOpen();
        return backend.isLowLatency();
    }

    /**
     * Raises ({@code true}) or lowers the DTR line.
     *
     * @param on the line's new state
     * @throws IOException the port is closed, or the device has no modem lines or failed
     */
    public void setDTR(boolean on) throws IOException {
        onDevice(() -> backend.setDTR(on));
    }

    /**
     * Raises ({@code true}) or lowers the RTS line.
     *
     * @param on the line's new state
     * @throws IOException the port is closed, or the device has no modem lines or failed
     */
    public void setRTS(boolean on) throws IOException {
        onDevice(() -> backend.setRTS(on));
    }

    /**
     * The modem lines now, as the device last confirmed them. A query that fails (the device
     * hung up or was removed) throws; it never reads as all lines off.
     *
     * @return the state of the modem lines; all off for a device without modem lines
     * @throws IOException the port is closed, or the device failed, hung up or was removed
     */
    public ModemStatus getModemStatus() throws IOException {
        state.ensureDeviceUp();
        try {
            return new ModemStatus(backend.modemStatusFlags());
        } catch (IOException e) {
            throw state.endOr(e);
        }
    }

    /** A line call on a device that is up; a failure because the device ended says so. */
    final void onDevice(LineCall call) throws IOException {
        state.ensureDeviceUp();
        try {
            call.run();
        } catch (UnsupportedPortOperationException e) {
            throw e;
        } catch (IOException e) {
            throw state.endOr(e);
        }
    }

    /** A call on a port that is open (its device may have ended but not yet been let go). */
    final void onOpenPort(LineCall call) throws IOException {
        state.ensureOpen();
        call.run();
    }

    interface LineCall {
        void run() throws IOException;
    }

    /**
     * Takes the count of breaks received since the last call (or the last
     * {@link SerialPortEvent.Type#BREAK} event: while listeners are registered, the event thread
     * collects the count) and starts it again at 0.
     *
     * @return the breaks received since then
     * @throws IOException the port is closed or the device failed
     */
    public int takeBreakCount() throws IOException {
        state.ensureOpen();
        return backend.takeBreakCount();
    }

    /**
     * Takes the count of parity and framing errors received since the last call or event, as
     * {@link #takeBreakCount} does for breaks.
     *
     * @return the errors received since then
     * @throws IOException the port is closed or the device failed
     */
    public int takeParityErrorCount() throws IOException {
        state.ensureOpen();
        return backend.takeParityErrorCount();
    }

    /**
     * Whether {@link #takeBreakCount} and {@link #takeParityErrorCount} (and their events) count
     * anything: true with error marks (the default); in fast receive
     * ({@link SerialPortSettings#withErrorMarks}) only where the driver keeps its own counters.
     *
     * @return whether breaks and errors are counted
     * @throws IOException the port is closed
     */
    public boolean errorCountsAvailable() throws IOException {
        state.ensureOpen();
        return backend.errorCountsAvailable();
    }
}
