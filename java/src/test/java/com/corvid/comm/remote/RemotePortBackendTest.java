// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.remote;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.corvid.comm.backend.PortBackend;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;

/**
 * The remote backend as a transport, against a server in this process: what a receive takes
 * and why it ends (minimum, stop byte, framing byte, time, wake, interrupt, the connection's
 * end), the event count, and the release of an ended connection with its bytes kept.
 */
class RemotePortBackendTest {
    private static byte[] ascii(String s) {
        return s.getBytes(StandardCharsets.ISO_8859_1);
    }

    /** Waits until the backend has {@code count} bytes ready. */
    private static void awaitAvailable(PortBackend backend, int count) throws Exception {
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(5);
        while (backend.available() < count) {
            assertTrue(System.nanoTime() < deadline, "only " + backend.available() + " of " + count + " bytes came");
            Thread.sleep(5);
        }
    }

    private static String text(byte[] buffer, long result) {
        return new String(buffer, 0, PortBackend.count(result), StandardCharsets.ISO_8859_1);
    }

    @Test
    void receiveTakesWhatIsAskedAndSaysWhyItEnded() throws Exception {
        for (boolean telnet : new boolean[] {false, true}) {
            try (StubServer server = new StubServer(telnet, 1 << 16)) {
                RemotePortBackend backend = RemotePortBackend.open(server.url());
                try {
                    server.send(ascii("abc\ndef\u00ff"));
                    awaitAvailable(backend, 8);
                    byte[] b = new byte[64];
                    long r = backend.receive(b, 0, b.length, 1, '\n', -1);
                    assertEquals("abc\n", text(b, r), "up to and with the stop byte");
                    assertEquals(PortBackend.STOP_BYTE, PortBackend.why(r));
                    assertEquals(4, backend.available(), "the rest stays");
                    r = backend.receive(b, 0, 2, 2, -1, 0);
                    assertEquals("de", text(b, r));
                    assertEquals(PortBackend.ENOUGH, PortBackend.why(r));
                    r = backend.receive(b, 0, b.length, 5, -1, 0);
                    assertArrayEquals(ascii("f\u00ff"), Arrays.copyOf(b, PortBackend.count(r)), "no wait: what is there");
                    assertEquals(PortBackend.TIMED_OUT, PortBackend.why(r));
                    r = backend.receive(b, 0, b.length, 1, -1, 50);
                    assertEquals(0, PortBackend.count(r));
                    assertEquals(PortBackend.TIMED_OUT, PortBackend.why(r), "one deadline");

                    // The framing byte ends a wait for more once it has come, and is counted once.
                    backend.setFramingByte('!');
                    server.send(ascii("hi!"));
                    awaitAvailable(backend, 3);
                    r = backend.receive(b, 0, b.length, 10, -1, -1);
                    assertEquals("hi!", text(b, r));
                    assertEquals(PortBackend.FRAMED, PortBackend.why(r));
                    r = backend.receive(b, 0, b.length, 1, -1, 30);
                    assertEquals(PortBackend.TIMED_OUT, PortBackend.why(r), "the framing byte counted once");
                    backend.setFramingByte(-1);

                    // A minimum waits for bytes that come later.
                    CompletableFuture<Long> waiting = CompletableFuture.supplyAsync(() -> receive(backend, b, 6, -1));
                    Thread.sleep(100);
                    server.send(ascii("123"));
                    Thread.sleep(50);
                    assertTrue(!waiting.isDone(), "still waits for 6");
                    server.send(ascii("456"));
                    r = waiting.get(5, TimeUnit.SECONDS);
                    assertEquals("123456", text(b, r));
                    assertEquals(PortBackend.ENOUGH, PortBackend.why(r));
                } finally {
                    backend.close();
                }
            }
        }
    }

    private static long receive(PortBackend backend, byte[] b, int minimum, int timeout) {
        try {
            return backend.receive(b, 0, b.length, minimum, -1, timeout);
        } catch (IOException e) {
            throw new RuntimeException(e);
        }
    }

