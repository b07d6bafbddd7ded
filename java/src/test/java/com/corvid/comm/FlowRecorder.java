// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayOutputStream;
import java.nio.ByteBuffer;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.Flow;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;

/**
 * A subscriber of received bytes for tests: it keeps what it gets, requests {@code initial} on
 * subscribe, and notes every breach of the signal rules (a signal before onSubscribe or after
 * the end, two at once, a null item). The waits fail after 20 s.
 */
class FlowRecorder implements Flow.Subscriber<ByteBuffer> {
    private static final long WAIT_SECONDS = 20;
    private final long initial;
    volatile Flow.Subscription subscription;
    private final ByteArrayOutputStream received = new ByteArrayOutputStream();
    private final AtomicBoolean inSignal = new AtomicBoolean();
    private final StringBuilder violations = new StringBuilder();
    private volatile boolean ended;
    private volatile int items;
    final LinkedBlockingQueue<String> end = new LinkedBlockingQueue<>();
    private final CompletableFuture<Void> subscribed = new CompletableFuture<>();

    FlowRecorder(long initial) {
        this.initial = initial;
    }

    private void enter(String what) {
        if (!inSignal.compareAndSet(false, true)) {
            violate(what + " while another signal ran");
        }
        if (subscription == null && !what.equals("onSubscribe")) {
            violate(what + " before onSubscribe");
        }
        if (ended) {
            violate(what + " after the end");
        }
    }

    private void leave() {
        inSignal.set(false);
    }

    private synchronized void violate(String what) {
        violations.append(what).append("; ");
    }

    synchronized String violations() {
        return violations.toString();
    }

    @Override
    public void onSubscribe(Flow.Subscription s) {
        enter("onSubscribe");
        if (subscription != null) {
            violate("a second onSubscribe");
        }
        subscription = s;
        subscribed.complete(null);
        if (initial > 0) {
            s.request(initial);
        }
        leave();
    }

    @Override
    public void onNext(ByteBuffer item) {
        enter("onNext");
        if (item == null) {
            violate("a null item");
        } else {
            synchronized (received) {
                received.write(item.array(), item.arrayOffset() + item.position(), item.remaining());
            }
            items++;
        }
        leave();
    }

    @Override
    public void onError(Throwable failure) {
        enter("onError");
        ended = true;
        end.add("error " + failure.getClass().getSimpleName());
        leave();
    }

    @Override
    public void onComplete() {
        enter("onComplete");
        ended = true;
        end.add("complete");
        leave();
    }

    byte[] bytes() {
        synchronized (received) {
            return received.toByteArray();
        }
    }

    int items() {
        return items;
    }

    void awaitSubscribed() throws Exception {
        subscribed.get(WAIT_SECONDS, TimeUnit.SECONDS);
    }

    byte[] awaitBytes(int count) throws Exception {
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(WAIT_SECONDS);
        while (bytes().length < count) {
            assertTrue(System.nanoTime() < deadline, "got " + bytes().length + " of " + count + " bytes");
            Thread.sleep(5);
        }
        return bytes();
    }

    void awaitItems(int count) throws Exception {
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(WAIT_SECONDS);
        while (items < count) {
            assertTrue(System.nanoTime() < deadline, "got " + items + " of " + count + " items");
            Thread.sleep(5);
        }
    }

    String awaitEnd() throws Exception {
        String how = end.poll(WAIT_SECONDS, TimeUnit.SECONDS);
        assertTrue(how != null, "the subscription ends");
        return how;
    }
}
