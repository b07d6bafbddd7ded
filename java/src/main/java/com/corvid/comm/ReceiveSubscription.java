// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import com.corvid.comm.SerialPort.ReadMode;
import java.io.IOException;
import java.io.InterruptedIOException;
import java.nio.ByteBuffer;
import java.util.Arrays;
import java.util.Objects;
import java.util.concurrent.Flow;
import java.util.concurrent.locks.ReentrantLock;

/**
 * One subscriber's reader of a port (see {@link SerialPortAsync#publisher}). A task of its own
 * signals the subscriber, one signal after the other: onSubscribe first, then for each unit of
 * demand one blocking read of up to a chunk and its onNext, and onComplete at end of stream or
 * onError on a failure. The task runs only while there is demand; without it nothing reads, so
 * the port's buffers fill and the device is held off. A request from inside onNext adds to the
 * demand the running task serves, so signals never nest.
 */
final class ReceiveSubscription implements Flow.Subscription, Runnable {
    private final SerialPort port;
    private final Flow.Subscriber<? super ByteBuffer> subscriber;
    private final byte[] buffer;
    private final ReentrantLock lock = new ReentrantLock();
    private long demand;
    /** The task is started and has not yet seen that it has nothing to do. */
    private boolean scheduled;
    private boolean subscribed;
    private boolean cancelled;
    /** No signal may follow: a terminal signal was sent, or the task saw the cancel. */
    private boolean terminated;
    /** A request of zero or less, to be answered with onError. */
    private IllegalArgumentException badRequest;
    /** The thread in a read, while it reads: a cancel interrupts it. */
    private Thread reading;

    private ReceiveSubscription(SerialPort port, Flow.Subscriber<? super ByteBuffer> subscriber, int chunkSize) {
        this.port = port;
        this.subscriber = subscriber;
        this.buffer = new byte[chunkSize];
    }

    static void subscribe(SerialPort port, Flow.Subscriber<? super ByteBuffer> subscriber, int chunkSize) {
        Objects.requireNonNull(subscriber, "subscriber");
        new ReceiveSubscription(port, subscriber, chunkSize).schedule();
    }

    @Override
    public void request(long n) {
        lock.lock();
        try {
            if (cancelled || terminated) {
                return;
            }
            if (n <= 0) {
                // It ends the subscription: a waiting read stops, and onError tells why.
                badRequest = new IllegalArgumentException("a request must be for at least 1 item: " + n);
                stopReading();
            } else {
                demand = n > Long.MAX_VALUE - demand ? Long.MAX_VALUE : demand + n;
            }
        } finally {
            lock.unlock();
        }
        schedule();
    }

    /**
     * Stops reading: a read waiting for bytes ends, and the bytes not yet read stay in the port.
     * Bytes a read had already taken when the cancel came are still delivered, in one last
     * onNext.
     */
    @Override
    public void cancel() {
        lock.lock();
        try {
            stopReading();
        } finally {
            lock.unlock();
        }
    }

    /** Marks the subscription cancelled and ends the wait of its read; under the lock. */
    private void stopReading() {
        cancelled = true;
        if (reading != null) {
            reading.interrupt();
        }
    }

    private void schedule() {
        lock.lock();
        try {
            if (scheduled || terminated) {
                return;
            }
            scheduled = true;
        } finally {
            lock.unlock();
        }
        AsyncOperation.AsyncThreads.start(this);
    }

    private enum Step { SUBSCRIBE, BAD_REQUEST, READ, IDLE }

    @Override
    public void run() {
        for (;;) {
            Step step = next();
            if (step == Step.IDLE) {
                return;
            }
            if (step == Step.SUBSCRIBE) {
                if (!signal(() -> subscriber.onSubscribe(this))) {
                    return;
                }
                continue;
            }
            if (step == Step.BAD_REQUEST) {
                signal(() -> subscriber.onError(badRequest));
                return;
            }
            if (!readOnce()) {
                return;
            }
        }
    }

    /** What the task does next; IDLE leaves it (nothing to do, or no signal may come). */
    private Step next() {
        lock.lock();
        try {
            if (!subscribed) {
                subscribed = true;
                return Step.SUBSCRIBE;
            }
            if (terminated) {
                return Step.IDLE;
            }
            if (badRequest != null) {
                terminated = true;
                return Step.BAD_REQUEST;
            }
            if (cancelled) {
                terminated = true;
                return Step.IDLE;
            }
            if (demand == 0) {
                scheduled = false;
                return Step.IDLE;
            }
            reading = Thread.currentThread();
            return Step.READ;
        } finally {
            lock.unlock();
        }
    }

    /** One read for one unit of demand and its signal; false once no signal may follow. */
    private boolean readOnce() {
        int n;
        Exception failure = null;
        try {
            n = port.read(buffer, 0, buffer.length, ReadMode.FIRST_BYTES, SerialPort.NO_TIMEOUT);
        } catch (InterruptedIOException e) {
            n = e.bytesTransferred;
            failure = n > 0 ? null : e;
        } catch (IOException | RuntimeException e) {
            n = 0;
            failure = e;
        }
        boolean stop;
        lock.lock();
        try {
            reading = null;
            // A cancel's interrupt is for that read only; the thread goes on clean.
            Thread.interrupted();
            stop = cancelled;
            if ((failure != null && !stop) || n < 0) {
                terminated = true;
            } else if (n > 0 && demand != Long.MAX_VALUE) {
                demand--;
            }
        } finally {
            lock.unlock();
        }
        if (failure != null) {
            if (stop) {
                return true; // the wait a cancel ended is no failure; the task sees the cancel next
            }
            Exception cause = failure;
            signal(() -> subscriber.onError(cause));
            return false;
        }
        if (n < 0) {
            if (!stop) {
                signal(subscriber::onComplete);
            }
            return false;
        }
        if (n == 0) {
            return true; // woken without bytes: the demand is still there
        }
        // Bytes taken are delivered even when a cancel came during the read.
        ByteBuffer chunk = ByteBuffer.wrap(Arrays.copyOf(buffer, n));
        return signal(() -> subscriber.onNext(chunk));
    }

    /**
     * Calls the subscriber; one that throws has broken the rules of subscribers, and its
     * subscription is cancelled. False when it threw.
     */
    private boolean signal(Runnable call) {
        try {
            call.run();
            return true;
        } catch (RuntimeException e) {
            lock.lock();
            try {
                cancelled = true;
                terminated = true;
            } finally {
                lock.unlock();
            }
            return false;
        }
    }
}
