// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

/**
 * Internal: the binding the native library is built against, for one serial port; its native methods
 * are package-private. Use the API ({@link SerialPort}, {@link ParallelPort}, {@link PortDiscovery}).
 *
 * Native entry points of one serial port. The handle returned by {@link #openNativePort} is passed
 * to every other method. The receive loop {@link #nReaderThread} must run on a thread of its own
 * for as long as the port is open; see {@link SerialPort} for an API that does this for you.
 */
public class HalcyonSerial implements SerialConstants {
    static {
        NativeLibrary.load();
    }

    /** A binding; the native library was loaded when the class was initialised. */
    public HalcyonSerial() {}

    /**
     * Loads the native library if no class has yet. The bindings in this package load it
     * themselves; this is for the library's bindings in other packages (the pty helpers).
     */
    public static void loadLibrary() {
        NativeLibrary.load();
    }

    native int openNativePort(String name);

    native void closeNativePort(int handle);

    native int nReaderThread(int handle);

    native int nCheckBreak(int handle);

    native int nCheckParityErrors(int handle);

    native void nSetFramingByte(int handle, int value);

    /**
     * Stops watching for the framing byte that {@link #nSetFramingByte} set (whose value -1
     * means 255, not none).
     *
     * @param handle the port
     */
    native void nClearFramingByte(int handle);

    /**
     * Reads received bytes; -1 once the device has hung up or failed and every byte received
     * before has been read.
     */
    native int read(int handle, byte[] buffer, int offset, int length, int timeoutMillis, int threshold);

    /**
     * Whether the device has given out while the port is open: 0 not, 1 it hung up, 2 it was
     * removed (a USB adapter unplugged), 3 receiving failed otherwise.
     *
     * @param handle the port
     * @return the code
     */
    native int nDeviceEnd(int handle);

    native int available(int handle);

    native void nWaitForEvent(int handle);

    native void setNativeSerialPortParams(
            int handle, int raw, int baud, int dataBits, int stopBits, int parity, int flowControl)
            throws tessera.comm.UnsupportedCommOperationException;

    native int nativeGetBaudRate(int handle);

    native int nativeGetDataBits(int handle);

    native int nativeGetStopBits(int handle);

    native int nativeGetParity(int handle);

    native int nativeGetFlowctrl(int handle);

    native void nativeSendBreak(int handle);

    native void nativeSetDTR(int handle, boolean on);

    native void nativeSetRTS(int handle, boolean on);

    native int getStatusFlags(int handle);

    /**
     * The modem lines as {@link #getStatusFlags} gives them (0 for a device without modem
     * lines), except that a failed query throws IOException, "device hung up" or "device
     * removed" when that is why, instead of reading as all lines low.
     *
     * @param handle the port
     * @return the status flags of the lines that are on
     */
    native int nModemLines(int handle);

    native int write(int handle, byte[] buffer, int offset, int length);

    native int flush(int handle);

    // Line-control extensions. Refusals: IllegalArgumentException for a malformed request,
    // UnsupportedCommOperationException where the device or driver cannot do it (nothing is
    // changed), IOException for a closed port or a failed system call.

    /**
     * Applies line settings with any positive rate, reads them back and refuses (restoring the
     * previous settings) what the device did not take or a rate off by more than 3 %.
     *
     * @param handle the port
     * @param baud bits per second
     * @param dataBits 5 to 8
     * @param stopBitsTenths 10, 15 or 20
     * @param parityLetter 'N', 'O', 'E', 'M' or 'S'
     * @param flow 0 none, 1 RTS/CTS, 2 XON/XOFF
     * @throws tessera.comm.UnsupportedCommOperationException the device did not take the settings
     */
    native void nApplyLine(int handle, int baud, int dataBits, int stopBitsTenths, int parityLetter, int flow)
            throws tessera.comm.UnsupportedCommOperationException;

    /**
     * As {@link #nApplyLine}, choosing the receive mode: with {@code errorMarks} the line marks
     * breaks and errors in the input (as {@link #nApplyLine} always sets it); without, fast
     * receive: no marks, input passed on unchanged, and {@link #nCheckBreak} and
     * {@link #nCheckParityErrors} count from the driver's own counters.
     */
    native void nApplyLineMarks(int handle, int baud, int dataBits, int stopBitsTenths, int parityLetter, int flow,
            boolean errorMarks) throws tessera.comm.UnsupportedCommOperationException;

    /** Whether the port receives with error marks (false: fast receive). */
    native boolean nErrorMarks(int handle);

    /**
     * As {@link #nApplyLineMarks}, choosing what the device's last close does to DTR and RTS:
     * with {@code dropLinesOnClose} it lowers them (HUPCL, as {@link #nApplyLineMarks} always
     * sets it); without, they stay as they are.
     */
    native void nApplyLineClose(int handle, int baud, int dataBits, int stopBitsTenths, int parityLetter, int flow,
            boolean errorMarks, boolean dropLinesOnClose) throws tessera.comm.UnsupportedCommOperationException;

