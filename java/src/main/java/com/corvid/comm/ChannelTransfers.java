// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import com.corvid.comm.backend.PortBackend;
import java.io.IOException;
import java.io.InterruptedIOException;
import java.nio.ByteBuffer;
import java.util.concurrent.TimeUnit;
import java.util.function.IntConsumer;

/**
 * The reads and writes of a port's byte channel ({@link SerialPortChannel}). A buffer with an
 * array is read and written through the port's own calls on that array, so that every rule of
 * the port holds as it stands. A direct buffer is filled from, and sent from, its own memory
 * through the backend ({@link PortBackend#receive(ByteBuffer, int, int, int)}, {@link
 * PortBackend#send(ByteBuffer, int)}) with the rules of the port's read with a minimum of 1 and
 * of its write; the native backend then stores straight from the port's ring into that memory.
 * On a virtual thread, whose waits the port parks in Java, and for reads while the port's event
 * thread cannot count bytes taken here, a direct buffer goes through a temporary array and the
 * port's own calls instead.
 */
final class ChannelTransfers {
    /** The largest temporary array of a transfer through the port's calls; a read takes at most this much. */
    static final int CHUNK = PortBackend.BUFFER_CHUNK;

    private final SerialPort port;
    private final PortBackend backend;
    private final PortState state;
    /** Told the bytes each direct read takes, for the port's event thread; null: direct reads go through the port. */
    private final IntConsumer readCounter;

    /**
     * Transfers of {@code port}; {@code readCounter} adds the bytes of each direct read to the
     * count of bytes read that the port's event thread tells new data by (null: reads into a
     * direct buffer go through the port's read, which counts them itself).
     */
    ChannelTransfers(SerialPort port, IntConsumer readCounter) {
        this.port = port;
        this.backend = port.backend;
        this.state = port.state;
        this.readCounter = readCounter;
    }

    /**
     * Reads into {@code dst} from its position as the port's read with the port's read timeout
     * does: what is there or, with none, one wait for the first bytes.
     *
     * @return the count, 0 when the time ran out or there is no room, -1 at end of stream
     */
    int read(ByteBuffer dst) throws IOException {
        int timeout = port.getReadTimeout();
        if (dst.hasArray()) {
            int start = dst.position();
            int n = port.read(dst.array(), dst.arrayOffset() + start, dst.remaining(), timeout);
            if (n > 0) {
                dst.position(start + n);
            }
            return n;
        }
        if (readCounter == null || VirtualThreads.onVirtualThread()) {
            byte[] chunk = new byte[Math.min(dst.remaining(), CHUNK)];
            int n = port.read(chunk, 0, chunk.length, timeout);
            if (n > 0) {
                dst.put(chunk, 0, n);
            }
            return n;
        }
        return readDirect(dst, timeout);
    }

    /** The port's read (minimum 1, one wait) into a direct buffer's memory. */
    private int readDirect(ByteBuffer dst, int timeoutMillis) throws IOException {
        if (state.hungUpWhileOpen() && port.available() == 0) {
            return endOfStream();
        }
        state.ensureReadable();
        if (!dst.hasRemaining()) {
            return 0;
        }
        long deadline = PortReader.deadlineAfter(timeoutMillis);
        int wait = 0; // the first pass takes what is there
        for (;;) {
            long r = take(dst, wait);
            int n = PortBackend.count(r);
            int why = PortBackend.why(r);
            if (n > 0) {
                readCounter.accept(n);
                return n;
            }
            if (why == PortBackend.ENDED) {
                return endOfStream();
            }
            if (timeoutMillis == 0 || (wait != 0 && why == PortBackend.TIMED_OUT)) {
                return 0;
            }
            // Nothing yet (or woken without an interrupt, or a framing byte that another read
            // took): the caller's time goes on.
            wait = millisUntil(deadline);
            if (wait == 0) {
                return 0;
            }
        }
    }

