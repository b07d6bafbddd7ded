// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.corvid.comm.testing.PtyPair;
import java.io.IOException;
import java.util.ArrayList;
import java.util.HashSet;
import java.util.List;
import java.util.Set;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import org.junit.jupiter.api.Test;

/**
 * The native backend's notifications, on pty pairs through SerialPort (whose receive thread
 * moves the input): a wake-up runs when bytes arrive, at once when the count moved before, when
 * the port is closed and when the peer hangs up; a writable wake-up once full output drains;
 * several waiters of one port each on their own condition; 200 ports' wake-ups all from the one
 * notices thread, each once, with no other thread started for them. Also receive loops that go
 * idle instead of waiting for input: 100 ports receive with one thread running their loops.
 */
class NativeNoticesTest {
    private static final long WAIT_SECONDS = 10;

    /** A wake-up that counts its runs and notes the threads it ran on. */
    private static final class WakeUp implements Runnable {
        final AtomicInteger runs = new AtomicInteger();
        final CountDownLatch ran = new CountDownLatch(1);
        final Set<String> ranOn = java.util.concurrent.ConcurrentHashMap.newKeySet();

        @Override
        public void run() {
            ranOn.add(Thread.currentThread().getName());
            runs.incrementAndGet();
            ran.countDown();
        }

        boolean awaitRun() throws InterruptedException {
            return ran.await(WAIT_SECONDS, TimeUnit.SECONDS);
        }
    }

    private record Opened(PtyPair pty, NativePortBackend backend, SerialPort port) implements AutoCloseable {
        long events() {
            return backend.awaitEvent(Long.MIN_VALUE, 0);
        }

        /** Sends until the pty takes no more, again after each pause while it makes room; the count sent. */
        int fillOutput() throws Exception {
            byte[] block = new byte[4096];
            int total = 0;
            for (;;) {
                int round = 0;
                for (int n; (n = backend.send(block, 0, block.length, 0)) > 0;) {
                    round += n;
                }
                total += round;
                if (round == 0 && total > 0) {
                    return total;
                }
                Thread.sleep(20);
            }
        }

        @Override
        public void close() throws IOException {
            port.close();
            pty.close();
        }
    }

    private static Opened open() throws IOException {
        PtyPair pty = PtyPair.open();
        NativePortBackend backend = NativePortBackend.open(pty.slavePath());
        return new Opened(pty, backend, SerialPort.open(pty.slavePath(), backend, SerialPortSettings.DEFAULT));
    }

    @Test
    void aWakeUpRunsOnceWhenBytesArriveAndAtOnceWhenTheCountMovedBefore() throws Exception {
        try (Opened o = open()) {
            WakeUp onBytes = new WakeUp();
            long seen = o.events();
            assertTrue(o.backend.notifyOnEvent(seen, onBytes));
            assertEquals(0, onBytes.runs.get(), "ran before anything arrived");
            o.pty.write(new byte[] {1, 2, 3});
            assertTrue(onBytes.awaitRun());

            // A count the port has left behind: at once.
            WakeUp stale = new WakeUp();
            assertTrue(o.backend.notifyOnEvent(seen, stale));
            assertTrue(stale.awaitRun());

            byte[] got = new byte[3];
            assertEquals(3, o.port.read(got, 0, 3, 5000));
            assertEquals(1, onBytes.runs.get());
            assertEquals(1, stale.runs.get());
        }
    }

    @Test
    void severalWaitersOfOnePortEachWakeOnTheirOwnCondition() throws Exception {
        try (Opened o = open()) {
            long seen = o.events();
            List<WakeUp> current = new ArrayList<>();
            for (int i = 0; i < 3; i++) {
                current.add(new WakeUp());
                assertTrue(o.backend.notifyOnEvent(seen, current.get(i)));
            }
            WakeUp stale = new WakeUp();
            assertTrue(o.backend.notifyOnEvent(seen - 1, stale));
            assertTrue(stale.awaitRun());
            for (WakeUp w : current) {
                assertEquals(0, w.runs.get(), "the stale waiter's wake-up woke one whose count still holds");
            }
            o.pty.write(new byte[] {9});
            for (WakeUp w : current) {
                assertTrue(w.awaitRun());
            }

            // Waiters whose waits ended on their own are never taken back: past a limit they are
            // all woken (they look again), so that they do not pile up on a quiet port.
            seen = o.events();
            List<WakeUp> piled = new ArrayList<>();
            for (int i = 0; i <= NativeNotices.MOST_KEPT; i++) {
                piled.add(new WakeUp());
                assertTrue(o.backend.notifyOnEvent(seen, piled.get(i)));
            }
            for (WakeUp w : piled) {
                assertTrue(w.awaitRun());
            }
        }
    }

    /** Both kinds armed on a port with nothing for either (no input, full output); each way it ends wakes both. */
    @Test
    void everyWakeUpRunsWhenThePortIsClosedOrThePeerHangsUp() throws Exception {
        for (boolean hangUp : new boolean[] {false, true}) {
            try (Opened o = open()) {
                o.fillOutput();
                WakeUp event = new WakeUp();
                WakeUp writable = new WakeUp();
                assertTrue(o.backend.notifyOnEvent(o.events(), event));
                assertTrue(o.backend.notifyWhenWritable(writable));
                assertEquals(0, event.runs.get() + writable.runs.get(), hangUp ? "hang-up" : "close");
                if (hangUp) {
                    o.pty.close();
                } else {
                    o.port.close();
                }
                assertTrue(event.awaitRun(), hangUp ? "hang-up" : "close");
                assertTrue(writable.awaitRun(), hangUp ? "hang-up" : "close");
                // From then on at once.
                WakeUp later = new WakeUp();
                assertTrue(o.backend.notifyOnEvent(Long.MIN_VALUE, later));
                assertTrue(later.awaitRun());
                o.port.close();
                assertEquals(1, event.runs.get());
                assertEquals(1, writable.runs.get());
            }
        }
    }