    /**
     * The first step after {@link #openNativePort}: sets DTR and RTS as asked (0 leaves a line as
     * the open left it, 1 raises it, 2 lowers it; lowering comes first, each in one request, and a
     * line already as asked is not touched), then sets or clears HUPCL as {@code dropLinesOnClose}
     * says. A device without modem lines takes 2 and refuses 1.
     *
     * @throws tessera.comm.UnsupportedCommOperationException the device cannot raise a line asked on
     */
    native void nApplyOpenLines(int handle, int dtr, int rts, boolean dropLinesOnClose)
            throws tessera.comm.UnsupportedCommOperationException;

    /** Whether the device's last close will lower DTR and RTS (HUPCL is set). */
    native boolean nDropsLinesOnClose(int handle);

    /**
     * Whether {@link #nCheckBreak} and {@link #nCheckParityErrors} count anything: always with
     * error marks; in fast receive only where the driver keeps counters (not on a
     * pseudo-terminal).
     */
    native boolean nErrorCountsAvailable(int handle);

    /**
     * Stores the device's settings into {@code out}: rate, data bits, stop bits in tenths,
     * parity letter, flow (as {@link #nApplyLine} takes them).
     *
     * @param handle the port
     * @param out at least 5 elements
     */
    native void nGetLine(int handle, int[] out);

    /**
     * Sets the driver's RS-485 mode; delays 0 to 100 ms.
     *
     * @param handle the port
     * @param enabled RS-485 on
     * @param rtsOnSend RTS level while sending
     * @param rtsAfterSend RTS level after sending
     * @param receiveDuringTransmit keep receiving while sending
     * @param delayBeforeMs delay from RTS to the first bit
     * @param delayAfterMs delay from the last bit to RTS
     * @throws tessera.comm.UnsupportedCommOperationException the driver has no RS-485 support
     */
    native void nSetRs485(int handle, boolean enabled, boolean rtsOnSend, boolean rtsAfterSend,
            boolean receiveDuringTransmit, int delayBeforeMs, int delayAfterMs)
            throws tessera.comm.UnsupportedCommOperationException;

    /**
     * Stores the driver's RS-485 mode into {@code out}: enabled, RTS on send, RTS after send,
     * receive during transmit (each 0 or 1), delay before, delay after.
     *
     * @param handle the port
     * @param out at least 6 elements
     * @throws tessera.comm.UnsupportedCommOperationException the driver has no RS-485 support
     */
    native void nGetRs485(int handle, int[] out) throws tessera.comm.UnsupportedCommOperationException;

    /**
     * Turns the driver's low-latency mode on or off.
     *
     * @param handle the port
     * @param on low latency wanted
     * @throws tessera.comm.UnsupportedCommOperationException the driver has none
     */
    native void nSetLowLatency(int handle, boolean on) throws tessera.comm.UnsupportedCommOperationException;

    /**
     * Whether the driver's low-latency mode is on.
     *
     * @param handle the port
     * @return true when on
     * @throws tessera.comm.UnsupportedCommOperationException the driver has none
     */
    native boolean nGetLowLatency(int handle) throws tessera.comm.UnsupportedCommOperationException;

    /**
     * Holds the line in the break condition for {@code millis}; a close ends it early.
     *
     * @param handle the port
     * @param millis positive length
     * @throws tessera.comm.UnsupportedCommOperationException the device cannot send breaks
     */
    native void nSendBreakMillis(int handle, int millis) throws tessera.comm.UnsupportedCommOperationException;

    /**
     * Puts the line into the break condition or takes it out.
     *
     * @param handle the port
     * @param on break on
     * @throws tessera.comm.UnsupportedCommOperationException the device cannot send breaks
     */
    native void nSetBreak(int handle, boolean on) throws tessera.comm.UnsupportedCommOperationException;

    /**
     * Discards received and not yet read bytes (driver and receive buffer), bytes not yet sent,
     * or both.
     *
     * @param handle the port
     * @param input discard input
     * @param output discard output
     */
    native void nPurge(int handle, boolean input, boolean output);

    /**
     * Bytes written and not yet sent by the driver.
     *
     * @param handle the port
     * @return the count
     * @throws tessera.comm.UnsupportedCommOperationException the driver does not count them
     */
    native int nOutputQueue(int handle) throws tessera.comm.UnsupportedCommOperationException;

    /**
     * Bytes waiting to be read, in the driver and in the receive buffer.
     *
     * @param handle the port
     * @return the count
     */
    native int nInputQueue(int handle);

