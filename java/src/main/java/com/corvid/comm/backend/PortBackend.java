// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.backend;

import com.corvid.comm.SerialPortSettings;
import com.corvid.comm.UnsupportedPortOperationException;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.ReadOnlyBufferException;

/**
 * A transport under a {@code SerialPort}: it moves bytes and line state to and from one device
 * (local through the native library, or over a network connection) and knows none of the port's
 * rules. Read modes, deadlines, inter-byte gaps, interrupts, write time limits, settings as a
 * transaction, events and the hang-up state machine live in the port, once, for every backend.
 *
 * <p>Calls come from several threads at once: {@link #runReceiveLoop} on the port's receive
 * thread, {@link #awaitEvent} on its event thread, receives, sends and line calls from the
 * application's threads. Two concurrent receives each take some of the bytes, in order.
 *
 * <p>Waits end on their own condition, on their time limit, or on {@link #wake} for the waiting
 * thread's {@link #waitToken}: the port wakes a waiter when its thread is interrupted, so no
 * wait needs to wake on its own to look for an interrupt.
 *
 * <p>Failures are {@link IOException}s. A backend that cannot do something throws {@link
 * UnsupportedPortOperationException} and changes nothing; the defaults below do so.
 * {@link #close} may come at any time from any thread: it ends every wait soon, and every later
 * call throws {@link IOException}.
 */
public interface PortBackend {
    /** A receive ended because {@code minimum} bytes were taken (or minimum was 0). */
    int ENOUGH = 0;
    /** A receive ended because it took the stop byte; it is the last byte stored. */
    int STOP_BYTE = 1;
    /** A receive ended because its time limit ran out. */
    int TIMED_OUT = 2;
    /** A receive or send ended on {@link #wake} (or on a wake-up the backend cannot tell from one). */
    int WOKEN = 3;
    /** The device ended (hung up, removed, failed) and every byte received before has been taken. */
    int ENDED = 4;
    /** A receive ended because the framing byte ({@link #setFramingByte}) arrived since the last one that did. */
    int FRAMED = 5;

    /** The result of a receive: the count and why it ended. */
    static long result(int count, int why) {
        return ((long) count << 32) | (why & 0xFFFF_FFFFL);
    }

    /** The count of a {@link #result}. */
    static int count(long result) {
        return (int) (result >>> 32);
    }

    /** Why a {@link #result} ended: {@link #ENOUGH}, {@link #STOP_BYTE}, {@link #TIMED_OUT}, {@link #WOKEN} or {@link #ENDED}. */
    static int why(long result) {
        return (int) result;
    }

    /**
     * Moves received bytes from the device into the backend's receive buffer until the device
     * ends or the backend is closed. Runs on the port's receive thread.
     *
     * @return 0 after {@link #close}; -1 after the device ended
     * @throws IOException the loop could not start (closed before)
     */
    int runReceiveLoop() throws IOException;

    /** {@link #runReceiveLoopUntilIdle}: the loop went idle; the resume set with {@link #resumeReceiveWith} calls it again. */
    int RECEIVE_IDLE = 1;
    /** {@link #runReceiveLoopUntilIdle}: another call runs the loop now; nothing was done. */
    int RECEIVE_RUNNING = 2;

    /**
     * Sets up the receive loop to run in turns instead of on a thread of its own: from now on
     * {@code resume} runs (on any thread, and must not block) whenever an idle loop should go
     * on, and once more when the device ends or the backend is closed; it then calls {@link
     * #runReceiveLoopUntilIdle} off that thread. So an idle port holds no thread.
     *
     * @return false when the backend cannot: the port runs {@link #runReceiveLoop} on a thread
     */
    default boolean resumeReceiveWith(Runnable resume) {
        return false;
    }

    /**
     * Runs the receive loop as {@link #runReceiveLoop} does, except that where that would wait
     * for input without a time limit this returns {@link #RECEIVE_IDLE}, to go on where it was
     * at the next call (after {@link #resumeReceiveWith}'s resume).
     *
     * @return 0 after {@link #close}; -1 after the device ended; {@link #RECEIVE_IDLE}; or
     *     {@link #RECEIVE_RUNNING} when another call runs the loop
     * @throws IOException the loop could not start (closed before)
     */
    default int runReceiveLoopUntilIdle() throws IOException {
        return runReceiveLoop();
    }

