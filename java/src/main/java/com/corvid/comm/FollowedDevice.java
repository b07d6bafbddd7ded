// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import java.io.IOException;
import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.List;
import java.util.Optional;
import java.util.concurrent.TimeUnit;

/**
 * The device of a following port ({@link FollowingPortBackend}) across its comings and goings:
 * the device now (one {@link NativePortBackend} per time it is there), the devices that ended
 * while their bytes may be unread, and the receive thread's round of receiving, losing the
 * device, waiting for it and opening it again. The waits of the port's calls for the device are
 * here too, on one lock that every change notifies.
 */
final class FollowedDevice {
    private static final System.Logger LOG = System.getLogger(FollowedDevice.class.getName());
    static final long NO_DEADLINE = DeviceWait.NO_DEADLINE;
    /** How long a failed open of the device that is back waits before it tries again. */
    private static final long RETRY_NANOS = TimeUnit.MILLISECONDS.toNanos(100);
    /**
     * A device that ends sooner than this after its open is looked for again only after a
     * pause; and a call that failed waits this long, at most, for the receive thread to see the
     * device's end.
     */
    static final long SHORT_LIFE_NANOS = TimeUnit.SECONDS.toNanos(1);

    /** The outcomes of a wait for the device. */
    enum Back { BACK, TIMED_OUT, WOKEN, CLOSED, GAVE_UP }

    /** A thread's wait token: the native one for waits in a device, a flag for waits in a gap. */
    static final class Waiter {
        final Object nativeToken;
        volatile boolean woken;

        Waiter(Object nativeToken) {
            this.nativeToken = nativeToken;
        }
    }

    /** Opens the device that is back at a path and puts the port's state on it; null when it cannot. */
    interface Opener {
        NativePortBackend reopen(String path);
    }

    /** Hears the device go and come back, on the receive thread. */
    interface Changes {
        void changed(SerialPortEvent.Type type);
    }

    private final DeviceIdentity identity;
    private final FollowOptions options;
    private final Opener opener;
    private final Changes changes;

    /** Guards the fields below; notified when the device goes, comes back, or the port closes. */
    private final Object lock = new Object();
    /** The device now, or null during a gap. */
    private NativePortBackend current;
    /** When the device now was opened (nanoTime). */
    private long openedNanos;
    /** Devices that ended, oldest first, while bytes they received may be unread. */
    private final ArrayDeque<NativePortBackend> ended = new ArrayDeque<>();
    /** Counts the gaps' starts and ends, and the give-up. */
    private long generation;
    /** Wake-ups to run at the next change of the generation or the close. */
    private final List<Runnable> generationWaiters = new ArrayList<>();
    private boolean closed;
    private boolean gaveUp;
    private DeviceWait gapWait;
    private volatile long returns;

    FollowedDevice(DeviceIdentity identity, FollowOptions options, NativePortBackend first, Opener opener,
            Changes changes) {
        this.identity = identity;
        this.options = options;
        this.opener = opener;
        this.changes = changes;
        this.current = first;
        this.openedNanos = System.nanoTime();
    }

    IOException closedException() {
        return new IOException("Port " + identity + " is closed");
    }

    /** How many times the device came back. */
    long returns() {
        return returns;
    }

    /**
     * Receives from the device for as long as the port follows it: its receive loop, then, once
     * it ends, the wait for it and its next receive loop.
     *
     * @return 0 after a close; -1 once the port stopped following (the gap outlasted the give-up time)
     */
    int runReceiveLoops() throws IOException {
        NativePortBackend device;
        synchronized (lock) {
            if (closed) {
                throw closedException();
            }
            device = current;
        }
        for (;;) {
            device.runReceiveLoop();
            long lived;
            synchronized (lock) {
                if (closed) {
                    return 0;
                }
                lived = System.nanoTime() - openedNanos;
            }
            // The device ended: let it go now, so that it comes back under the same node; its
            // bytes stay readable.
            device.releaseDevice();
            synchronized (lock) {
                current = null;
                ended.addLast(device);
                advanceGenerationLocked();
            }
            changes.changed(SerialPortEvent.Type.DEVICE_GONE);
            device = comeBack(lived < SHORT_LIFE_NANOS);
            if (device == null) {
                synchronized (lock) {
                    if (closed) {
                        return 0;
                    }
                    gaveUp = true;
                    advanceGenerationLocked();
                }
                return -1;
            }
        }
    }