    /**
     * Waits until the output written so far has been sent; a close ends the wait with
     * IOException.
     *
     * @param handle the port
     * @param timeoutMillis the time limit, negative for none
     * @return true when drained, false when the time limit passed first
     */
    native boolean nDrain(int handle, int timeoutMillis);

    /**
     * Writes like {@link #write} but gives up after {@code timeoutMillis}.
     *
     * @param handle the port
     * @param buffer the bytes
     * @param offset first byte
     * @param length byte count
     * @param timeoutMillis the time limit, negative for none
     * @return the bytes the device took (fewer than {@code length} when the time ran out)
     */
    native int nWriteTimed(int handle, byte[] buffer, int offset, int length, int timeoutMillis);

    // The port contract's natives: waits that say why they ended and end on a wake of the
    // waiting thread's token (an interrupt), so that no wait wakes on its own to look for one.

    /**
     * Takes received bytes up to {@code length} and up to and with {@code stopByte} (0 to 255;
     * any other value: none; the bytes after it stay in the ring), waiting while fewer than
     * {@code minimum} were taken (0 or less: never waits), until the one deadline {@code
     * timeoutMillis} from the call (negative none, 0 no wait), a wake of {@code waitToken} (0
     * none), the framing byte's arrival, or the device's end. Each pass looks, in this order, for
     * the stop byte taken (STOP_BYTE), the framing byte arrived since the last call that ended on
     * it (FRAMED, which resets it), the device ended with every byte received taken (ENDED,
     * whatever the count), the minimum reached (ENOUGH), a close, a wake (WOKEN, which consumes
     * it), the deadline (TIMED_OUT). A wake that came before the call ends its wait at once; a
     * call that ends otherwise leaves it pending. A close during the wait returns the bytes taken
     * with WOKEN, or, with none taken, throws IOException, as an unknown or closed handle does;
     * an unknown or freed token throws IOException.
     *
     * @return (count &lt;&lt; 32) | why, why as the backend's ENOUGH, STOP_BYTE, TIMED_OUT, WOKEN, ENDED, FRAMED
     */
    native long nReceive(int handle, byte[] buffer, int offset, int length, int minimum, int stopByte,
            int timeoutMillis, long waitToken);

    /**
     * Receives like {@link #nReceive} without a stop byte, and also the positions of the breaks
     * and of the bytes received with a parity or framing error among the bytes taken. The first
     * call turns positions on for the port: from then on such bytes stay in the port's input at
     * their place (a break as 0x00, an error as the byte received) for every read, where before
     * they were dropped, and are still counted for {@link #nCheckBreak} and {@link
     * #nCheckParityErrors}. Takes at most {@code marks.length} bytes; {@code marks[i]} for i below
     * {@code counts[0]} is (index among the bytes taken &lt;&lt; 8) | kind, kind 1 for a break
     * and 2 for a parity or framing error, in order; {@code counts[1]} is the driver's overruns
     * since the previous call (0 at the first, -1 where the driver keeps no counters). Marks
     * received before the first call were only counted.
     *
     * @return (count &lt;&lt; 32) | why, as {@link #nReceive}
     */
    native long nReceiveMarked(int handle, byte[] buffer, int offset, int length, int minimum, int timeoutMillis,
            long waitToken, int[] marks, long[] counts);

    /**
     * Writes like {@link #nWriteTimed}, and also returns early with the count taken on a wake of
     * {@code waitToken} (0 none), which it consumes; a wake that came before the call returns 0.
     */
    native int nSend(int handle, byte[] buffer, int offset, int length, int timeoutMillis, long waitToken);

    /**
     * Drains like {@link #nDrain}, and also returns false on a wake of {@code waitToken} (0 none),
     * which it consumes, while output is still queued.
     */
    native boolean nDrainWoken(int handle, int timeoutMillis, long waitToken);

    // Direct buffers: the receive and the send on a buffer's own memory, without a copy
    // through a Java array.

    /**
     * Receives like {@link #nReceive} into the memory of the direct buffer {@code buffer}, bytes
     * {@code [offset, offset + length)} of its capacity, storing them straight from the port's
     * ring; its position and limit are left as they are. A buffer that is not direct throws
     * IllegalArgumentException, a range outside its capacity IndexOutOfBoundsException.
     *
     * @return (count &lt;&lt; 32) | why, as {@link #nReceive}
     */
    native long nReceiveDirect(int handle, java.nio.ByteBuffer buffer, int offset, int length, int minimum,
            int stopByte, int timeoutMillis, long waitToken);

    /**
     * Sends like {@link #nSend} from the memory of the direct buffer {@code buffer}, bytes
     * {@code [offset, offset + length)} of its capacity, straight to the device; its position is
     * left as it is. Refuses a buffer or range as {@link #nReceiveDirect} does.
     */
    native int nSendDirect(int handle, java.nio.ByteBuffer buffer, int offset, int length, int timeoutMillis,
            long waitToken);