    /**
     * Takes received bytes, oldest first, into {@code buffer[offset, offset + length)}: up to
     * {@code length}, and up to and with {@code stopByte} (0 to 255, or -1 for none), whose
     * followers stay in the backend for the next receive. Waits while fewer than {@code minimum}
     * bytes were taken, the stop byte was not, the device has not ended, and neither
     * {@code timeoutMillis} (negative: no limit; 0: no wait) nor a {@link #wake} has come; and,
     * while a framing byte is set ({@link #setFramingByte}), until one arrives.
     *
     * @return {@link #result} of the count and why the receive ended
     * @throws IOException the backend was closed, before or during the wait
     */
    long receive(byte[] buffer, int offset, int length, int minimum, int stopByte, int timeoutMillis)
            throws IOException;

    /** A mark of {@link #receiveMarked}: a break, received as the byte 0x00. */
    int MARK_BREAK = 1;
    /** A mark of {@link #receiveMarked}: a byte received with a parity or framing error. */
    int MARK_ERROR = 2;

    /**
     * Takes received bytes as {@link #receive} does without a stop byte, together with the
     * positions of the breaks and errors among them, as the device marks them in the default
     * marking mode. The first call turns positions on: from then on a break (as 0x00) and a byte
     * received with a parity or framing error (as received) stay in the input at their place for
     * every receive, and still count for {@link #takeBreakCount} and {@link
     * #takeParityErrorCount}. Takes at most {@code marks.length} bytes.
     *
     * @param marks where the marks go, in order: (index among the bytes taken &lt;&lt; 8) | kind,
     *     kind {@link #MARK_BREAK} or {@link #MARK_ERROR}
     * @param counts {@code counts[0]}: the marks stored; {@code counts[1]}: the driver's overruns
     *     since the previous call (0 at the first; -1 where it keeps no counters)
     * @return {@link #result} of the count and why the receive ended
     * @throws UnsupportedPortOperationException the backend cannot tell where errors were
     */
    default long receiveMarked(byte[] buffer, int offset, int length, int minimum, int timeoutMillis, int[] marks,
            long[] counts) throws IOException {
        throw new UnsupportedPortOperationException("error positions are not kept by this port");
    }

    /**
     * Watches for {@code value} (0 to 255) as it arrives, from now on: a waiting receive ends
     * with {@link #FRAMED} once it has come; -1 stops watching.
     */
    void setFramingByte(int value) throws IOException;

    /** Bytes a receive would take now without waiting. */
    int available() throws IOException;

    /** Bytes waiting to be read: those {@link #available} counts and, where known, those still in the driver. */
    default int inputQueueSize() throws IOException {
        return available();
    }

    /**
     * Whether the device has ended while the backend is open, as far as it can tell without
     * waiting: 0 not (or unknown), 1 it hung up, 2 it was removed, 3 it failed.
     */
    int deviceEnd();

    /**
     * Lets the device go after it ended (descriptor, locks, connection) while the bytes
     * received before stay for {@link #receive} and {@link #available} until {@link #close}.
     */
    void releaseDevice();

    /**
     * The calling thread's token for {@link #wake}: any object the backend needs to find this
     * thread's wait again. Called on the waiting thread before each wait.
     */
    Object waitToken();

    /** Ends the wait of the thread whose token this is, if it waits, soon; from any thread. */
    void wake(Object token);

    /**
     * Sends bytes: returns once the device took all of them, the time ran out ({@code
     * timeoutMillis}, negative: no limit), or a {@link #wake} came; flow control holding the
     * output or a peer that stops reading is a wait like any other.
     *
     * @return the count the device took, 0 to {@code length}
     * @throws IOException the device failed or the backend was closed
     */
    int send(byte[] data, int offset, int length, int timeoutMillis) throws IOException;

    /** The most bytes the buffer defaults below move through one temporary array per call. */
    int BUFFER_CHUNK = 64 * 1024;

