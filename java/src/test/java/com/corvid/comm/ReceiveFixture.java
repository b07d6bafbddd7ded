// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import com.corvid.comm.testing.PtyPair;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Random;
import java.util.concurrent.Callable;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import java.util.stream.Stream;

/**
 * An open serial port on a fresh pty pair with its receive loop running on a Java thread of its
 * own, as the Java side runs it. The test plays the device on the pty master.
 */
final class ReceiveFixture implements AutoCloseable {
    final HalcyonSerial serial = new HalcyonSerial();
    final PtyPair pty;
    final int handle;
    private final CompletableFuture<Integer> loop = new CompletableFuture<>();
    private boolean closed;

    ReceiveFixture() throws IOException {
        pty = PtyPair.open();
        handle = serial.openNativePort(pty.slavePath());
        assertTrue(handle > 0, "open gave " + handle);
        Thread t = new Thread(() -> {
            try {
                loop.complete(serial.nReaderThread(handle));
            } catch (Throwable e) {
                loop.completeExceptionally(e);
            }
        }, "halcyon-rx-" + handle);
        t.setDaemon(true);
        t.start();
    }

    /** The receive loop's result; fails if it does not end within a generous bound. */
    int loopResult() throws Exception {
        return loop.get(10, TimeUnit.SECONDS);
    }

    void closePort() {
        if (!closed) {
            closed = true;
            serial.closeNativePort(handle);
        }
    }

    /** Waits (bounded) until the ring holds exactly {@code count} bytes. */
    void awaitAvailable(int count) throws InterruptedException {
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(10);
        while (serial.available(handle) != count && System.nanoTime() < deadline) {
            Thread.sleep(1);
        }
        assertEquals(count, serial.available(handle));
    }

    /** True when some descriptor of this process still refers to the pty's slave. */
    boolean slaveStillOpen() throws IOException {
        // Once the master is closed the slave's node is removed and the link reads "(deleted)".
        String slave = pty.slavePath();
        try (Stream<Path> fds = Files.list(Path.of("/proc/self/fd"))) {
            return fds.anyMatch(fd -> {
                try {
                    String target = Files.readSymbolicLink(fd).toString();
                    return target.equals(slave) || target.equals(slave + " (deleted)");
                } catch (IOException e) {
                    return false;  // the listing's own descriptor, already gone
                }
            });
        }
    }

    @Override
    public void close() throws ExecutionException, TimeoutException {
        closePort();
        try {
            if (!loop.isDone()) {
                loop.get(10, TimeUnit.SECONDS);
            }
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        } finally {
            pty.close();
        }
    }

    /** What a device sends and what the port must make of it. */
    static final class EscapedStream {
        final byte[] raw;
        final byte[] decoded;
        final int breaks;
        final int parityErrors;

        private EscapedStream(byte[] raw, byte[] decoded, int breaks, int parityErrors) {
            this.raw = raw;
            this.decoded = decoded;
            this.breaks = breaks;
            this.parityErrors = parityErrors;
        }

        /**
         * {@code size} decoded bytes, about a quarter of them 0xFF, with breaks and error marks
         * between them. A pty passes bytes through as they are, so the stream carries the
         * escaped form a parity-marking driver would deliver: 0xFF 0xFF for a data 0xFF,
         * 0xFF 0x00 0x00 for a break, 0xFF 0x00 X for a byte X with a parity error.
         */
        static EscapedStream random(int size, long seed) {
            Random rng = new Random(seed);
            java.io.ByteArrayOutputStream raw = new java.io.ByteArrayOutputStream(size * 3 / 2);
            byte[] decoded = new byte[size];
            int breaks = 0;
            int parity = 0;
            int n = 0;
            while (n < size) {
                int kind = rng.nextInt(100);
                if (kind == 0) {
                    raw.write(0xFF);
                    raw.write(0x00);
                    raw.write(0x00);
                    breaks++;
                } else if (kind == 1) {
                    raw.write(0xFF);
                    raw.write(0x00);
                    raw.write(1 + rng.nextInt(255));
                    parity++;
                } else if (kind < 27) {
                    raw.write(0xFF);
                    raw.write(0xFF);
                    decoded[n++] = (byte) 0xFF;
                } else {
                    int b = rng.nextInt(255);
                    raw.write(b);
                    decoded[n++] = (byte) b;
                }
            }
            return new EscapedStream(raw.toByteArray(), decoded, breaks, parity);
        }
    }

    /** A call on a thread of its own; the future fails with exactly what the call threw. */
    static <T> CompletableFuture<T> async(Callable<T> call) {
        CompletableFuture<T> result = new CompletableFuture<>();
        Thread t = new Thread(() -> {
            try {
                result.complete(call.call());
            } catch (Throwable e) {
                result.completeExceptionally(e);
            }
        }, "halcyon-test-call");
        t.setDaemon(true);
        t.start();
        return result;
    }

    /** Writes the whole raw stream to the master on a thread of its own. */
    CompletableFuture<Void> sendInBackground(byte[] raw) {
        return CompletableFuture.runAsync(() -> {
            Random rng = new Random(3);
            int sent = 0;
            try {
                while (sent < raw.length) {
                    int n = Math.min(1 + rng.nextInt(16384), raw.length - sent);
                    pty.write(raw, sent, n);
                    sent += n;
                }
            } catch (IOException e) {
                fail("peer write failed after " + sent + " bytes: " + e);
            }
        });
    }
}
