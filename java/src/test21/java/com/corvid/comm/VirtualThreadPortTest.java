// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.corvid.comm.testing.PtyPair;
import java.io.IOException;
import java.io.InterruptedIOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.ArrayBlockingQueue;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicReference;
import jdk.jfr.Recording;
import jdk.jfr.consumer.RecordingFile;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * Ports used from virtual threads, on a scheduler of two carriers (the CTest entry sets
 * {@code jdk.virtualThreadScheduler.parallelism} and {@code maxPoolSize} to 2): a read or write
 * that waits must park and give its carrier back. A wait that blocked in native code would hold
 * both carriers with the first two waiters, and the virtual thread that would end the waits
 * (the writer below) would never run; the guards of a minute only keep such a fault from
 * hanging the run.
 */
class VirtualThreadPortTest {
    private static final int GUARD_SECONDS = 60;
    private final List<PtyPair> pairs = new ArrayList<>();
    private final List<SerialPort> ports = new ArrayList<>();
    @TempDir
    Path links;

    @AfterEach
    void closeAll() throws IOException {
        for (SerialPort port : ports) {
            port.close();
        }
        for (PtyPair pair : pairs) {
            pair.close();
        }
    }

    private SerialPort openPort() throws IOException {
        return openPort(false);
    }

    /** A port on a new pty pair; {@code following}: opened to follow its device, through a link. */
    private SerialPort openPort(boolean following) throws IOException {
        PtyPair pair = PtyPair.open();
        pairs.add(pair);
        SerialPort port;
        if (following) {
            Path link = links.resolve("port" + pairs.size());
            Files.createSymbolicLink(link, Path.of(pair.slavePath()));
            port = SerialPort.openFollowing(link.toString(), SerialPortSettings.DEFAULT, FollowOptions.DEFAULT);
        } else {
            port = SerialPort.open(pair.slavePath());
        }
        ports.add(port);
        return port;
    }

    private static void joinAll(List<Thread> threads, String what) throws InterruptedException {
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(GUARD_SECONDS);
        for (Thread thread : threads) {
            thread.join(Math.max(1, TimeUnit.NANOSECONDS.toMillis(deadline - System.nanoTime())));
            assertTrue(!thread.isAlive(), what + ": " + thread + " still waits; a wait holds its carrier");
        }
    }

    /**
     * The read modes that wait, each as a reader of one port (every other port follows its
     * device): every one gets its bytes.
     */
    @Test
    void waitingReadsOfManyPortsGiveTheirCarriersBack() throws Exception {
        int count = 12;
        List<String> results = new ArrayList<>();
        List<Thread> readers = new ArrayList<>();
        byte[] message = "from the far end".getBytes(StandardCharsets.US_ASCII);
        CountDownLatch started = new CountDownLatch(count);
        Path jfr = Files.createTempFile("halcyon-vt", ".jfr");
        try (Recording recording = new Recording()) {
            recording.enable("jdk.VirtualThreadPinned").withThreshold(java.time.Duration.ZERO);
            for (int i = 0; i < count; i++) {
                SerialPort port = openPort(i % 2 == 1);
                int kind = (i / 2) % 4;
                results.add(null);
                int index = i;
                readers.add(Thread.ofVirtual().start(() -> {
                    byte[] buffer = new byte[message.length];
                    started.countDown();
                    try {
                        int n = switch (kind) {
                            case 0 -> port.read(buffer, 0, buffer.length, SerialPort.NO_TIMEOUT, buffer.length);
                            case 1 -> port.read(buffer, 0, buffer.length, GUARD_SECONDS * 1000, buffer.length);
                            case 2 -> port.read(buffer, 0, buffer.length, SerialPort.ReadMode.EXACTLY,
                                    GUARD_SECONDS * 1000);
                            default -> port.getInputStream().readNBytes(buffer, 0, buffer.length);
                        };
                        synchronized (results) {
                            results.set(index, new String(buffer, 0, n, StandardCharsets.US_ASCII));
                        }
                    } catch (IOException e) {
                        synchronized (results) {
                            results.set(index, e.toString());
                        }
                    }
                }));
            }
            // The readers are in their waits once they have started and a moment has passed (a
            // later start only makes the test easier). The recording covers the waits, not the
            // readers' first steps, where classes are loaded and initialised.
            started.await();
            Thread.sleep(200);
            recording.start();
            // The writer is a virtual thread too: it runs only if the readers left it a carrier.
            Thread writer = Thread.ofVirtual().start(() -> {
                try {
                    for (PtyPair pair : pairs) {
                        pair.write(message);
                    }
                } catch (IOException e) {
                    throw new RuntimeException(e);
                }
            });
            readers.add(writer);
            joinAll(readers, "reads of " + count + " ports on two carriers");
            recording.stop();
            recording.dump(jfr);
            for (int i = 0; i < count; i++) {
                assertEquals(new String(message, StandardCharsets.US_ASCII), results.get(i), "reader " + i);
            }
            assertEquals(List.of(), RecordingFile.readAllEvents(jfr).stream()
                    .filter(e -> e.getEventType().getName().equals("jdk.VirtualThreadPinned")).toList(),
                    "virtual threads pinned while parking");
        } finally {
            Files.deleteIfExists(jfr);
        }
    }