    /**
     * Takes received bytes as {@link #receive(byte[], int, int, int, int, int)} does, into
     * {@code buffer} from its position up to its limit, and moves the position past the bytes
     * taken. {@code minimum} counts up to the bytes the call may take. The default takes them
     * into the buffer's array or, for a buffer without one (a direct buffer), through a temporary
     * array of at most {@link #BUFFER_CHUNK} bytes, which is then the most one call takes; a
     * backend that can store into a direct buffer's memory itself overrides it.
     *
     * @return {@link #result} of the count and why the receive ended
     * @throws java.nio.ReadOnlyBufferException the buffer is read-only; nothing was taken
     * @throws IOException as {@link #receive(byte[], int, int, int, int, int)}
     */
    default long receive(ByteBuffer buffer, int minimum, int stopByte, int timeoutMillis) throws IOException {
        if (buffer.isReadOnly()) {
            throw new ReadOnlyBufferException();
        }
        int start = buffer.position();
        if (buffer.hasArray()) {
            long r = receive(buffer.array(), buffer.arrayOffset() + start, buffer.remaining(),
                    Math.min(minimum, buffer.remaining()), stopByte, timeoutMillis);
            buffer.position(start + count(r));
            return r;
        }
        byte[] chunk = new byte[Math.min(buffer.remaining(), BUFFER_CHUNK)];
        long r = receive(chunk, 0, chunk.length, Math.min(minimum, chunk.length), stopByte, timeoutMillis);
        buffer.put(chunk, 0, count(r));
        return r;
    }

    /**
     * Sends bytes as {@link #send(byte[], int, int, int)} does, from {@code data}'s position up
     * to its limit, and moves the position past the bytes the device took. The default sends
     * them from the buffer's array or, for a buffer without one, through a temporary array of at
     * most {@link #BUFFER_CHUNK} bytes, which is then the most one call sends; a backend that can
     * send from a direct buffer's memory itself overrides it.
     *
     * @return the count the device took
     * @throws IOException as {@link #send(byte[], int, int, int)}
     */
    default int send(ByteBuffer data, int timeoutMillis) throws IOException {
        int start = data.position();
        int sent;
        if (data.hasArray()) {
            sent = send(data.array(), data.arrayOffset() + start, data.remaining(), timeoutMillis);
        } else {
            byte[] chunk = new byte[Math.min(data.remaining(), BUFFER_CHUNK)];
            data.duplicate().get(chunk);
            sent = send(chunk, 0, chunk.length, timeoutMillis);
        }
        data.position(start + sent);
        return sent;
    }

    /**
     * Waits until every byte sent has been transmitted, at most {@code timeoutMillis} (negative:
     * no limit), or until a {@link #wake}.
     *
     * @return true when drained, false when the time ran out or a wake came first
     * @throws UnsupportedPortOperationException the backend cannot tell when output is transmitted
     */
    boolean drain(int timeoutMillis) throws IOException;

    /**
     * Applies line settings (the port checks them before, and reads them back after, this call).
     * Bytes received and not yet taken, and bytes not yet sent, may be discarded.
     *
     * @throws UnsupportedPortOperationException the device refused a setting; the message names what it kept
     */
    void applySettings(SerialPortSettings settings) throws IOException;

    /** The settings the device holds now. */
    SerialPortSettings querySettings() throws IOException;

    /** True for a device without modem lines and breaks, that carries bytes without a frame (a pseudo-terminal). */
    boolean isPseudoTerminal();

    /**
     * Whether a hang-up of the device may turn out to be its removal a moment later (a USB
     * adapter's node goes after its hang-up), so that the port waits a moment to say which.
     */
    default boolean mayBeRemoved() {
        return !isPseudoTerminal();
    }

    /** Raises or lowers DTR; throws when the device refused it. */
    void setDTR(boolean on) throws IOException;

    /** Raises or lowers RTS; throws when the device refused it. */
    void setRTS(boolean on) throws IOException;

    /** The modem lines as {@code SerialConstants.STATUS_*} bits, as the device last confirmed them. */
    int modemStatusFlags() throws IOException;

    /** Breaks received since the last call. */
    int takeBreakCount() throws IOException;

    /** Parity and framing errors received since the last call. */
    int takeParityErrorCount() throws IOException;

    /** Whether the two counts count anything. */
    default boolean errorCountsAvailable() throws IOException {
        return true;
    }

