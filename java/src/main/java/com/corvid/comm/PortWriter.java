// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import com.corvid.comm.backend.PortBackend;
import java.io.IOException;
import java.io.InterruptedIOException;
import java.util.Objects;
import java.util.concurrent.TimeUnit;

/**
 * The write rules of a port, once for every backend: every byte is sent; the write timeout and
 * an interrupt of the writer end the wait for the device (also while flow control holds the
 * output or the peer does not read) with {@link InterruptedIOException} counting what was sent;
 * drains wait for transmission and are ended by an interrupt too.
 */
final class PortWriter {
    private final String name;
    private final PortBackend backend;
    private final PortState state;
    private volatile int writeTimeoutMillis = SerialPort.NO_TIMEOUT;

    PortWriter(String name, PortBackend backend, PortState state) {
        this.name = name;
        this.backend = backend;
        this.state = state;
    }

    void setWriteTimeout(int millis) {
        writeTimeoutMillis = millis;
    }

    int writeTimeout() {
        return writeTimeoutMillis;
    }

    void write(byte[] data, int offset, int length) throws IOException {
        Objects.checkFromIndexSize(offset, length, data.length);
        state.ensureDeviceUp();
        int limit = writeTimeoutMillis;
        long deadline = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(Math.max(limit, 0));
        int done = 0;
        boolean firstPass = true;
        while (done < length) {
            Interruption.throwIfInterrupted("write", name, done);
            int wait = -1;
            if (limit >= 0) {
                long left = TimeUnit.NANOSECONDS.toMillis(deadline - System.nanoTime() + 999_999);
                if (left <= 0 && !firstPass) {
                    InterruptedIOException e = new InterruptedIOException((limit == 0
                            ? "Write could not finish at once on " + name + " (write timeout 0: no wait; "
                            : "Write timed out after " + limit + " ms on " + name + " (")
                            + done + " of " + length + " bytes sent)");
                    e.bytesTransferred = done;
                    throw e;
                }
                wait = (int) Math.max(0, Math.min(Integer.MAX_VALUE, left));
            }
            firstPass = false;
            if (wait != 0 && ParkedWait.onVirtualThread()) {
                done += parkedSend(data, offset + done, length - done, wait);
                continue;
            }
            Interruption hook = Interruption.arm(backend);
            try {
                done += backend.send(data, offset + done, length - done, wait);
            } catch (IOException e) {
                throw state.endOr(e);
            } finally {
                hook.disarm();
            }
        }
    }

    /**
     * One send of a virtual thread: what the device takes at once and, when it takes nothing,
     * a park until it may take more, the time runs out or the thread is interrupted (the write's
     * loop then reports either), so that the carrier is not held by a wait in native code. A
     * backend that cannot tell when output has room does the wait itself.
     */
    private int parkedSend(byte[] data, int offset, int length, int timeoutMillis) throws IOException {
        try {
            int sent = backend.send(data, offset, length, 0);
            if (sent > 0) {
                return sent;
            }
            if (ParkedWait.untilWritable(backend, PortReader.deadlineAfter(timeoutMillis))
                    != ParkedWait.End.UNSUPPORTED) {
                return 0;
            }
        } catch (IOException e) {
            throw state.endOr(e);
        }
        Interruption hook = Interruption.arm(backend);
        try {
            return backend.send(data, offset, length, timeoutMillis);
        } catch (IOException e) {
            throw state.endOr(e);
        } finally {
            hook.disarm();
        }
    }

    /** Waits until every byte written has been transmitted; an interrupt ends the wait. */
    void drain() throws IOException {
        state.ensureDeviceUp();
        while (!drainOnce(-1)) {
            // woken without an interrupt: wait on
        }
    }

    /** As {@link #drain()}, at most {@code timeoutMillis} (negative: no limit): false when the time ran out first. */
    boolean drain(int timeoutMillis) throws IOException {
        if (timeoutMillis < 0) {
            drain();
            return true;
        }
        state.ensureDeviceUp();
        long deadline = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(timeoutMillis);
        for (;;) {
            long left = TimeUnit.NANOSECONDS.toMillis(deadline - System.nanoTime() + 999_999);
            if (drainOnce((int) Math.max(0, Math.min(Integer.MAX_VALUE, left)))) {
                return true;
            }
            if (deadline - System.nanoTime() <= 0) {
                return false;
            }
        }
    }

    private boolean drainOnce(int timeoutMillis) throws IOException {
        Interruption.throwIfInterrupted("drain", name, 0);
        Interruption hook = Interruption.arm(backend);
        boolean drained;
        try {
            drained = backend.drain(timeoutMillis);
        } catch (UnsupportedPortOperationException e) {
            throw e;
        } catch (IOException e) {
            throw state.endOr(e);
        } finally {
            hook.disarm();
        }
        if (!drained) {
            Interruption.throwIfInterrupted("drain", name, 0);
        }
        return drained;
    }
}