    /**
     * One receive into {@code dst}: a wait ({@code waitMillis} not 0) looks at the thread's
     * interrupt first and waits with the interrupt hook armed; woken without bytes by an
     * interrupt it throws {@link InterruptedIOException}. A failure after the device's end with
     * nothing left to read is the end.
     */
    private long take(ByteBuffer dst, int waitMillis) throws IOException {
        try {
            if (waitMillis == 0) {
                return backend.receive(dst, 0, -1, 0);
            }
            Interruption.throwIfInterrupted("read", port.getName(), 0);
            Interruption hook = Interruption.arm(backend);
            long r;
            try {
                r = backend.receive(dst, 1, -1, waitMillis);
            } finally {
                hook.disarm();
            }
            if (PortBackend.count(r) == 0 && PortBackend.why(r) == PortBackend.WOKEN) {
                Interruption.throwIfInterrupted("read", port.getName(), 0);
            }
            return r;
        } catch (InterruptedIOException e) {
            throw e;
        } catch (IOException e) {
            if (state.hungUp() && !state.closedByUser() && port.available() == 0) {
                return PortBackend.result(0, PortBackend.ENDED);
            }
            throw state.closedByUser() ? state.closedException(e) : e;
        }
    }

    /** -1, through the port's own read, which lets the device go at the end of its stream. */
    private int endOfStream() throws IOException {
        return port.read(new byte[1], 0, 1, 0) < 0 ? -1 : 0;
    }

    /** The wait left until {@code deadline} in whole milliseconds, rounded up: -1 for none, 0 when past. */
    private static int millisUntil(long deadline) {
        if (deadline == PortReader.NO_DEADLINE) {
            return -1;
        }
        long left = deadline - System.nanoTime();
        if (deadline == PortReader.NOW || left <= 0) {
            return 0;
        }
        return (int) Math.min(Integer.MAX_VALUE, TimeUnit.NANOSECONDS.toMillis(left + 999_999));
    }

    /**
     * Writes every byte from {@code src}'s position to its limit as the port's write does, under
     * the port's write timeout; the position moves past what the device took, also when the
     * write throws (the time ran out, an interrupt: {@link InterruptedIOException} whose {@code
     * bytesTransferred} counts them).
     */
    void write(ByteBuffer src) throws IOException {
        if (src.isDirect() && !VirtualThreads.onVirtualThread()) {
            writeDirect(src);
            return;
        }
        // A buffer with an array is written from it; a read-only heap buffer, which hides its
        // array, and a direct buffer on a virtual thread (which parks in the port's write) from
        // a copy.
        int start = src.position();
        int length = src.remaining();
        byte[] array;
        int offset = 0;
        if (src.hasArray()) {
            array = src.array();
            offset = src.arrayOffset() + start;
        } else {
            array = new byte[length];
            src.duplicate().get(array);
        }
        try {
            port.write(array, offset, length);
            src.position(start + length);
        } catch (InterruptedIOException e) {
            src.position(start + e.bytesTransferred);
            throw e;
        }
    }

    /** The port's write from a direct buffer's memory. */
    private void writeDirect(ByteBuffer src) throws IOException {
        state.ensureDeviceUp();
        int limit = port.getWriteTimeout();
        long deadline = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(Math.max(limit, 0));
        int length = src.remaining();
        int done = 0;
        boolean firstPass = true;
        while (done < length) {
            Interruption.throwIfInterrupted("write", port.getName(), done);
            int wait = -1;
            if (limit >= 0) {
                long left = TimeUnit.NANOSECONDS.toMillis(deadline - System.nanoTime() + 999_999);
                if (left <= 0 && !firstPass) {
                    throw writeTimedOut(limit, done, length);
                }
                wait = (int) Math.max(0, Math.min(Integer.MAX_VALUE, left));
            }
            firstPass = false;
            Interruption hook = Interruption.arm(backend);
            try {
                done += backend.send(src, wait);
            } catch (IOException e) {
                throw state.endOr(e);
            } finally {
                hook.disarm();
            }
        }
    }

    private InterruptedIOException writeTimedOut(int limit, int done, int length) {
        String name = port.getName();
        InterruptedIOException e = new InterruptedIOException((limit == 0
                ? "Write could not finish at once on " + name + " (write timeout 0: no wait; "
                : "Write timed out after " + limit + " ms on " + name + " (")
                + done + " of " + length + " bytes sent)");
        e.bytesTransferred = done;
        return e;
    }
}
