// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.corvid.comm.SerialPort.ReadMode;
import com.corvid.comm.testing.PtyPair;
import java.lang.management.ManagementFactory;
import java.nio.ByteBuffer;
import java.util.ArrayList;
import java.util.BitSet;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.Flow;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;

/**
 * The port's futures and publisher on a JVM with virtual threads: every case of {@link
 * SerialPortAsyncTest} again, with the calls on virtual threads, and a case of their own: each
 * call runs on one, and many calls waiting at once hold neither a carrier nor a platform thread.
 */
class SerialPortAsyncVirtualTest extends SerialPortAsyncTest {
    private static final int READS = 256;

    @Test
    void callsRunOnVirtualThreadsAndManyWaitWithoutPlatformThreads() throws Exception {
        try (PtyPair pty = PtyPair.open(); SerialPort port = SerialPort.open(pty.slavePath())) {
            SerialPortAsync async = port.async();
            int platformBefore = ManagementFactory.getThreadMXBean().getThreadCount();
            List<CompletableFuture<Integer>> reads = new ArrayList<>();
            byte[] got = new byte[READS];
            List<CompletableFuture<Thread>> threads = new ArrayList<>();
            for (int i = 0; i < READS; i++) {
                CompletableFuture<Integer> read = async.readAsync(got, i, 1, ReadMode.FIRST_BYTES, SerialPort.NO_TIMEOUT);
                reads.add(read);
                threads.add(read.thenApply(n -> Thread.currentThread()));
            }
            Thread.sleep(500);
            int platformWaiting = ManagementFactory.getThreadMXBean().getThreadCount();
            byte[] sent = new byte[READS];
            for (int i = 0; i < READS; i++) {
                sent[i] = (byte) i;
            }
            pty.write(sent);
            BitSet seen = new BitSet();
            for (int i = 0; i < READS; i++) {
                assertEquals(1, reads.get(i).get(20, TimeUnit.SECONDS), "each read takes one byte");
                seen.set(got[i] & 0xFF);
            }
            assertEquals(READS, seen.cardinality(), "every byte was read once");
            assertTrue(platformWaiting - platformBefore < READS / 4,
                    READS + " waiting reads hold " + (platformWaiting - platformBefore) + " platform threads");
            int virtual = 0;
            for (CompletableFuture<Thread> t : threads) {
                Thread thread = t.get(20, TimeUnit.SECONDS);
                // A stage added after its future completed runs on the adding thread.
                if (thread.isVirtual()) {
                    virtual++;
                    assertEquals("halcyon-async", thread.getName());
                }
            }
            assertTrue(virtual > 0, "the reads completed on virtual threads");

            CompletableFuture<Boolean> subscriberThread = new CompletableFuture<>();
            async.publisher(16).subscribe(new Flow.Subscriber<ByteBuffer>() {
                @Override
                public void onSubscribe(Flow.Subscription s) {
                    subscriberThread.complete(Thread.currentThread().isVirtual());
                    s.cancel();
                }

                @Override
                public void onNext(ByteBuffer item) {}

                @Override
                public void onError(Throwable failure) {}

                @Override
                public void onComplete() {}
            });
            assertTrue(subscriberThread.get(20, TimeUnit.SECONDS), "the publisher signals on a virtual thread");
        }
    }
}