    @Test
    void aWritableWakeUpRunsOnceFullOutputDrains() throws Exception {
        try (Opened o = open()) {
            int sent = o.fillOutput();
            WakeUp writable = new WakeUp();
            assertTrue(o.backend.notifyWhenWritable(writable));
            assertEquals(0, writable.runs.get(), "ran while the output was full");
            assertEquals(sent, o.pty.readExactly(sent, 5000).length);
            assertTrue(writable.awaitRun());
            assertTrue(o.backend.send(new byte[] {1}, 0, 1, 0) == 1, "no room after the wake-up");
        }
    }

    @Test
    void twoHundredPortsAreNotifiedFromTheOneNoticesThread() throws Exception {
        int ports = 200;
        List<Opened> opened = new ArrayList<>();
        try {
            for (int i = 0; i < ports; i++) {
                opened.add(open());
            }
            // Ensures the notices thread runs (it may from an earlier test), then counts threads.
            WakeUp first = new WakeUp();
            opened.get(0).backend.notifyOnEvent(Long.MIN_VALUE, first);
            assertTrue(first.awaitRun());
            Set<Thread> before = new HashSet<>(Thread.getAllStackTraces().keySet());

            List<WakeUp> wakeUps = new ArrayList<>();
            for (Opened o : opened) {
                WakeUp w = new WakeUp();
                wakeUps.add(w);
                assertTrue(o.backend.notifyOnEvent(o.events(), w));
            }
            byte[] one = {42};
            for (Opened o : opened) {
                o.pty.write(one);
            }
            for (WakeUp w : wakeUps) {
                assertTrue(w.awaitRun());
            }
            for (Opened o : opened) {
                byte[] got = new byte[1];
                assertEquals(1, o.port.read(got, 0, 1, 5000));
            }
            for (WakeUp w : wakeUps) {
                assertEquals(1, w.runs.get());
                assertEquals(Set.of("halcyon-notices"), w.ranOn);
            }
            Set<Thread> started = new HashSet<>(Thread.getAllStackTraces().keySet());
            started.removeAll(before);
            // The receive loops' turns, which the bytes start on the shared pool, are not the notifications'.
            started.removeIf(t -> t.getName().startsWith("halcyon-receive") || t.getName().startsWith("halcyon pool"));
            assertEquals(Set.of(), started, "threads started for the notifications");
            long noticeThreads = Thread.getAllStackTraces().keySet().stream()
                    .filter(t -> t.getName().equals("halcyon-notices")).count();
            assertEquals(1, noticeThreads);
        } finally {
            for (Opened o : opened) {
                o.close();
            }
        }
    }

    @Test
    void idleReceiveLoopsOfManyPortsRunOnOneThreadOnlyWhenInputCame() throws Exception {
        int count = 100;
        HalcyonSerial serial = new HalcyonSerial();
        ExecutorService runner = Executors.newSingleThreadExecutor(r -> new Thread(r, "loop-runner"));
        List<PtyPair> pairs = new ArrayList<>();
        int[] handles = new int[count];
        AtomicInteger[] runs = new AtomicInteger[count];
        try {
            for (int i = 0; i < count; i++) {
                pairs.add(PtyPair.open());
                int handle = serial.openNativePort(pairs.get(i).slavePath());
                assertTrue(handle > 0);
                handles[i] = handle;
                AtomicInteger ran = new AtomicInteger();
                runs[i] = ran;
                Runnable step = () -> {
                    ran.incrementAndGet();
                    serial.nReceiveUntilIdle(handle);
                };
                assertTrue(NativeNotices.get().setResumer(serial, handle, () -> runner.execute(step)));
                assertEquals(1, runner.submit(() -> serial.nReceiveUntilIdle(handle)).get(), "went idle");
            }
            Set<Thread> before = new HashSet<>(Thread.getAllStackTraces().keySet());
            int[] runsBefore = new int[count];
            for (int i = 0; i < count; i++) {
                runsBefore[i] = runs[i].get();
            }
            for (PtyPair pair : pairs) {
                pair.write(new byte[] {7});
            }
            for (int i = 0; i < count; i++) {
                long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(WAIT_SECONDS);
                while (serial.available(handles[i]) < 1 && System.nanoTime() < deadline) {
                    Thread.sleep(1);
                }
                assertEquals(1, serial.available(handles[i]), "port " + i);
                assertTrue(runs[i].get() > runsBefore[i], "port " + i + " received without a resume");
            }
            Set<Thread> started = new HashSet<>(Thread.getAllStackTraces().keySet());
            started.removeAll(before);
            assertEquals(Set.of(), started, "threads started to receive");
        } finally {
            for (int i = 0; i < count; i++) {
                if (handles[i] > 0) {
                    serial.closeNativePort(handles[i]);
                    NativeNotices.get().closed(handles[i]);
                }
            }
            runner.shutdown();
            assertTrue(runner.awaitTermination(WAIT_SECONDS, TimeUnit.SECONDS));
            for (PtyPair pair : pairs) {
                pair.close();
            }
        }
    }
}