    /**
     * Waits for the device and opens it again; null when the port was closed or the gap
     * outlasted the give-up time.
     */
    private NativePortBackend comeBack(boolean pauseFirst) {
        long deadline = options.giveUpAfterMillis() < 0 ? NO_DEADLINE
                : System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(options.giveUpAfterMillis());
        DeviceWait wait;
        try {
            wait = new DeviceWait(identity);
        } catch (IOException e) {
            LOG.log(System.Logger.Level.WARNING, "cannot watch for " + identity + " to come back", e);
            return null;
        }
        synchronized (lock) {
            if (closed) {
                wait.close();
                return null;
            }
            gapWait = wait;
        }
        try {
            if (pauseFirst) {
                // A device that ends at once after its open (a terminal whose far end is gone
                // but whose node stays) is not opened again in a tight loop.
                wait.pauseUntil(Math.min(deadline, System.nanoTime() + RETRY_NANOS));
            }
            for (;;) {
                Optional<String> path = wait.await(deadline);
                if (path.isEmpty()) {
                    return null;
                }
                NativePortBackend device = opener.reopen(path.get());
                if (device != null) {
                    synchronized (lock) {
                        if (closed) {
                            device.close();
                            return null;
                        }
                        current = device;
                        openedNanos = System.nanoTime();
                        advanceGenerationLocked();
                    }
                    returns++;
                    closeDrained();
                    changes.changed(SerialPortEvent.Type.DEVICE_BACK);
                    return device;
                }
                wait.pauseUntil(Math.min(deadline, System.nanoTime() + RETRY_NANOS));
            }
        } catch (IOException e) {
            LOG.log(System.Logger.Level.WARNING, "cannot look for " + identity + "; the port stops following it", e);
            return null;
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            return null;
        } finally {
            synchronized (lock) {
                gapWait = null;
            }
            wait.close();
        }
    }

    /** Closes the ended devices whose bytes have all been read. */
    private void closeDrained() {
        List<NativePortBackend> drained = new ArrayList<>();
        synchronized (lock) {
            ended.removeIf(device -> {
                if (available(device) == 0) {
                    drained.add(device);
                    return true;
                }
                return false;
            });
        }
        drained.forEach(NativePortBackend::close);
    }

    /** The bytes a device holds for reads; 0 once it is closed. */
    static int available(NativePortBackend device) {
        try {
            return Math.max(0, device.available());
        } catch (RuntimeException e) {
            return 0;
        }
    }

    /** The oldest ended device, or else the device now (null in a gap); refuses once closed. */
    NativePortBackend source(boolean[] live) throws IOException {
        synchronized (lock) {
            if (closed) {
                throw closedException();
            }
            NativePortBackend oldest = ended.peekFirst();
            live[0] = oldest == null && current != null;
            return oldest != null ? oldest : current;
        }
    }

    /** Closes {@code device} if it is still the oldest ended one (another reader may have done so). */
    void retire(NativePortBackend device) {
        synchronized (lock) {
            if (ended.peekFirst() != device) {
                return;
            }
            ended.removeFirst();
        }
        device.close();
    }

    /** Drops the ended devices with their unread bytes. */
    void dropEnded() {
        List<NativePortBackend> dropped;
        synchronized (lock) {
            dropped = new ArrayList<>(ended);
            ended.clear();
        }
        dropped.forEach(NativePortBackend::close);
    }

    /** Bytes of ended devices not yet read. */
    int held() throws IOException {
        List<NativePortBackend> devices;
        synchronized (lock) {
            if (closed) {
                throw closedException();
            }
            devices = new ArrayList<>(ended);
        }
        int total = 0;
        for (NativePortBackend device : devices) {
            total += available(device);
        }
        return total;
    }