    /** An interrupt ends a parked read as it ends a platform thread's, and no byte taken is lost. */
    @Test
    void interruptAndTimeoutEndParkedReadsWithoutLosingBytes() throws Exception {
        SerialPort port = openPort();
        PtyPair far = pairs.get(0);
        AtomicReference<Object> outcome = new AtomicReference<>();
        CountDownLatch waiting = new CountDownLatch(1);
        Thread reader = Thread.ofVirtual().start(() -> {
            byte[] buffer = new byte[8];
            waiting.countDown();
            try {
                outcome.set(port.read(buffer, 0, 8, SerialPort.NO_TIMEOUT, 8));
            } catch (IOException e) {
                outcome.set(e);
            }
        });
        waiting.await();
        far.write(new byte[] {1, 2, 3}); // fewer than the read's minimum: it takes them and waits on
        Thread.sleep(200);
        reader.interrupt();
        reader.join(TimeUnit.SECONDS.toMillis(GUARD_SECONDS));
        assertTrue(outcome.get() instanceof InterruptedIOException, "outcome " + outcome.get());
        InterruptedIOException interrupted = (InterruptedIOException) outcome.get();
        // The bytes the read took before the interrupt are counted; whatever it did not take is
        // still in the port.
        byte[] rest = new byte[8];
        int left = port.read(rest, 0, 8, 0);
        assertEquals(3, interrupted.bytesTransferred + left, "bytes taken plus bytes left");

        // A timed read that times out parked returns what it has.
        BlockingQueue<Object> timed = new ArrayBlockingQueue<>(1);
        Thread.ofVirtual().start(() -> {
            try {
                timed.add(port.read(new byte[4], 0, 4, 300, 4));
            } catch (IOException e) {
                timed.add(e);
            }
        });
        assertEquals(0, timed.poll(GUARD_SECONDS, TimeUnit.SECONDS));
    }

    /** A close ends a parked read; the device's hang-up ends it with end of stream. */
    @Test
    void closeAndHangUpEndParkedReads() throws Exception {
        SerialPort closed = openPort();
        SerialPort hungUp = openPort();
        BlockingQueue<Object> closeOutcome = new ArrayBlockingQueue<>(1);
        BlockingQueue<Object> hangUpOutcome = new ArrayBlockingQueue<>(1);
        CountDownLatch waiting = new CountDownLatch(2);
        Thread.ofVirtual().start(() -> {
            waiting.countDown();
            try {
                closeOutcome.add(closed.read(new byte[4], 0, 4, SerialPort.NO_TIMEOUT));
            } catch (IOException e) {
                closeOutcome.add(e);
            }
        });
        Thread.ofVirtual().start(() -> {
            waiting.countDown();
            try {
                hangUpOutcome.add(hungUp.getInputStream().read());
            } catch (IOException e) {
                hangUpOutcome.add(e);
            }
        });
        waiting.await();
        Thread.sleep(200);
        closed.close();
        pairs.get(1).close();
        Object afterClose = closeOutcome.poll(GUARD_SECONDS, TimeUnit.SECONDS);
        assertTrue(afterClose instanceof IOException || Integer.valueOf(0).equals(afterClose),
                "read after close: " + afterClose);
        assertEquals(-1, hangUpOutcome.poll(GUARD_SECONDS, TimeUnit.SECONDS));
        assertThrows(IOException.class, () -> closed.read(new byte[1], 0, 1, 0));
    }

    /**
     * Writes whose device does not take more park: the far ends do not read, both writers'
     * outputs fill, and a third virtual thread still runs; it lets the far ends (platform
     * threads, the devices) drain, and every byte arrives. Two writers would hold both carriers
     * if their waits blocked in native code, and the third would never run.
     */
    @Test
    void writesThatWaitForRoomPark() throws Exception {
        byte[] data = new byte[256 * 1024];
        for (int i = 0; i < data.length; i++) {
            data[i] = (byte) (i * 7);
        }
        AtomicReference<Throwable> failure = new AtomicReference<>();
        List<Thread> threads = new ArrayList<>();
        List<byte[]> received = new ArrayList<>();
        CountDownLatch writing = new CountDownLatch(2);
        CountDownLatch drain = new CountDownLatch(1);
        for (int w = 0; w < 2; w++) {
            SerialPort port = openPort();
            PtyPair far = pairs.get(w);
            threads.add(Thread.ofVirtual().start(() -> {
                writing.countDown();
                try {
                    port.write(data, 0, data.length);
                } catch (IOException e) {
                    failure.set(e);
                }
            }));
            byte[] got = new byte[data.length];
            received.add(got);
            threads.add(Thread.ofPlatform().daemon().start(() -> {
                try {
                    drain.await();
                    int done = 0;
                    while (done < got.length) {
                        int n = far.read(got, done, got.length - done, 1000);
                        if (n < 0) {
                            throw new IOException("the far end ended after " + done);
                        }
                        done += n;
                    }
                } catch (IOException | InterruptedException e) {
                    failure.set(e);
                }
            }));
        }
        writing.await();
        Thread.sleep(200); // the writers fill their outputs and wait
        threads.add(Thread.ofVirtual().start(drain::countDown));
        joinAll(threads, "writes waiting for room");
        assertEquals(null, failure.get());
        for (byte[] got : received) {
            assertArrayEquals(data, got);
        }
    }

    /** A listener's events come from a virtual thread, so that an idle port holds no thread of the system. */
    @Test
    void listenersRunOnAVirtualEventThread() throws Exception {
        SerialPort port = openPort();
        BlockingQueue<Boolean> onVirtual = new ArrayBlockingQueue<>(4);
        port.addListener(event -> {
            if (event.type() == SerialPortEvent.Type.DATA_AVAILABLE) {
                onVirtual.offer(Thread.currentThread().isVirtual());
            }
        });
        pairs.get(0).write(new byte[] {42});
        assertEquals(Boolean.TRUE, onVirtual.poll(GUARD_SECONDS, TimeUnit.SECONDS));
    }
}
