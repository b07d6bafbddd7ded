// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import java.io.IOException;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.Executor;
import java.util.concurrent.LinkedTransferQueue;
import java.util.concurrent.SynchronousQueue;
import java.util.concurrent.ThreadPoolExecutor;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.locks.Condition;
import java.util.concurrent.locks.ReentrantLock;

/**
 * One blocking call of a port run on a thread of its own, as a future. The future is completed
 * by the call only, or by the caller ({@link #cancel}, {@link #complete}, {@link
 * #completeExceptionally}, and so {@code orTimeout} and {@code completeOnTimeout}) once the call
 * has stopped: such an outside completion first interrupts the call, which ends its wait, and
 * waits for it to return. A call that moved bytes before it stopped completes the future with
 * its own result, and the outside completion then does nothing (returns false), so that no byte
 * a read took and no count of bytes a write sent is lost to a cancel.
 */
abstract class AsyncOperation<T> extends CompletableFuture<T> implements Runnable {
    private final ReentrantLock lock = new ReentrantLock();
    private final Condition ended = lock.newCondition();
    /** The thread running the call, while it runs. */
    private Thread runner;
    /** An outside completion came: the call is to stop, or not to start. */
    private boolean stopped;
    /** The call returned; its result or failure is below. */
    private boolean finished;
    private T value;
    private Throwable failure;

    /** The blocking call. */
    abstract T call() throws IOException;

    /** Whether the call's end moved bytes ({@code failure} null: it returned {@code value}). */
    abstract boolean moved(T value, Throwable failure);

    /** Starts the call on its own thread and returns this future. */
    AsyncOperation<T> start() {
        try {
            AsyncThreads.start(this);
        } catch (RuntimeException | Error e) {
            super.completeExceptionally(e);
        }
        return this;
    }

    @Override
    public final void run() {
        lock.lock();
        try {
            if (stopped) {
                return;
            }
            runner = Thread.currentThread();
        } finally {
            lock.unlock();
        }
        T v = null;
        Throwable f = null;
        try {
            v = call();
        } catch (Throwable t) {
            f = t;
        }
        boolean settle;
        lock.lock();
        try {
            runner = null;
            finished = true;
            value = v;
            failure = f;
            // A stop's interrupt is for this call only; the thread goes on clean.
            Thread.interrupted();
            settle = !stopped || moved(v, f);
            ended.signalAll();
        } finally {
            lock.unlock();
        }
        if (settle) {
            settle(v, f);
        }
    }

    private void settle(T v, Throwable f) {
        if (f != null) {
            super.completeExceptionally(f);
        } else {
            super.complete(v);
        }
    }

    /**
     * Stops the call before an outside completion: interrupts it if it runs and waits until it
     * returned; the future then holds the call's own result when it moved bytes.
     */
    private void stopCall() {
        if (isDone()) {
            return;
        }
        boolean interrupted = false;
        T v;
        Throwable f;
        lock.lock();
        try {
            if (!stopped) {
                stopped = true;
                if (runner != null) {
                    runner.interrupt();
                }
            }
            while (runner != null) {
                // The interrupt ends the call's wait soon; a stop does not give up on it, so
                // that it never completes the future while the call may still take bytes.
                try {
                    ended.await();
                } catch (InterruptedException e) {
                    interrupted = true;
                }
            }
            if (!finished) {
                return; // it never started, and never will
            }
            v = value;
            f = failure;
        } finally {
            lock.unlock();
            if (interrupted) {
                Thread.currentThread().interrupt();
            }
        }
        if (moved(v, f)) {
            settle(v, f);
        }
    }

    /**
     * Ends the call's wait, as an interrupt of a blocking call does. The future is cancelled
     * when the call moved no bytes; a call that did completes it with its own result, and this
     * returns false. {@code mayInterruptIfRunning} makes no difference: a call left to run
     * after its future was cancelled would take bytes that nobody gets.
     */
    @Override
    public boolean cancel(boolean mayInterruptIfRunning) {
        stopCall();
        return super.cancel(mayInterruptIfRunning);
    }

    /** Stops the call first (see {@link #cancel}); false when the call's own result won. */
    @Override
    public boolean complete(T result) {
        stopCall();
        return super.complete(result);
    }

    /** Stops the call first (see {@link #cancel}); false when the call's own result won. */
    @Override
    public boolean completeExceptionally(Throwable ex) {
        stopCall();
        return super.completeExceptionally(ex);
    }

    /**
     * Where the calls run. Where the JVM has virtual threads, on virtual threads, as many as
     * there are calls at once, each kept for a while after its call for the next one: a thread
     * that waited inside a backend may keep what the backend made for its waits (a local
     * port's wake-up descriptor) for as long as it lives, which for a new thread per call would
     * be until the collector runs. Else on up to {@link #POOL_THREADS} daemon platform threads;
     * further calls wait for one.
     */
    static final class AsyncThreads {
        static final int POOL_THREADS = 256;
        static final String NAME = "halcyon-async";
        private static final long KEEP_SECONDS = 10;

        private AsyncThreads() {}

        static void start(Runnable task) {
            Pool.EXECUTOR.execute(task);
        }

        /** Made when first needed. */
        private static final class Pool {
            static final Executor EXECUTOR = VirtualThreads.available() ? virtual() : platform();

            private static Executor virtual() {
                return new ThreadPoolExecutor(0, Integer.MAX_VALUE, KEEP_SECONDS, TimeUnit.SECONDS,
                        new SynchronousQueue<>(), task -> VirtualThreads.newThread(NAME, task));
            }

            private static Executor platform() {
                HandOff queue = new HandOff();
                return new ThreadPoolExecutor(0, POOL_THREADS, KEEP_SECONDS, TimeUnit.SECONDS, queue, task -> {
                    Thread thread = new Thread(task, NAME);
                    thread.setDaemon(true);
                    return thread;
                }, (task, pool) -> queue.enqueue(task)); // every thread busy: the call waits for one
            }
        }

        /**
         * The platform pool's queue: a call goes to an idle thread, and when none is idle, the
         * pool starts one (up to the most) rather than queue it, so that calls one after another
         * share one thread and calls at once each get one.
         */
        private static final class HandOff extends LinkedTransferQueue<Runnable> {
            private static final long serialVersionUID = 1L;

            @Override
            public boolean offer(Runnable task) {
                return tryTransfer(task);
            }

            void enqueue(Runnable task) {
                super.offer(task);
            }
        }
    }
}
