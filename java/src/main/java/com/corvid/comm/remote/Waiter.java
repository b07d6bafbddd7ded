// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.remote;

import java.nio.channels.Selector;

/**
 * A thread's wait in a remote backend, as the port's wake finds it: a flag the wait looks at,
 * and the selector it may be blocked in. One per thread; a thread waits in one call at a time.
 */
final class Waiter {
    private static final ThreadLocal<Waiter> CURRENT = ThreadLocal.withInitial(Waiter::new);

    /** Set by a wake, cleared as each call starts and ends. */
    volatile boolean woken;
    /** The selector the thread is blocked in, or null. */
    volatile Selector selector;

    private Waiter() {}

    /** The calling thread's waiter. */
    static Waiter current() {
        return CURRENT.get();
    }

    /** Starts or ends a call: a wake for an earlier call does not end this one. */
    void reset() {
        woken = false;
        selector = null;
    }

    /** True when the wait should end: woken, or the thread interrupted (the status stays set). */
    boolean shouldStop() {
        return woken || Thread.currentThread().isInterrupted();
    }

    /** Ends the wait: sets the flag and wakes the selector the thread blocks in, if any. */
    void wake() {
        woken = true;
        Selector s = selector;
        if (s != null) {
            s.wakeup();
        }
    }
}
