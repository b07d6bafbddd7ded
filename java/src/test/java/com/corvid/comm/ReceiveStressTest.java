// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.Random;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;
import org.junit.jupiter.api.Test;

/**
 * Streams through a pty into a port whose receive loop runs on its own Java thread, read by
 * another Java thread with small random lengths, timeouts and thresholds while an event thread
 * waits, polls and takes the counters: every byte must arrive exactly once and in order.
 */
class ReceiveStressTest {
    private static final int[] TIMEOUTS = {-1, -1, -1, 0, 1, 7, 50};
    private static final int[] THRESHOLDS = {-1, -1, 1, 16, 200, 0};

    /** Reads {@code expected.length} bytes and checks them; returns whether the ring was seen full. */
    private static boolean readAll(ReceiveFixture f, byte[] expected, boolean slow) throws Exception {
        byte[] got = new byte[expected.length];
        Random rng = new Random(5);
        int n = 0;
        boolean sawFull = false;
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(240);
        while (n < expected.length) {
            assertTrue(System.nanoTime() < deadline, "stalled after " + n + " bytes");
            if (slow && f.serial.available(f.handle) == 8192) {
                sawFull = true;
            }
            int left = expected.length - n;
            int length = Math.min(1 + rng.nextInt(slow ? 2048 : 512), left);
            int timeout = TIMEOUTS[rng.nextInt(TIMEOUTS.length)];
            int threshold = THRESHOLDS[rng.nextInt(THRESHOLDS.length)];
            if (timeout < 0 && threshold > left) {
                timeout = 50;  // the last bytes must not wait for a threshold never reached
            }
            int r = f.serial.read(f.handle, got, n, length, timeout, threshold);
            assertTrue(r >= 0 && r <= length, "read returned " + r + " for length " + length);
            for (int i = n; i < n + r; i++) {
                if (got[i] != expected[i]) {
                    assertEquals(expected[i], got[i], "first difference at byte " + i);
                }
            }
            n += r;
            if (slow) {
                Thread.sleep(1);
            }
        }
        return sawFull;
    }

    private static void run(int size, long seed, boolean slow) throws Exception {
        ReceiveFixture.EscapedStream stream = ReceiveFixture.EscapedStream.random(size, seed);
        try (ReceiveFixture f = new ReceiveFixture()) {
            AtomicBoolean done = new AtomicBoolean();
            AtomicInteger breaks = new AtomicInteger();
            AtomicInteger parity = new AtomicInteger();
            CompletableFuture<Void> events = CompletableFuture.runAsync(() -> {
                while (!done.get()) {
                    f.serial.nWaitForEvent(f.handle);
                    breaks.addAndGet(f.serial.nCheckBreak(f.handle));
                    parity.addAndGet(f.serial.nCheckParityErrors(f.handle));
                    f.serial.available(f.handle);
                }
            });
            CompletableFuture<Void> peer = f.sendInBackground(stream.raw);
            boolean sawFull = readAll(f, stream.decoded, slow);
            peer.get(10, TimeUnit.SECONDS);
            done.set(true);
            events.get(10, TimeUnit.SECONDS);
            breaks.addAndGet(f.serial.nCheckBreak(f.handle));
            parity.addAndGet(f.serial.nCheckParityErrors(f.handle));
            assertEquals(stream.breaks, breaks.get(), "breaks");
            assertEquals(stream.parityErrors, parity.get(), "parity errors");
            assertEquals(0, f.serial.available(f.handle), "nothing extra arrived");
            if (slow) {
                assertTrue(sawFull, "the slow reader let the ring fill");
            }
            f.closePort();
            assertEquals(0, f.loopResult());
        }
    }

    @Test
    void sixteenMebibytesWithEscapesAndMarksArriveOnceInOrder() throws Exception {
        run(16 << 20, 42, false);
    }

    @Test
    void slowReaderLetsTheRingFillAgainAndAgainWithoutLoss() throws Exception {
        run(2 << 20, 43, true);
    }
}
