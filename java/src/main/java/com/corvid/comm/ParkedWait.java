// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import com.corvid.comm.backend.PortBackend;
import java.io.IOException;
import java.util.concurrent.locks.LockSupport;

/**
 * Waits of a virtual thread for a backend, parked in Java: a wait that blocks inside a native
 * call holds the virtual thread's carrier for as long as it lasts, so that a few readers stop
 * every other virtual thread of the scheduler. Parked instead, the thread gives its carrier
 * back and the backend's notification ({@link PortBackend#notifyOnEvent}, {@link
 * PortBackend#notifyWhenWritable}) unparks it. Platform threads wait in the backend as before:
 * that is as fast as a wait gets.
 */
final class ParkedWait implements Runnable {
    /** Whether the calling thread's waits should park: it is a virtual thread. */
    static boolean onVirtualThread() {
        return VirtualThreads.onVirtualThread();
    }

    /** The waiting thread, until the wait is over: a notification that comes later unparks nobody. */
    private volatile Thread waiter = Thread.currentThread();
    private volatile boolean notified;

    private ParkedWait() {}

    /** Why a parked wait ended. */
    enum End {
        /** The backend notified: look again (there may be nothing new). */
        NOTIFIED,
        /** The deadline passed first. */
        TIMED_OUT,
        /** The thread was interrupted; its status stays set. */
        INTERRUPTED,
        /** The backend cannot notify: wait in it instead. */
        UNSUPPORTED
    }

    /**
     * Parks until the backend's event count differs from {@code seen}, the {@link System#nanoTime}
     * {@code deadline} passes ({@link PortReader#NO_DEADLINE} for none), or the thread is
     * interrupted.
     */
    static End untilEvent(PortBackend backend, long seen, long deadline) throws IOException {
        ParkedWait wait = new ParkedWait();
        return backend.notifyOnEvent(seen, wait) ? wait.park(deadline) : End.UNSUPPORTED;
    }

    /** Parks until the device may take output, the deadline passes, or the thread is interrupted. */
    static End untilWritable(PortBackend backend, long deadline) throws IOException {
        ParkedWait wait = new ParkedWait();
        return backend.notifyWhenWritable(wait) ? wait.park(deadline) : End.UNSUPPORTED;
    }

    private End park(long deadline) {
        try {
            for (;;) {
                if (notified) {
                    return End.NOTIFIED;
                }
                if (Thread.currentThread().isInterrupted()) {
                    return End.INTERRUPTED;
                }
                if (deadline == PortReader.NOW) {
                    return End.TIMED_OUT;
                }
                if (deadline == PortReader.NO_DEADLINE) {
                    LockSupport.park(this);
                } else {
                    long left = deadline - System.nanoTime();
                    if (left <= 0) {
                        return End.TIMED_OUT;
                    }
                    LockSupport.parkNanos(this, left);
                }
            }
        } finally {
            waiter = null;
        }
    }

    /** The backend's notification: unparks the thread if it still waits. */
    @Override
    public void run() {
        notified = true;
        Thread thread = waiter;
        if (thread != null) {
            LockSupport.unpark(thread);
        }
    }
}
