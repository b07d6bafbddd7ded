// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.loop;

import java.io.IOException;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.locks.Condition;
import java.util.concurrent.locks.ReentrantLock;

/**
 * What joins the ends of one loop cable: one lock for the state of both ends and their open
 * ports, one condition every wait on the cable waits on, and the wake-ups of parked threads
 * that a change made due, run once the lock is let go (a wake-up must not run under it).
 */
final class Cable {
    private final ReentrantLock lock = new ReentrantLock();
    private final Condition changed = lock.newCondition();
    private final List<LoopEnd> ends = new ArrayList<>(2);
    private List<Runnable> due = new ArrayList<>();
    /** Bytes travel at the senders' line rate (true) or as fast as they are written. */
    boolean paced; // guarded by lock

    void add(LoopEnd end) {
        ends.add(end);
    }

    void lock() {
        lock.lock();
    }

    /** A call made under the lock. */
    interface Call<T> {
        T run() throws IOException;
    }

    /** Runs {@code call} under the lock; the wake-ups it made due run after. */
    <T> T locked(Call<T> call) throws IOException {
        lock();
        try {
            return call.run();
        } finally {
            unlock();
        }
    }

    /** Runs {@code change} under the lock; the wake-ups it made due run after. */
    void update(Runnable change) {
        lock();
        try {
            change.run();
        } finally {
            unlock();
        }
    }

    /** Lets the lock go, then runs the wake-ups that became due while it was held. */
    void unlock() {
        List<Runnable> run = due;
        if (!run.isEmpty()) {
            due = new ArrayList<>();
        }
        lock.unlock();
        for (Runnable wakeUp : run) {
            wakeUp.run();
        }
    }

    /** Something on the cable changed: every waiter looks again, parked ones are woken. Under the lock. */
    void changed() {
        changed.signalAll();
        for (LoopEnd end : ends) {
            LoopSession session = end.session;
            if (session != null) {
                session.collectWakeUps(due);
            }
        }
    }

    /** Also wakes the parked threads of a session no longer on an end (one that just ended). */
    void changed(LoopSession detached) {
        changed();
        detached.collectWakeUps(due);
    }

    /** Queues a wake-up to run after the lock is let go. Under the lock. */
    void runAfterUnlock(Runnable wakeUp) {
        due.add(wakeUp);
    }

    /**
     * Waits for a change until {@code deadline} (System.nanoTime; Long.MAX_VALUE for none).
     * Under the lock. An interrupt ends the wait and stays set on the thread: a waiter that
     * finds its thread interrupted ends as woken, so that it does not wait again at once.
     *
     * @return false once the deadline has passed
     */
    boolean await(long deadline) {
        try {
            if (deadline == Long.MAX_VALUE) {
                changed.await();
                return true;
            }
            long left = deadline - System.nanoTime();
            if (left <= 0) {
                return false;
            }
            changed.awaitNanos(left);
            return true;
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            return true;
        }
    }

    /** The deadline of a wait of {@code millis} (negative: none) from now. */
    static long deadline(int millis) {
        return millis < 0 ? Long.MAX_VALUE : System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(millis);
    }
}