    /** The device now, null in a gap; refuses once closed. */
    NativePortBackend liveOrNull() throws IOException {
        synchronized (lock) {
            if (closed) {
                throw closedException();
            }
            return current;
        }
    }

    boolean isClosed() {
        synchronized (lock) {
            return closed;
        }
    }

    /** True once the port stopped following (and was not closed). */
    boolean gaveUp() {
        synchronized (lock) {
            return gaveUp && !closed;
        }
    }

    /** The count of gaps' starts and ends so far. */
    long generation() {
        synchronized (lock) {
            return generation;
        }
    }

    /**
     * Waits until the device is back, {@code deadline} ({@link #NO_DEADLINE} or nanoTime)
     * passes, {@code waiter}'s thread is woken, the port stops following or is closed.
     */
    Back awaitBack(long deadline, Waiter waiter) {
        synchronized (lock) {
            for (;;) {
                if (closed) {
                    return Back.CLOSED;
                }
                if (current != null) {
                    return Back.BACK;
                }
                if (gaveUp) {
                    return Back.GAVE_UP;
                }
                if (waiter.woken) {
                    waiter.woken = false;
                    return Back.WOKEN;
                }
                if (!waitUntil(deadline)) {
                    return Back.TIMED_OUT;
                }
            }
        }
    }

    /** One wait on the lock (held) until {@code deadline}: false when it is past; an interrupt stays set. */
    private boolean waitUntil(long deadline) {
        try {
            if (deadline == NO_DEADLINE) {
                lock.wait();
                return true;
            }
            long left = deadline - System.nanoTime();
            if (left <= 0) {
                return false;
            }
            TimeUnit.NANOSECONDS.timedWait(lock, left);
            return true;
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            return false;
        }
    }

    /**
     * Waits until {@code device} is no longer the device now (the receive thread saw its end),
     * or a close, at most until {@code deadline}: true when it went.
     */
    boolean awaitGoneFrom(NativePortBackend device, long deadline) {
        synchronized (lock) {
            while (current == device && !closed) {
                if (!waitUntil(deadline)) {
                    return false;
                }
            }
            return !closed;
        }
    }

    /** Counts a gap's start or end, or the give-up: every wait here looks again. Call with the lock. */
    private void advanceGenerationLocked() {
        generation++;
        lock.notifyAll();
        runGenerationWaitersLocked();
    }

    /** Runs the wake-ups registered for a change of the generation; they do not block. Call with the lock. */
    private void runGenerationWaitersLocked() {
        for (Runnable wakeUp : generationWaiters) {
            try {
                wakeUp.run();
            } catch (RuntimeException e) {
                LOG.log(System.Logger.Level.WARNING, "a wake-up of " + identity + " failed", e);
            }
        }
        generationWaiters.clear();
    }

    /**
     * Runs {@code wakeUp} once when the generation is no longer {@code gen} (at once when it is
     * not) or the port is closed.
     */
    void onGenerationChange(long gen, Runnable wakeUp) {
        synchronized (lock) {
            if (generation == gen && !closed) {
                generationWaiters.add(wakeUp);
                return;
            }
        }
        wakeUp.run();
    }

    /** Waits while the generation is {@code gen}, at most until {@code deadline}; the generation then. */
    long awaitGeneration(long gen, long deadline) {
        synchronized (lock) {
            while (generation == gen && !closed && waitUntil(deadline)) {
                // woken: look again
            }
            return generation;
        }
    }

    /** Ends every wait here soon. */
    void wakeAll() {
        synchronized (lock) {
            lock.notifyAll();
        }
    }

    /** Closes every device, and the wait for one; every later call refuses. */
    void close() {
        List<NativePortBackend> devices = new ArrayList<>();
        DeviceWait wait;
        synchronized (lock) {
            if (closed) {
                return;
            }
            closed = true;
            devices.addAll(ended);
            ended.clear();
            if (current != null) {
                devices.add(current);
            }
            wait = gapWait;
            lock.notifyAll();
            runGenerationWaitersLocked();
        }
        if (wait != null) {
            wait.close();
        }
        devices.forEach(NativePortBackend::close);
    }
}