    /**
     * Waits while the backend's event count (bytes, breaks, errors, modem lines, the device's
     * end) is {@code seen}, at most {@code timeoutMillis}. Runs on the port's event thread.
     *
     * @return the event count now
     * @throws IOException the backend is closed
     */
    long awaitEvent(long seen, int timeoutMillis) throws IOException;

    /**
     * Runs {@code wakeUp} once, on any thread and soon, when the event count ({@link
     * #awaitEvent}) differs from {@code seen}: at once (on the caller's thread or another) when
     * it differs already, and also when the device ends or the backend is closed. A thread that
     * must not block inside the backend (a virtual thread, an asynchronous read) takes the count
     * with {@code awaitEvent(Long.MIN_VALUE, 0)}, receives without waiting, and then parks until
     * this wake-up or its own deadline instead of waiting in {@link #receive}. A wake-up may come
     * without a change (callers look again); {@code wakeUp} must not block.
     *
     * @return false when the backend cannot notify: the caller then waits in the backend
     */
    default boolean notifyOnEvent(long seen, Runnable wakeUp) throws IOException {
        return false;
    }

    /**
     * Runs {@code wakeUp} once, soon, when the device may take output again (a {@link #send}
     * with no wait would move a byte), or when it ends or the backend is closed: the counterpart
     * of {@link #notifyOnEvent} for writes. A wake-up may come without room (callers look again).
     *
     * @return false when the backend cannot notify: the caller then waits in {@link #send}
     */
    default boolean notifyWhenWritable(Runnable wakeUp) throws IOException {
        return false;
    }

    /**
     * How long the event thread may wait for an event before it asks for the modem lines, which
     * a device may change without telling: negative when the backend counts their changes as
     * events itself (a device without modem lines, a server that notifies them), so that an idle
     * port with a listener wakes no thread.
     */
    default int modemLinePollMillis() {
        return 1000;
    }

    /** Releases everything; see the class comment. */
    void close();

    /** The classic break of about a quarter of a second. */
    default void sendBreak() throws IOException {
        sendBreak(250);
    }

    /** Holds the line in the break condition for {@code millis} (positive), then releases it. */
    default void sendBreak(int millis) throws IOException {
        throw new UnsupportedPortOperationException("breaks are not supported by this port");
    }

    /** Puts the line into the break condition or takes it out. */
    default void setBreak(boolean on) throws IOException {
        throw new UnsupportedPortOperationException("breaks are not supported by this port");
    }

    /** Discards bytes received and not yet taken, bytes not yet sent, or both. */
    default void purge(boolean input, boolean output) throws IOException {
        throw new UnsupportedPortOperationException("discarding buffers is not supported by this port");
    }

    /** Bytes sent and not yet transmitted by the device. */
    default int outputQueueSize() throws IOException {
        throw new UnsupportedPortOperationException("the output queue is not counted by this port");
    }

    /**
     * Switches the line between mark and space parity alone, once the output queued so far has
     * been transmitted, keeping the bytes received (nine-bit sending: the parity bit is the
     * ninth). The line is at mark or space parity already.
     *
     * @throws UnsupportedPortOperationException the backend cannot switch the parity alone, or
     *     the line is not at mark or space parity
     */
    default void switchParityAfterDrain(SerialPortSettings.Parity parity) throws IOException {
        throw new UnsupportedPortOperationException("switching the parity alone is not supported by this port");
    }

    /**
     * The driver's own error counters, as it counted them since it set the port up.
     *
     * @throws UnsupportedPortOperationException the driver keeps none (a pseudo-terminal), or
     *     the backend cannot ask it (a remote port)
     */
    default com.corvid.comm.DriverCounters driverCounters() throws IOException {
        throw new UnsupportedPortOperationException("the driver's error counters are not read by this port");
    }

    /** Turns the driver's low-latency mode on or off. */
    default void setLowLatency(boolean on) throws IOException {
        throw new UnsupportedPortOperationException("low latency is not supported by this port");
    }

    /** Whether the driver's low-latency mode is on. */
    default boolean isLowLatency() throws IOException {
        throw new UnsupportedPortOperationException("low latency is not supported by this port");
    }
}
