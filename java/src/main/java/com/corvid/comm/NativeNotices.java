// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import java.io.IOException;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.locks.ReentrantLock;

/**
 * The wake-ups of the native ports' parked waiters ({@link NativePortBackend#notifyOnEvent},
 * {@link NativePortBackend#notifyWhenWritable}), for every port of the process from one daemon
 * platform thread, "halcyon-notices", started on first use. It waits in the library for the
 * ports' notices and runs the wake-ups whose condition holds; an idle process leaves it asleep.
 *
 * <p>The library keeps one notice of each kind per port; several waiters of a port at once (a
 * parked reader, the event loop, an asynchronous read) are kept here, per port: each event
 * waiter with the count it saw, each writable waiter until the next writable notice. A wake-up
 * must not block: it runs on the notices thread (or on a registering or closing thread).
 */
final class NativeNotices {
    private static final System.Logger LOG = System.getLogger(NativeNotices.class.getName());
    /** Notices taken from the library per wait. */
    private static final int BATCH = 256;
    /**
     * Waiters kept per port and kind before they are all woken at once: a waiter whose wait
     * timed out is never taken back, and its wake-up then does nothing, so that a port read with
     * short time limits and no input does not collect them without end.
     */
    static final int MOST_KEPT = 64;

    private static final NativeNotices INSTANCE = new NativeNotices();
    /**
     * Loaded with this class, on the thread that opens the first native port: a virtual thread
     * that loads a class holds its carrier meanwhile, and the first waiters of many ports come at
     * once. For the same reason the waiters' path has no lambdas (each links on its first run).
     */
    private static final Class<?>[] PRELOADED = {Port.class, EventWaiter.class, NoticesThread.class};

    /** The ports with waiters, by handle. */
    private final ConcurrentHashMap<Integer, Port> ports = new ConcurrentHashMap<>();
    /** Null until the thread was started; false when the library has no notices. Written under this object's monitor. */
    private volatile Boolean available;

    private NativeNotices() {}

    static NativeNotices get() {
        return INSTANCE;
    }

    /** One event waiter: the count it saw, and its wake-up. */
    private static final class EventWaiter {
        final long seen;
        final Runnable wakeUp;

        EventWaiter(long seen, Runnable wakeUp) {
            this.seen = seen;
            this.wakeUp = wakeUp;
        }
    }

    /** The waiters of one port; guarded by {@code lock} (not a monitor: a virtual thread that registers must not pin). */
    private static final class Port {
        final HalcyonSerial serial;
        final int handle;
        final ReentrantLock lock = new ReentrantLock();
        final List<EventWaiter> events = new ArrayList<>();
        final List<Runnable> writable = new ArrayList<>();
        /** Runs on each resume notice of the port's idle receive loop, and once on its close; null for none. */
        Runnable resumer;
        /** Closed: every later waiter is woken at once. */
        boolean closed;

        Port(HalcyonSerial serial, int handle) {
            this.serial = serial;
            this.handle = handle;
        }

        /** Takes every waiter, to be woken, and the resumer, to run once more. With the lock. */
        void takeAll(List<Runnable> out) {
            if (resumer != null) {
                out.add(resumer);
            }
            for (EventWaiter w : events) {
                out.add(w.wakeUp);
            }
            events.clear();
            out.addAll(writable);
            writable.clear();
        }
    }

    /**
     * Runs {@code wakeUp} once the port's event count differs from {@code seen}, the device
     * ends or the port is closed.
     *
     * @return false when the library cannot notify (the caller waits in it instead)
     */
    boolean onEvent(HalcyonSerial serial, int handle, long seen, Runnable wakeUp) {
        return register(serial, handle, wakeUp, seen, true);
    }

    /** Runs {@code wakeUp} once the device may take output, it ends, or the port is closed. */
    boolean whenWritable(HalcyonSerial serial, int handle, Runnable wakeUp) {
        return register(serial, handle, wakeUp, 0, false);
    }

    /**
     * Runs {@code resume} on every resume notice of the port's idle receive loop ({@link
     * HalcyonSerial#nReceiveUntilIdle}), and once more when the port ends or is closed, until it
     * is closed: it should run the loop again, off the notices thread. Set before the loop's
     * first call, so that no notice comes before it. False when the library cannot notify.
     */
    boolean setResumer(HalcyonSerial serial, int handle, Runnable resume) {
        if (!start()) {
            return false;
        }
        Port port = portOf(serial, handle);
        boolean closedAlready;
        port.lock.lock();
        try {
            closedAlready = port.closed;
            port.resumer = closedAlready ? null : resume;
        } finally {
            port.lock.unlock();
        }
        if (closedAlready) {
            runAll(List.of(resume));
        }
        return true;
    }

    /** The port was closed: wakes every waiter, now and from now on. */
    void closed(int handle) {
        Port port = ports.remove(handle);
        if (port == null) {
            return;
        }
        List<Runnable> wake = new ArrayList<>();
        port.lock.lock();
        try {
            port.closed = true;
            port.takeAll(wake);
        } finally {
            port.lock.unlock();
        }
        runAll(wake);
    }