    /** A new wait token for one thread's waits, one at a time (never 0, never reused). */
    static native long nNewWaitToken();

    /**
     * Ends the wait under way with {@code token} soon, or else makes the next one end at once;
     * several wakes before a wait are one. An unknown or freed token: nothing happens.
     */
    static native void nWakeWaitToken(long token);

    /** Frees a token; a wait under way with it keeps it until it returns. */
    static native void nFreeWaitToken(long token);

    /**
     * Waits while the port's receive event count is {@code seen} (compared as an unsigned 32-bit
     * value: a {@code seen} outside 0 to 2^32 - 1 returns at once), at most {@code
     * timeoutMillis} (negative no limit, 0 no wait), and returns the count then. The device's end
     * is an event, and once the receive has ended on it every call returns at once. A close
     * before or during the wait throws IOException.
     */
    native long nAwaitEvent(int handle, long seen, int timeoutMillis);

    /**
     * After the device ended: lets the device go (exclusive mode, queued output, the locks, the
     * descriptor) while the bytes received before stay readable through nReceive and available
     * until closeNativePort. Asked while the receive loop still runs, the loop does it as it ends
     * on the device's end. A second call does nothing. Throws IOException when the device has
     * not ended and no receive loop runs.
     */
    native void nReleaseDevice(int handle);

    // Notices: a waiter that must not block in the library (a virtual thread) arms one and
    // parks, and the one process-wide notices thread takes it from nAwaitNotices and wakes it.

    /** A notice kind of {@link #nAwaitNotices}: the receive event count moved, or the port ended. */
    static final int NOTICE_EVENT = 1;
    /** A notice kind of {@link #nAwaitNotices}: the device may take output again, or the port ended. */
    static final int NOTICE_WRITABLE = 2;
    /**
     * A notice kind of {@link #nAwaitNotices}, with the others: the port was closed or the device
     * ended, and every later arm fires at once.
     */
    static final int NOTICE_ENDED = 4;
    /** A notice kind of {@link #nAwaitNotices}: the port's idle receive loop ({@link #nReceiveUntilIdle}) may go on. */
    static final int NOTICE_RESUME = 8;

    /**
     * Arms the port's event notice: the handle is queued for {@link #nAwaitNotices} once the
     * receive event count ({@link #nAwaitEvent}) differs from {@code seen} (at once when it does
     * already; a {@code seen} outside 0 to 2^32 - 1 always does), or the device ends, or the port
     * is closed. One arm per port: a new one replaces the last; it fires once.
     *
     * @throws java.io.IOException the handle is unknown or closed, or the notices cannot be set up
     */
    native void nArmEventNotice(int handle, long seen) throws java.io.IOException;

    /**
     * Arms the port's writable notice: the handle is queued once the device may take output (at
     * once when it may now), or it ends, or the port is closed; it fires once.
     *
     * @throws java.io.IOException the handle is unknown or closed, or the notices cannot be set up
     */
    native void nArmWritableNotice(int handle) throws java.io.IOException;

    /**
     * Waits until notices are queued, at most {@code timeoutMillis} (negative no limit, 0 no
     * wait), and takes up to the arrays' length of them, oldest first: {@code handles[i]} and
     * {@code kinds[i]}, the bits {@link #NOTICE_EVENT}, {@link #NOTICE_WRITABLE} and {@link
     * #NOTICE_ENDED} it fired with
     * since it was last taken. A port is queued once however often it fires meanwhile.
     *
     * @return the count taken, 0 when the time ran out
     * @throws java.io.IOException the notices cannot be set up or their wait failed
     */
    static native int nAwaitNotices(int[] handles, int[] kinds, int timeoutMillis) throws java.io.IOException;

    /**
     * Runs the receive loop as {@link #nReaderThread} does, except that where that waits without
     * a time limit this returns 1 instead: the loop is idle, its state kept in the port, and the
     * next call goes on where the loop was. No thread waits meanwhile. Where it would wait for
     * input, the device is lent to waiting reads as during that wait, and the port's handle is
     * queued for {@link #nAwaitNotices} with {@link #NOTICE_RESUME} once the device has input,
     * hangs up or fails, or the port is closed; where it would wait for a read in progress on a
     * quiet device to give the device back, on that read's next activity or end, or the close.
     * The loop's timed waits (for room in a full buffer, up to 3 s each; for the reads' lease,
     * milliseconds) block as in {@link #nReaderThread}.
     *
     * @return 0 after close; -1 after the device ended, for an unknown or closed handle and for
     *     a released device; 1 idle; 2 another call runs the port's loop now (nothing was done)
     */
    native int nReceiveUntilIdle(int handle);
}
