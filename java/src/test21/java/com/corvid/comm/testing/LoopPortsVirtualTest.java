// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.testing;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;

import com.corvid.comm.SerialPort;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;

/**
 * The kit's ports from virtual threads on few carriers (the CTest entry sets two): reads that
 * wait for bytes and writes that wait for room park and give their carriers back, and are woken
 * by the ports' notifications when the far end writes or reads.
 */
class LoopPortsVirtualTest {
    private static final int GUARD_SECONDS = 20;

    private static void joinAll(List<Thread> threads, String what) throws InterruptedException {
        for (Thread t : threads) {
            t.join(TimeUnit.SECONDS.toMillis(GUARD_SECONDS));
            assertFalse(t.isAlive(), what + ": " + t + " still waits; a wait holds its carrier");
        }
    }

    @Test
    void waitingReadsAndWritesOfManyPairsPark() throws Exception {
        int count = 16;
        List<NullModemPair> pairs = new ArrayList<>();
        try {
            for (int i = 0; i < count; i++) {
                pairs.add(NullModemPair.open());
            }
            byte[] message = "from the far end".getBytes(StandardCharsets.US_ASCII);
            ConcurrentHashMap<Integer, String> got = new ConcurrentHashMap<>();
            CountDownLatch started = new CountDownLatch(count);
            List<Thread> threads = new ArrayList<>();
            for (int i = 0; i < count; i++) {
                SerialPort port = pairs.get(i).a();
                int index = i;
                threads.add(Thread.ofVirtual().start(() -> {
                    byte[] buffer = new byte[message.length];
                    started.countDown();
                    try {
                        int n = port.read(buffer, 0, buffer.length, SerialPort.ReadMode.EXACTLY,
                                GUARD_SECONDS * 1000);
                        got.put(index, new String(buffer, 0, n, StandardCharsets.US_ASCII));
                    } catch (IOException e) {
                        got.put(index, e.toString());
                    }
                }));
            }
            started.await();
            Thread.sleep(100);
            // Only a carrier the readers gave back runs the writer.
            threads.add(Thread.ofVirtual().start(() -> {
                try {
                    for (NullModemPair pair : pairs) {
                        pair.b().write(message, 0, message.length);
                    }
                } catch (IOException e) {
                    throw new RuntimeException(e);
                }
            }));
            joinAll(threads, "reads of " + count + " pairs on two carriers");
            for (int i = 0; i < count; i++) {
                assertEquals(new String(message, StandardCharsets.US_ASCII), got.get(i), "reader " + i);
            }

            // Writers of more than the far ends hold, until readers on virtual threads take it all.
            byte[] big = new byte[512 * 1024];
            for (int i = 0; i < big.length; i++) {
                big[i] = (byte) (i * 31);
            }
            threads.clear();
            ConcurrentHashMap<Integer, byte[]> received = new ConcurrentHashMap<>();
            for (int i = 0; i < 4; i++) {
                NullModemPair pair = pairs.get(i);
                threads.add(Thread.ofVirtual().start(() -> {
                    try {
                        pair.a().write(big, 0, big.length);
                    } catch (IOException e) {
                        throw new RuntimeException(e);
                    }
                }));
            }
            Thread.sleep(100);
            for (int i = 0; i < 4; i++) {
                SerialPort far = pairs.get(i).b();
                int index = i;
                threads.add(Thread.ofVirtual().start(() -> {
                    byte[] all = new byte[big.length];
                    try {
                        received.put(index, java.util.Arrays.copyOf(all,
                                far.read(all, 0, all.length, SerialPort.ReadMode.EXACTLY, GUARD_SECONDS * 1000)));
                    } catch (IOException e) {
                        throw new RuntimeException(e);
                    }
                }));
            }
            joinAll(threads, "writes that wait for room, on two carriers");
            for (int i = 0; i < 4; i++) {
                assertArrayEquals(big, received.get(i), "pair " + i + ": every byte, in order");
            }
        } finally {
            for (NullModemPair pair : pairs) {
                pair.close();
            }
        }
    }
}
