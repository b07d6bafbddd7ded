// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import java.io.IOException;
import tessera.comm.UnsupportedCommOperationException;

/**
 * The device under a {@link SerialPort}: everything the port needs from it, so the same port
 * (streams, timeouts, listeners, close and hang-up handling) runs over a local device through the
 * native library ({@link NativePortBackend}) or over another transport.
 *
 * <p>A backend is opened by its own factory and handed to the port already open. The port then
 * calls, from separate threads at once: {@link #runReceiveLoop} on its receive thread for the
 * whole life of the port; {@link #waitForEvent} on its event thread while listeners are
 * registered; reads, writes and the line calls from the application's threads. A backend must
 * allow all of these concurrently; it need not allow two concurrent reads or two concurrent
 * writes to interleave in any particular order.
 *
 * <p>{@link #close} may come from any thread at any time, also during the calls above: it makes
 * a blocked {@link #read}, {@link #waitForEvent} and {@link #runReceiveLoop} return or throw
 * soon, and every call after it throws {@link IOException}. The port calls it exactly once.
 *
 * <p>Errors are {@link IOException}s (the native library also throws them undeclared from its
 * entry points, which is why the port catches {@code Exception} around calls whose failure it
 * turns into end of stream after a hang-up).
 */
interface PortBackend {
    /**
     * Moves received bytes into the backend's receive buffer until the device hangs up, fails
     * or the backend is closed. Runs on the port's receive thread.
     *
     * @return 0 after {@link #close}; anything else (-1 as a rule) after a hang-up or failure
     * @throws IOException the loop could not start (the backend was closed before)
     */
    int runReceiveLoop() throws IOException;

    /**
     * Reads received bytes into {@code buffer[offset, offset + length)}. With {@code timeoutMillis}
     * 0 returns at once with what is there; positive waits once, at most that long, for
     * {@code threshold} bytes (or the framing byte); negative waits without limit. Threshold -1
     * means at least one byte. A wait may end early on a wake-up that brought nothing for this
     * read, returning 0: the port repeats the read while its caller's time lasts.
     *
     * @return the count of bytes read, 0 when none came, -1 when the device has ended (hung up)
     *     and every byte it delivered has been taken
     * @throws IOException the backend was closed, before or during the read, or the device failed
     */
    int read(byte[] buffer, int offset, int length, int timeoutMillis, int threshold) throws IOException;

    /** Bytes in the receive buffer, not yet read. */
    int available() throws IOException;

    /**
     * Whether the device has given out while the port is open, as far as the backend can tell
     * without waiting: 0 not (or unknown), 1 it hung up, 2 it was removed, 3 it failed.
     */
    default int deviceEnd() {
        return 0;
    }

    /**
     * Sends bytes, waiting at most {@code timeoutMillis} (negative: without limit) for the
     * device to take them. The port calls it in slices of a tenth of a second, so that an
     * interrupt of the writing thread is seen while flow control holds the output.
     *
     * @return the bytes the device took, fewer than {@code length} when the time ran out
     */
    int write(byte[] data, int offset, int length, int timeoutMillis) throws IOException;

    /** Waits until every byte written so far has been transmitted. */
    void drain() throws IOException;

    /**
     * Applies line settings, discarding bytes received but not yet read and bytes not yet sent.
     *
     * @throws UnsupportedCommOperationException the device cannot hold a setting; nothing changed
     */
    void applySettings(SerialPortSettings settings) throws IOException, UnsupportedCommOperationException;

    /** The settings the device holds now. */
    SerialPortSettings querySettings() throws IOException;

    /** True for a device without modem lines and breaks (a pseudo-terminal). */
    boolean isPseudoTerminal();

    /**
     * Sends a break, about a quarter of a second long.
     *
     * @throws UnsupportedCommOperationException the device refused the break or did not answer
     */
    void sendBreak() throws IOException, UnsupportedCommOperationException;

    /** Raises or lowers DTR. */
    void setDTR(boolean on) throws IOException;

    /** Raises or lowers RTS. */
    void setRTS(boolean on) throws IOException;

    /** The modem lines as {@code SerialConstants.STATUS_*} bits. */
    int modemStatusFlags() throws IOException;

