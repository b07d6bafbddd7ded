// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.conformance;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import com.corvid.comm.SerialPort;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;

/** What the rows of the table share: bytes, waits that cannot hang, calls on their own threads. */
final class Rows {
    /** The longest any single wait of a row may take before the row fails as hung. */
    static final int HANG_MILLIS = 10_000;
    /** How long without a byte means the device has received everything that was on its way. */
    static final int QUIET_MILLIS = 700;

    private static byte[] big;

    private Rows() {}

    static byte[] ascii(String text) {
        return text.getBytes(StandardCharsets.US_ASCII);
    }

    static String text(byte[] data, int length) {
        return new String(data, 0, Math.max(length, 0), StandardCharsets.US_ASCII);
    }

    /** Printable bytes (no XON, XOFF or 0xFF, so that no flow control or escape takes one). */
    static byte[] pattern(int length) {
        byte[] out = new byte[length];
        for (int i = 0; i < length; i++) {
            out[i] = (byte) (32 + i % 200);
        }
        return out;
    }

    /** More than every buffer between a port and a device that does not read can hold. */
    static synchronized byte[] big() {
        if (big == null) {
            big = pattern(64 << 20);
        }
        return big;
    }

    static long millisSince(long start) {
        return TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - start);
    }

    /** Waits until the port holds at least {@code count} bytes ready to read. */
    static void awaitAvailable(SerialPort port, int count) throws Exception {
        long start = System.nanoTime();
        int now;
        while ((now = port.available()) < count) {
            if (millisSince(start) > HANG_MILLIS) {
                fail("the port holds " + now + " of " + count + " bytes sent to it");
            }
            Thread.sleep(5);
        }
    }

    /** Reads from the port until {@code length} bytes came; fails on a timeout or end of stream. */
    static byte[] readExactly(SerialPort port, int length) throws IOException {
        byte[] out = new byte[length];
        int done = 0;
        while (done < length) {
            int n = port.read(out, done, length - done, HANG_MILLIS);
            if (n <= 0) {
                fail("the port read " + done + " of " + length + " bytes, then " + n);
            }
            done += n;
        }
        return out;
    }

    /** Every byte the device receives until it has been quiet for {@link #QUIET_MILLIS}. */
    static byte[] drainDevice(Device device) throws IOException {
        ByteArrayOutputStream got = new ByteArrayOutputStream();
        byte[] buffer = new byte[1 << 16];
        for (int n; (n = device.receive(buffer, 0, buffer.length, QUIET_MILLIS)) > 0; ) {
            got.write(buffer, 0, n);
        }
        return got.toByteArray();
    }

    /** Bytes both ways: the port is still usable. */
    static void roundTrip(Backend.Connection c) throws Exception {
        SerialPort port = c.port();
        byte[] out = ascii("ping");
        port.write(out, 0, out.length);
        byte[] got = new byte[out.length];
        int done = 0;
        long start = System.nanoTime();
        while (done < out.length && millisSince(start) < HANG_MILLIS) {
            int n = c.device().receive(got, done, out.length - done, HANG_MILLIS);
            if (n < 0) {
                break;
            }
            done += n;
        }
        assertArrayEquals(out, got, "the device receives what the port writes");
        byte[] in = ascii("pong");
        c.device().send(in);
        assertArrayEquals(in, readExactly(port, in.length), "the port receives what the device sends");
    }

    /** The wait of one call on its own thread: the call's result, or what it threw. */
    interface Body {
        Object run() throws Exception;
    }

    /** A call on its own thread, which the row can interrupt and whose end it awaits boundedly. */
    static final class Call {
        final Thread thread;
        final CompletableFuture<Object> result = new CompletableFuture<>();
        volatile boolean interruptedAfter;

        private Call(String name, Body body) {
            thread = new Thread(() -> {
                try {
                    result.complete(body.run());
                } catch (Throwable t) {
                    interruptedAfter = Thread.currentThread().isInterrupted();
                    result.complete(t);
                }
            }, "conformance " + name);
            thread.setDaemon(true);
        }

        static Call start(String name, Body body) {
            Call call = new Call(name, body);
            call.thread.start();
            return call;
        }

        /** True while the call has not ended, checked after {@code millis}. */
        boolean stillRunningAfter(int millis) throws InterruptedException {
            try {
                result.get(millis, TimeUnit.MILLISECONDS);
                return false;
            } catch (TimeoutException e) {
                return true;
            } catch (ExecutionException e) {
                return false;
            }
        }

        /** The result or the throwable, failing the row if the call does not end in time. */
        Object await(String what) throws InterruptedException {
            try {
                return result.get(HANG_MILLIS, TimeUnit.MILLISECONDS);
            } catch (TimeoutException e) {
                thread.interrupt();
                throw new AssertionError(what + ": still blocked after " + HANG_MILLIS + " ms", e);
            } catch (ExecutionException e) {
                throw new AssertionError(what, e.getCause());
            }
        }
    }

    /** The throwable a call ended with, asserted to be of {@code type}. */
    static <T extends Throwable> T thrown(Class<T> type, Object outcome, String what) {
        if (!type.isInstance(outcome)) {
            if (outcome instanceof Throwable) {
                throw new AssertionError(what + ": expected " + type.getSimpleName() + ", got " + outcome,
                        (Throwable) outcome);
            }
            fail(what + ": expected " + type.getSimpleName() + ", but the call returned " + outcome);
        }
        return type.cast(outcome);
    }

    static void assertWithin(long millis, long limit, String what) {
        assertTrue(millis <= limit, what + " took " + millis + " ms (limit " + limit + ")");
    }
}
