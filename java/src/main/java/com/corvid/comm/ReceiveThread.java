// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import com.corvid.comm.backend.PortBackend;
import java.io.IOException;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.SynchronousQueue;
import java.util.concurrent.ThreadPoolExecutor;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * A port's receive loop, for the life of the port. Where the backend can run it in turns
 * ({@link PortBackend#resumeReceiveWith}), each turn runs on a thread of a pool shared by every
 * port until the loop goes idle, and the backend's resume starts the next turn, so that an idle
 * port holds no thread; otherwise the loop runs on a thread of its own. When the loop ends on
 * the device's end rather than a close, this reports the end to the state and the listeners and
 * lets the device go once it is known whether it was removed (its node goes a moment after the
 * hang-up); the bytes received before stay readable.
 */
final class ReceiveThread {
    private static final int JOIN_MILLIS = 5000;
    /** The pool's threads end after this long without a turn, so that an idle process soon keeps none. */
    private static final long POOL_KEEP_ALIVE_SECONDS = 1;
    /**
     * The name of a pool thread between turns. It is no port's, so it does not start with
     * "halcyon-" as the threads of a port do: a thread left with that prefix after a close is a
     * port's that did not end.
     */
    private static final String POOL_THREAD_NAME = "halcyon pool: receive turns";
    /** Runs the turns of every port's loop; a thread per loop that has input, none for idle ones. */
    private static final ThreadPoolExecutor TURNS = new ThreadPoolExecutor(0, Integer.MAX_VALUE,
            POOL_KEEP_ALIVE_SECONDS, TimeUnit.SECONDS, new SynchronousQueue<>(), task -> {
                Thread t = new Thread(task, POOL_THREAD_NAME);
                t.setDaemon(true);
                return t;
            });

    private final String name;
    private final PortBackend backend;
    private final PortState state;
    private final PortEventDispatcher events;
    private final Thread thread;
    private volatile boolean inTurns;
    /** The thread that runs a turn now, or null. */
    private volatile Thread turnThread;
    /** Turns under way: a resume may start one while another is ending. */
    private final AtomicInteger turnsRunning = new AtomicInteger();
    private final AtomicBoolean finished = new AtomicBoolean();
    private final CountDownLatch ended = new CountDownLatch(1);
    private volatile int result = Integer.MIN_VALUE;

    ReceiveThread(String name, PortBackend backend, PortState state, PortEventDispatcher events) {
        this.name = "halcyon-receive " + name;
        this.backend = backend;
        this.state = state;
        this.events = events;
        this.thread = new Thread(this::run, this.name);
        this.thread.setDaemon(true);
    }

    void start() {
        if (backend.resumeReceiveWith(this::resume)) {
            inTurns = true;
            resume();
        } else {
            thread.start();
        }
    }

    /** The loop's own thread, or null while it runs in turns. */
    Thread thread() {
        return inTurns ? null : thread;
    }

    /** Whether the loop has started and not ended. */
    boolean receiving() {
        return inTurns ? ended.getCount() > 0 : thread.isAlive();
    }

    /** 0 after a close, -1 after the device's end, else none yet. */
    int result() {
        return result;
    }

    /** Waits for the loop after a close, unless called on its thread or it never started. */
    void awaitEnd() throws InterruptedException {
        if (inTurns) {
            if (turnThread != Thread.currentThread()) {
                ended.await(JOIN_MILLIS, TimeUnit.MILLISECONDS);
            }
        } else if (thread != Thread.currentThread() && thread.getState() != Thread.State.NEW) {
            thread.join(JOIN_MILLIS);
        }
    }

    /** The backend's resume: the next turn, on the pool. */
    private void resume() {
        TURNS.execute(this::turn);
    }

    /** One turn of the loop, named for the port while it runs. */
    private void turn() {
        Thread current = Thread.currentThread();
        current.setName(name);
        turnThread = current;
        turnsRunning.incrementAndGet();
        boolean counted = true;
        try {
            Error[] error = new Error[1];
            int loopResult = call(backend::runReceiveLoopUntilIdle, error);
            // The close's resume finds the port gone (-1) at once while the turn it ended may
            // still be on its way out, holding the device: that turn tells of the end.
            boolean another = turnsRunning.decrementAndGet() > 0;
            counted = false;
            boolean ended = loopResult != PortBackend.RECEIVE_IDLE && loopResult != PortBackend.RECEIVE_RUNNING;
            if (ended && !(another && loopResult < 0 && state.closedByUser() && error[0] == null)) {
                finish(loopResult, error[0]); // a close from a listener called here must not wait for this
            }
        } finally {
            if (counted) {
                turnsRunning.decrementAndGet();
            }
            turnThread = null;
            current.setName(POOL_THREAD_NAME);
        }
    }

    private void run() {
        Error[] error = new Error[1];
        int loopResult = call(backend::runReceiveLoop, error);
        finish(loopResult, error[0]);
    }

    /** A call of the backend's loop. */
    private interface LoopCall {
        int run() throws IOException;
    }

    /**
     * The loop call's result; a failure is the device's end (-1): closed before the loop began,
     * or the loop failed. An Error goes into {@code error}: nothing is received any more, so the
     * port ends as on a failure, so that no read waits for bytes that cannot come, and the error
     * goes on to the thread's handler after.
     */
    private static int call(LoopCall loop, Error[] error) {
        try {
            return loop.run();
        } catch (IOException | RuntimeException e) {
            return -1;
        } catch (Error e) {
            error[0] = e;
            return -1;
        }
    }

    /** The loop ended (once; a later turn after the end changes nothing). */
    private void finish(int loopResult, Error error) {
        if (!finished.compareAndSet(false, true)) {
            return;
        }
        // A turn after a close finds the port gone from the library (-1): the loop ended on the close.
        result = loopResult < 0 && inTurns && state.closedByUser() ? 0 : loopResult;
        try {
            if (!state.closedByUser()) {
                reportEnd();
            }
        } finally {
            ended.countDown();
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