    @Test
    void aWakeOrAnInterruptEndsAWaitingReceiveAndTheInterruptStays() throws Exception {
        try (StubServer server = new StubServer(true, 1 << 16)) {
            RemotePortBackend backend = RemotePortBackend.open(server.url());
            try {
                byte[] b = new byte[16];
                for (boolean interrupt : new boolean[] {false, true}) {
                    Object[] token = new Object[1];
                    long[] result = new long[1];
                    boolean[] interruptedAfter = new boolean[1];
                    Thread t = new Thread(() -> {
                        token[0] = backend.waitToken();
                        result[0] = receive(backend, b, 1, -1);
                        interruptedAfter[0] = Thread.currentThread().isInterrupted();
                    });
                    t.start();
                    Thread.sleep(200);
                    assertTrue(t.isAlive(), "the receive waits");
                    if (interrupt) {
                        t.interrupt();
                    } else {
                        backend.wake(token[0]);
                    }
                    t.join(5000);
                    assertTrue(!t.isAlive(), "the receive ended");
                    assertEquals(PortBackend.result(0, PortBackend.WOKEN), result[0]);
                    assertEquals(interrupt, interruptedAfter[0], "the interrupt status stays");
                }
                // A wake for an earlier call does not end the next one.
                backend.wake(backend.waitToken());
                long r = backend.receive(b, 0, 1, 1, -1, 30);
                assertEquals(PortBackend.TIMED_OUT, PortBackend.why(r));
            } finally {
                backend.close();
            }
        }
    }

    @Test
    void anEndedConnectionKeepsItsBytesReadableThroughTheRelease() throws Exception {
        try (StubServer server = new StubServer(false, 1 << 16)) {
            RemotePortBackend backend = RemotePortBackend.open(server.url());
            try {
                long seen = backend.awaitEvent(Long.MIN_VALUE, 0);
                assertEquals(seen, backend.awaitEvent(seen, 30), "no event: the wait ends on its time");
                assertEquals(0, backend.deviceEnd());
                server.send(ascii("last words"));
                assertTrue(backend.awaitEvent(seen, 5000) != seen, "bytes are an event");
                awaitAvailable(backend, 10);
                server.dropClient();
                long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(5);
                while (backend.deviceEnd() == 0 && System.nanoTime() < deadline) {
                    Thread.sleep(5);
                }
                assertEquals(1, backend.deviceEnd(), "the connection ended");
                assertThrows(IOException.class, () -> backend.send(new byte[1], 0, 1, 100), "a send after the end");
                backend.releaseDevice();
                assertEquals(10, backend.available(), "the bytes stay after the release");
                byte[] b = new byte[64];
                long r = backend.receive(b, 0, 4, 1, -1, -1);
                assertEquals("last", text(b, r));
                r = backend.receive(b, 0, b.length, 1, -1, -1);
                assertEquals(" words", text(b, r));
                assertEquals(PortBackend.ENDED, PortBackend.why(r), "every byte taken: the end");
                r = backend.receive(b, 0, b.length, 1, -1, -1);
                assertEquals(PortBackend.result(0, PortBackend.ENDED), r, "and again, without waiting");
            } finally {
                backend.close();
            }
            byte[] b = new byte[1];
            assertThrows(IOException.class, () -> backend.receive(b, 0, 1, 0, -1, 0), "a receive after the close");
            assertThrows(IOException.class, () -> backend.awaitEvent(0, 0), "an event wait after the close");
        }
    }

    @Test
    void aCloseEndsAWaitingReceiveAndEventWait() throws Exception {
        try (StubServer server = new StubServer(false, 1 << 16)) {
            RemotePortBackend backend = RemotePortBackend.open(server.url());
            byte[] b = new byte[4];
            CompletableFuture<Long> waiting = CompletableFuture.supplyAsync(() -> receive(backend, b, 1, -1));
            CompletableFuture<Long> events = CompletableFuture.supplyAsync(() -> {
                try {
                    return backend.awaitEvent(backend.awaitEvent(Long.MIN_VALUE, 0), -1);
                } catch (IOException e) {
                    throw new RuntimeException(e);
                }
            });
            Thread.sleep(200);
            backend.close();
            for (CompletableFuture<Long> f : java.util.List.of(waiting, events)) {
                Exception e = assertThrows(Exception.class, () -> f.get(5, TimeUnit.SECONDS));
                assertTrue(e.getCause() instanceof RuntimeException && e.getCause().getCause() instanceof IOException,
                        e.toString());
            }
        }
    }
}