    private boolean register(HalcyonSerial serial, int handle, Runnable wakeUp, long seen, boolean event) {
        if (!start()) {
            return false;
        }
        List<Runnable> wake = new ArrayList<>();
        Port port = portOf(serial, handle);
        port.lock.lock();
        try {
            if (port.closed) {
                wake.add(wakeUp);
            } else if (event) {
                port.events.add(new EventWaiter(seen, wakeUp));
                if (port.events.size() > MOST_KEPT) {
                    for (EventWaiter w : port.events) {
                        wake.add(w.wakeUp);
                    }
                    port.events.clear();
                } else {
                    armEvent(port, seen, wake);
                }
            } else {
                port.writable.add(wakeUp);
                if (port.writable.size() > MOST_KEPT) {
                    wake.addAll(port.writable);
                    port.writable.clear();
                } else {
                    try {
                        port.serial.nArmWritableNotice(handle);
                    } catch (IOException e) {
                        gone(port, wake);
                    }
                }
            }
        } finally {
            port.lock.unlock();
        }
        runAll(wake);
        return true;
    }

    private Port portOf(HalcyonSerial serial, int handle) {
        Port port = ports.get(handle);
        if (port == null) {
            Port fresh = new Port(serial, handle);
            port = ports.putIfAbsent(handle, fresh);
            if (port == null) {
                port = fresh;
            }
        }
        return port;
    }

    /** Arms the library's event notice for a count other than {@code seen}. With the lock. */
    private void armEvent(Port port, long seen, List<Runnable> wake) {
        try {
            port.serial.nArmEventNotice(port.handle, seen);
        } catch (IOException e) {
            gone(port, wake);
        }
    }

    /** The library does not know the port (closed meanwhile): every waiter is woken, now and from now on. With the lock. */
    private void gone(Port port, List<Runnable> wake) {
        port.closed = true;
        port.takeAll(wake);
        ports.remove(port.handle, port);
    }

    /** Starts the notices thread once; false when the library cannot give notices. */
    private boolean start() {
        Boolean started = available;
        return started != null ? started : startOnce();
    }

    private synchronized boolean startOnce() {
        if (available == null) {
            int[] handles = new int[BATCH];
            int[] kinds = new int[BATCH];
            try {
                // Nothing is armed before the first start: this takes nothing, it only sets up.
                HalcyonSerial.nAwaitNotices(handles, kinds, 0);
                new NoticesThread(this, handles, kinds).start();
                available = true;
            } catch (IOException | UnsatisfiedLinkError e) {
                LOG.log(System.Logger.Level.WARNING, "port notices unavailable; waits block in the library", e);
                available = false;
            }
        }
        return available;
    }

    /** The one thread that waits for the notices of every port. */
    private static final class NoticesThread extends Thread {
        private final NativeNotices notices;
        private final int[] handles;
        private final int[] kinds;

        NoticesThread(NativeNotices notices, int[] handles, int[] kinds) {
            super("halcyon-notices");
            setDaemon(true);
            this.notices = notices;
            this.handles = handles;
            this.kinds = kinds;
        }

        @Override
        public void run() {
            notices.waitForNotices(handles, kinds);
        }
    }

    private void waitForNotices(int[] handles, int[] kinds) {
        for (;;) {
            int count;
            try {
                count = HalcyonSerial.nAwaitNotices(handles, kinds, -1);
            } catch (IOException | RuntimeException e) {
                // Not seen in practice: the wait itself failed. Every waiter looks again, and the
                // thread waits on.
                LOG.log(System.Logger.Level.ERROR, "the wait for port notices failed", e);
                for (Integer handle : ports.keySet()) {
                    notice(handle, HalcyonSerial.NOTICE_ENDED);
                }
                try {
                    Thread.sleep(1000);
                } catch (InterruptedException stop) {
                    return;
                }
                continue;
            }
            for (int i = 0; i < count; i++) {
                notice(handles[i], kinds[i]);
            }
        }
    }

    /** Wakes the waiters of the port whose condition holds, and arms the library again for the rest. */
    private void notice(int handle, int kinds) {
        Port port = ports.get(handle);
        if (port == null) {
            return; // closed, or its waiters were woken otherwise
        }
        List<Runnable> wake = new ArrayList<>();
        port.lock.lock();
        try {
            if ((kinds & HalcyonSerial.NOTICE_ENDED) != 0) {
                // Nothing more will come: each waiter looks once more and sees the end.
                port.takeAll(wake);
            } else {
                if ((kinds & HalcyonSerial.NOTICE_RESUME) != 0 && port.resumer != null) {
                    wake.add(port.resumer);
                }
                if ((kinds & HalcyonSerial.NOTICE_WRITABLE) != 0) {
                    wake.addAll(port.writable);
                    port.writable.clear();
                }
                if ((kinds & HalcyonSerial.NOTICE_EVENT) != 0 && !port.events.isEmpty()) {
                    wakeForEvents(port, wake);
                }
            }
        } finally {
            port.lock.unlock();
        }
        runAll(wake);
    }

    /** Wakes the event waiters that saw another count than the port's now, and arms for the rest. With the lock. */
    private void wakeForEvents(Port port, List<Runnable> wake) {
        long now;
        try {
            now = port.serial.nAwaitEvent(port.handle, Long.MIN_VALUE, 0);
        } catch (Exception e) { // the binding's IOException for a closed port
            gone(port, wake);
            return;
        }
        port.events.removeIf(w -> {
            if (w.seen == now) {
                return false;
            }
            wake.add(w.wakeUp);
            return true;
        });
        if (!port.events.isEmpty()) {
            armEvent(port, now, wake);
        }
    }

    private static void runAll(List<Runnable> wake) {
        for (Runnable r : wake) {
            try {
                r.run();
            } catch (Throwable t) {
                LOG.log(System.Logger.Level.WARNING, "a port's wake-up failed", t);
            }
        }
    }
}
