// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import com.corvid.comm.backend.PortBackend;
import java.io.IOException;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;

/**
 * The life of one port, the same for every backend: open; the device ended (hung up, removed or
 * failed) while the port is open, with the received bytes still readable; the device let go
 * once it is known whether it was removed; closed by its user. Every call of the port asks here
 * whether it may go on, and the messages of the refusals are made here.
 */
final class PortState {
    private static final String HUNG_UP = "device hung up";
    private static final String REMOVED = "device removed";
    /**
     * How long after a hang-up the device is kept, at most, to learn whether it was removed: a
     * USB device node goes a moment after the hang-up, later on a loaded machine (250 ms was
     * seen to be too short).
     */
    private static final long SETTLE_NANOS = TimeUnit.MILLISECONDS.toNanos(1000);

    private final String name;
    private final PortBackend backend;
    private final AtomicBoolean closeRequested = new AtomicBoolean();
    private final AtomicBoolean released = new AtomicBoolean();
    private final AtomicBoolean backendClosed = new AtomicBoolean();
    private volatile boolean closed;
    private volatile boolean hungUp;
    /** Why the device gave out, once {@link #hungUp}. */
    private volatile String reason = HUNG_UP;
    /** When the end was noticed (nanoTime), and whether the device may yet turn out removed. */
    private volatile long endNanos;
    private volatile boolean mayTurnRemoved;

    PortState(String name, PortBackend backend) {
        this.name = name;
        this.backend = backend;
    }

    /** True until the port is closed or its device ended. */
    boolean isOpen() {
        return !closed && !hungUp && !released.get();
    }

    /** True once {@link #beginClose} has run. */
    boolean closedByUser() {
        return closed;
    }

    /** True once the device ended (also after a close that followed). */
    boolean hungUp() {
        return hungUp;
    }

    /** True when the device ended and the port was not closed by its user. */
    boolean hungUpWhileOpen() {
        return hungUp && !closed;
    }

    /** True once the device ended and was let go: only the bytes received before remain. */
    boolean deviceReleased() {
        return released.get();
    }

    /**
     * Whether the device has ended, asking the backend when the port does not know yet;
     * {@code certain}: the caller saw the end itself (the receive loop ended, a receive ended on
     * the device's end), so it is taken as a hang-up whatever the backend says.
     */
    boolean noticeHangUp(boolean certain) {
        if (hungUp) {
            return true;
        }
        int end = backend.deviceEnd();
        if (end == 0 && !certain) {
            return false;
        }
        reason = reasonOf(end);
        endNanos = System.nanoTime();
        mayTurnRemoved = end == 1 && backend.mayBeRemoved();
        hungUp = true;
        return true;
    }

    private static String reasonOf(int deviceEnd) {
        return deviceEnd == 2 ? REMOVED : deviceEnd == 3 ? "device failed" : HUNG_UP;
    }

    /** Why the device ended, asked again while it is held: an unplugged adapter hangs up first and loses its node later. */
    private String reason() {
        if (hungUp && !released.get() && !reason.equals(REMOVED)) {
            int end = backend.deviceEnd();
            if (end != 0) {
                reason = reasonOf(end);
            }
        }
        return reason;
    }

    /** True once the reason is final: removed, or no removal within the settle time. */
    boolean settled() {
        return !mayTurnRemoved || reason().equals(REMOVED) || System.nanoTime() - endNanos >= SETTLE_NANOS;
    }

    /** Waits, at most the settle time after the end, until the reason is final, and returns it. */
    String settledReason() {
        try {
            while (!closed && !released.get() && !settled()) {
                Thread.sleep(10);
            }
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
        return reason();
    }

    /** The exception for a failed call: the device's end when that is why it failed, else {@code e}. */
    IOException endOr(IOException e) {
        if (closed || !noticeHangUp(false)) {
            return e;
        }
        return new IOException("Port " + name + ": " + settledReason(), e);
    }

    /** Refuses once the port is closed or its device was let go. */
    void ensureOpen() throws IOException {
        if (closed) {
            throw closedException();
        }
        if (released.get()) {
            throw new IOException("Port " + name + ": " + settledReason());
        }
    }

    /** As {@link #ensureOpen}, but after the device's end only a close refuses: the received bytes stay readable. */
    void ensureReadable() throws IOException {
        if (!hungUp) {
            ensureOpen();
        } else if (closed) {
            throw closedException();
        }
    }

    /** As {@link #ensureOpen}, and also refuses once the device has ended. */
    void ensureDeviceUp() throws IOException {
        ensureOpen();
        if (hungUp) {
            throw new IOException("Port " + name + ": " + settledReason());
        }
    }

    IOException closedException() {
        return new IOException("Port " + name + " is closed");
    }

    /** The refusal of a closed port, for a call the close ended with {@code cause}. */
    IOException closedException(Throwable cause) {
        return new IOException("Port " + name + " is closed", cause);
    }

    /** Lets the device go once the end is settled, keeping the received bytes; a close releases everything. */
    void releaseIfSettled() {
        if (hungUp && !closed && settled() && released.compareAndSet(false, true)) {
            backend.releaseDevice();
        }
    }

    /** True for the first call only: the caller then closes the port. */
    boolean beginClose() {
        if (!closeRequested.compareAndSet(false, true)) {
            return false;
        }
        closed = true;
        return true;
    }

    /**
     * Closes the backend, once: true when this call closed it. A backend close that threw is
     * not done: the next call tries it again.
     */
    boolean closeBackend() {
        if (!backendClosed.compareAndSet(false, true)) {
            return false;
        }
        released.set(true);
        try {
            backend.close();
        } catch (Throwable e) {
            backendClosed.set(false);
            throw e;
        }
        return true;
    }
}