    /** Makes a waiting read return once {@code value} (0 to 255) has been received. */
    void setFramingByte(int value) throws IOException;

    /** Stops watching for the framing byte. */
    void clearFramingByte() throws IOException;

    /** Breaks received since the last call. */
    int takeBreakCount() throws IOException;

    /** Parity and framing errors received since the last call. */
    int takeParityErrorCount() throws IOException;

    /** Whether the two counts above count anything (fast receive on a device without counters: not). */
    default boolean errorCountsAvailable() throws IOException {
        return true;
    }

    /**
     * Waits until something a listener may want to hear about happens: bytes arrive, a break or
     * an error is received, a modem line changes, or a timer of the backend's choosing (about a
     * second) runs out. Runs on the port's event thread.
     *
     * @throws IOException the backend is closed
     */
    void waitForEvent() throws IOException;

    /** Releases the device; see the class comment. */
    void close();

    // Line control beyond the first description. A backend that cannot do one refuses it with
    // UnsupportedCommOperationException (the defaults below) and changes nothing.

    /**
     * Bytes waiting to be read: in the receive buffer and, where the backend can tell, still in
     * the driver.
     *
     * @return the count
     * @throws IOException the backend is closed
     */
    default int inputQueueSize() throws IOException {
        return available();
    }

    /**
     * Bytes written and not yet sent by the device.
     *
     * @return the count
     * @throws IOException the backend is closed
     * @throws UnsupportedCommOperationException the backend cannot count them
     */
    default int outputQueueSize() throws IOException, UnsupportedCommOperationException {
        throw new UnsupportedCommOperationException("output queue count not supported by this port");
    }

    /**
     * Waits at most {@code timeoutMillis} until every byte written so far has been transmitted.
     *
     * @param timeoutMillis the limit, 0 or more
     * @return true when drained, false when the time ran out first
     * @throws IOException the backend was closed, before or during the wait
     * @throws UnsupportedCommOperationException the backend cannot wait with a limit
     */
    default boolean drain(int timeoutMillis) throws IOException, UnsupportedCommOperationException {
        throw new UnsupportedCommOperationException("a drain with a time limit is not supported by this port");
    }

    /**
     * Discards bytes received and not yet read, bytes not yet sent, or both.
     *
     * @param input discard what waits to be read
     * @param output discard what waits to be sent
     * @throws IOException the backend is closed
     * @throws UnsupportedCommOperationException the backend cannot discard them
     */
    default void purge(boolean input, boolean output) throws IOException, UnsupportedCommOperationException {
        throw new UnsupportedCommOperationException("discarding buffers is not supported by this port");
    }

    /**
     * Holds the line in the break condition for {@code millis}, then releases it.
     *
     * @param millis the length, positive
     * @throws IOException the backend is closed
     * @throws UnsupportedCommOperationException the device cannot send breaks
     */
    default void sendBreak(int millis) throws IOException, UnsupportedCommOperationException {
        throw new UnsupportedCommOperationException("breaks of a given length are not supported by this port");
    }

    /**
     * Puts the line into the break condition or takes it out.
     *
     * @param on break on
     * @throws IOException the backend is closed
     * @throws UnsupportedCommOperationException the device cannot send breaks
     */
    default void setBreak(boolean on) throws IOException, UnsupportedCommOperationException {
        throw new UnsupportedCommOperationException("breaks are not supported by this port");
    }

    /**
     * Turns the driver's low-latency mode on or off.
     *
     * @param on low latency wanted
     * @throws IOException the backend is closed
     * @throws UnsupportedCommOperationException the driver has no such mode
     */
    default void setLowLatency(boolean on) throws IOException, UnsupportedCommOperationException {
        throw new UnsupportedCommOperationException("low latency is not supported by this port");
    }

    /**
     * Whether the driver's low-latency mode is on.
     *
     * @return true when on
     * @throws IOException the backend is closed
     * @throws UnsupportedCommOperationException the driver has no such mode
     */
    default boolean isLowLatency() throws IOException, UnsupportedCommOperationException {
        throw new UnsupportedCommOperationException("low latency is not supported by this port");
    }
}
