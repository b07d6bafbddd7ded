// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import com.corvid.comm.backend.PortBackend;
import java.io.IOException;

/**
 * A port's receive thread: it runs the backend's receive loop for the life of the port, and
 * when the loop ends on the device's end rather than a close, it reports the end to the state
 * and the listeners and lets the device go once it is known whether it was removed (its node
 * goes a moment after the hang-up); the bytes received before stay readable.
 */
final class ReceiveThread {
    private static final int JOIN_MILLIS = 5000;

    private final PortBackend backend;
    private final PortState state;
    private final PortEventDispatcher events;
    private final Thread thread;
    private volatile int result = Integer.MIN_VALUE;

    ReceiveThread(String name, PortBackend backend, PortState state, PortEventDispatcher events) {
        this.backend = backend;
        this.state = state;
        this.events = events;
        this.thread = new Thread(this::run, "halcyon-receive " + name);
        this.thread.setDaemon(true);
    }

    void start() {
        thread.start();
    }

    Thread thread() {
        return thread;
    }

    /** 0 after a close, -1 after the device's end, else none yet. */
    int result() {
        return result;
    }

    /** Waits for the thread after a close, unless called on it or it never started. */
    void awaitEnd() throws InterruptedException {
        if (thread != Thread.currentThread() && thread.getState() != Thread.State.NEW) {
            thread.join(JOIN_MILLIS);
        }
    }

    private void run() {
        int loopResult;
        Error error = null;
        try {
            loopResult = backend.runReceiveLoop();
        } catch (IOException | RuntimeException e) {
            loopResult = -1; // closed before the loop began, or the loop failed
        } catch (Error e) {
            // Nothing is received any more: the port ends as on a failure, so that no read waits
            // for bytes that cannot come, and the error goes on to the thread's handler.
            loopResult = -1;
            error = e;
        }
        result = loopResult;
        if (!state.closedByUser()) {
            reportEnd();
        }
        if (error != null) {
            throw error;
        }
    }

    /** The loop ended without a close: the device's end goes to the state and the listeners. */
    private void reportEnd() {
        state.noticeHangUp(true);
        events.deviceHungUp();
        try {
            while (!state.closedByUser() && !state.deviceReleased() && !state.settled()) {
                Thread.sleep(10);
            }
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
        state.releaseIfSettled();
    }
}
