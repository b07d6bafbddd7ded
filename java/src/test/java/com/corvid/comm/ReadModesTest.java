// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.corvid.comm.SerialPort.ReadMode;
import com.corvid.comm.testing.PtyPair;
import java.io.IOException;
import java.io.InputStream;
import java.io.InterruptedIOException;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

/**
 * Every read mode over a pty whose far end is a scripted peer sending bursts at set times: what
 * each read returns, and when (bounds wide enough for a loaded machine, never exact timings).
 */
class ReadModesTest {
    private static final int NONE = SerialPort.NO_TIMEOUT;

    private PtyPair pty;
    private SerialPort port;

    @BeforeEach
    void open() throws Exception {
        pty = PtyPair.open();
        port = SerialPort.open(pty.slavePath());
    }

    @AfterEach
    void close() throws IOException {
        port.close();
        pty.close();
    }

    private static byte[] ascii(String s) {
        return s.getBytes(StandardCharsets.US_ASCII);
    }

    /** A burst the peer sends {@code atMillis} after the read starts. */
    private record Burst(int atMillis, String text) {}

    /**
     * One read: {@code before} is already received when it starts; {@code expect} what it
     * returns, within {@code [minMillis, maxMillis]}; {@code after} what a non-blocking read
     * finds once the peer has sent all (bytes held back, and bytes that came after the read).
     */
    private record Case(String name, ReadMode mode, int length, int timeout, int interByte, String before,
            List<Burst> script, String expect, int minMillis, int maxMillis, String after) {}

    private static List<Burst> bursts(Object... atAndText) {
        List<Burst> out = new ArrayList<>();
        for (int i = 0; i < atAndText.length; i += 2) {
            out.add(new Burst((Integer) atAndText[i], (String) atAndText[i + 1]));
        }
        return out;
    }

    private static final Case[] CASES = {
        new Case("non-blocking, nothing there", ReadMode.NON_BLOCKING, 8, 1000, NONE, "", bursts(),
                "", 0, 150, ""),
        new Case("non-blocking takes what is there", ReadMode.NON_BLOCKING, 8, NONE, NONE, "abc", bursts(),
                "abc", 0, 150, ""),
        new Case("first bytes end the read", ReadMode.FIRST_BYTES, 8, 1000, NONE, "", bursts(200, "abc", 500, "def"),
                "abc", 150, 480, "def"),
        new Case("first bytes: nothing in time", ReadMode.FIRST_BYTES, 8, 300, NONE, "", bursts(),
                "", 280, 1500, ""),
        new Case("first bytes then a pause of the inter-byte time", ReadMode.FIRST_BYTES, 16, 3000, 150, "",
                bursts(200, "abc", 260, "def", 900, "ghi"), "abcdef", 350, 880, "ghi"),
        new Case("exactly: second half 200 ms later", ReadMode.EXACTLY, 8, 1000, NONE, "",
                bursts(100, "abc", 300, "defgh"), "abcdefgh", 280, 950, ""),
        new Case("exactly: the time is up first", ReadMode.EXACTLY, 8, 400, NONE, "",
                bursts(100, "abc", 900, "defgh"), "abc", 380, 880, "defgh"),
        new Case("exactly: a pause ends it", ReadMode.EXACTLY, 8, 5000, 150, "",
                bursts(100, "abc", 1200, "de"), "abc", 230, 1150, "de"),
        new Case("exactly: no time, what is there", ReadMode.EXACTLY, 8, 0, NONE, "ab", bursts(),
                "ab", 0, 150, ""),
        new Case("exactly: bytes there and more to come", ReadMode.EXACTLY, 4, 2000, NONE, "ab",
                bursts(200, "cdef"), "abcd", 180, 1900, "ef"),
        new Case("until the framing byte; the rest is held back", ReadMode.UNTIL_FRAMING_BYTE, 16, 1000, NONE, "",
                bursts(100, "ab", 300, "c\nxy"), "abc\n", 280, 950, "xy"),
        new Case("until the framing byte: the time is up first", ReadMode.UNTIL_FRAMING_BYTE, 16, 300, NONE, "",
                bursts(100, "ab"), "ab", 280, 900, ""),
        new Case("until the framing byte: the buffer fills first", ReadMode.UNTIL_FRAMING_BYTE, 3, 1000, NONE, "",
                bursts(100, "abcdef\n"), "abc", 80, 900, "def\n"),
        new Case("until the framing byte: already there with more", ReadMode.UNTIL_FRAMING_BYTE, 16, 0, NONE,
                "one\ntwo\n", bursts(), "one\n", 0, 150, "two\n"),
    };

    @Test
    void everyReadModeReturnsWhatAndWhenItSays() throws Exception {
        port.setFramingByte('\n');
        List<String> failures = new ArrayList<>();
        for (Case c : CASES) {
            String seen = runCase(c);
            if (seen != null) {
                failures.add(c.name + ": " + seen);
            }
        }
        assertTrue(failures.isEmpty(), String.join("\n", failures));
    }

    /** Null when the case holds, else what went wrong. */
    private String runCase(Case c) throws Exception {
        drainPort();
        if (!c.before.isEmpty()) {
            pty.write(ascii(c.before));
            awaitAvailable(c.before.length());
        }
        byte[] buffer = new byte[c.length];
        long start = System.nanoTime();
        CompletableFuture<Void> peer = CompletableFuture.runAsync(() -> play(c.script, start));
        int n = port.read(buffer, 0, c.length, c.mode, c.timeout, c.interByte);
        long millis = TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - start);
        peer.get(10, TimeUnit.SECONDS);
        String got = new String(buffer, 0, Math.max(n, 0), StandardCharsets.US_ASCII);
        Thread.sleep(50);
        byte[] rest = new byte[64];
        int m = port.read(rest, 0, rest.length, ReadMode.NON_BLOCKING, 0);
        String after = new String(rest, 0, Math.max(m, 0), StandardCharsets.US_ASCII);
        if (!got.equals(c.expect) || millis < c.minMillis || millis > c.maxMillis || !after.equals(c.after)) {
            return "returned \"" + esc(got) + "\" after " + millis + " ms, then \"" + esc(after) + "\"; wanted \""
                    + esc(c.expect) + "\" within " + c.minMillis + ".." + c.maxMillis + " ms, then \"" + esc(c.after)
                    + "\"";
        }
        return null;
    }

    private void play(List<Burst> script, long start) {
        try {
            for (Burst b : script) {
                long wait = start + TimeUnit.MILLISECONDS.toNanos(b.atMillis) - System.nanoTime();
                if (wait > 0) {
                    TimeUnit.NANOSECONDS.sleep(wait);
                }
                pty.write(ascii(b.text));
            }
        } catch (IOException | InterruptedException e) {
            throw new IllegalStateException(e);
        }
    }

    private static String esc(String s) {
        return s.replace("\n", "\\n");
    }

    private void drainPort() throws IOException {
        byte[] junk = new byte[256];
        while (port.read(junk, 0, junk.length, ReadMode.NON_BLOCKING, 0) > 0) {
            // left over from an earlier case
        }
    }

    private void awaitAvailable(int count) throws Exception {
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(10);
        while (port.available() < count) {
            assertTrue(System.nanoTime() < deadline, "bytes reach the port");
            Thread.sleep(5);
        }
    }

    /** Runs {@code body} on a thread of its own, whose Thread the first future gives. */
    private static CompletableFuture<Throwable> onThread(CompletableFuture<Thread> thread, IoAction body) {
        return CompletableFuture.supplyAsync(() -> {
            thread.complete(Thread.currentThread());
            try {
                body.run();
                return null;
            } catch (Throwable t) {
                return t;
            } finally {
                Thread.interrupted(); // the pool thread goes back clean
            }
        });
    }

    private interface IoAction {
        void run() throws IOException;
    }

    @Test
    void badArgumentsAreRefused() throws Exception {
        byte[] buffer = new byte[4];
        assertThrows(IllegalStateException.class,
                () -> port.read(buffer, 0, 4, ReadMode.UNTIL_FRAMING_BYTE, 100), "no framing byte set");
        assertThrows(NullPointerException.class, () -> port.read(buffer, 0, 4, null, 100));
        assertThrows(IndexOutOfBoundsException.class, () -> port.read(buffer, 2, 4, ReadMode.EXACTLY, 100));
        assertThrows(IllegalArgumentException.class, () -> port.read(buffer, 0, 4, 100, 0), "minimum below 1");
        // A minimum above the length asks for the whole buffer.
        pty.write(ascii("abcd"));
        assertEquals(4, port.read(buffer, 0, 4, 2000, 10));
        assertEquals(0, port.read(buffer, 0, 0, ReadMode.EXACTLY, NONE), "an empty read returns at once");
    }

    @Test
    void aHangUpEndsAReadWithWhatCameThenEndOfStream() throws Exception {
        byte[] buffer = new byte[8];
        CompletableFuture<Integer> read = CompletableFuture.supplyAsync(() -> {
            try {
                return port.read(buffer, 0, 8, ReadMode.EXACTLY, 10_000);
            } catch (IOException e) {
                throw new IllegalStateException(e);
            }
        });
        pty.write(ascii("abc"));
        Thread.sleep(200);
        pty.close();
        assertEquals(3, read.get(5, TimeUnit.SECONDS));
        assertEquals(-1, port.read(buffer, 0, 8, ReadMode.EXACTLY, 1000));
    }

    @Test
    void clearingTheFramingByteEndsItsEffect() throws Exception {
        byte[] buffer = new byte[16];
        port.setFramingByte('\r');
        assertEquals('\r', port.getFramingByte());
        pty.write(ascii("ab\r"));
        assertEquals(3, port.read(buffer, 0, 16, NONE, 10), "the framing byte ends a read for 10");
        port.clearFramingByte();
        assertEquals(-1, port.getFramingByte());
        CompletableFuture<Integer> read = CompletableFuture.supplyAsync(() -> {
            try {
                return port.read(buffer, 0, 16, NONE, 4);
            } catch (IOException e) {
                throw new IllegalStateException(e);
            }
        });
        pty.write(ascii("cd\r"));
        Thread.sleep(300);
        assertFalse(read.isDone(), "a cleared framing byte no longer ends the read");
        pty.write(ascii("e"));
        assertEquals(4, read.get(5, TimeUnit.SECONDS));
        assertThrows(IllegalStateException.class, () -> port.read(buffer, 0, 4, ReadMode.UNTIL_FRAMING_BYTE, 0));
    }

    @Test
    void readNBytesHasOneDeadlineForAllItsBytes() throws Exception {
        InputStream in = port.getInputStream();
        port.setReadTimeout(1000);
        long start = System.nanoTime();
        CompletableFuture<Void> peer = CompletableFuture.runAsync(() -> play(bursts(100, "abc", 300, "defgh"), start));
        assertEquals("abcdefgh", new String(in.readNBytes(8), StandardCharsets.US_ASCII));
        peer.get(5, TimeUnit.SECONDS);

        port.setReadTimeout(400);
        long again = System.nanoTime();
        peer = CompletableFuture.runAsync(() -> play(bursts(100, "abc", 1500, "late"), again));
        byte[] buffer = new byte[8];
        assertEquals(3, in.readNBytes(buffer, 0, 8), "what came within the 400 ms");
        long millis = TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - again);
        assertTrue(millis >= 380 && millis < 1400, "ended at the deadline, after " + millis + " ms");
        peer.get(5, TimeUnit.SECONDS);

        port.setReadTimeout(0);
        awaitAvailable(4);
        assertEquals(4, in.readNBytes(8).length, "timeout 0: what is there, at once");
        assertThrows(InterruptedIOException.class, in::read, "timeout 0: nothing there, no wait");
    }

    @Test
    void anInterruptEndsABlockedReadAndThePortStaysOpen() throws Exception {
        byte[] buffer = new byte[8];
        CompletableFuture<Thread> reader = new CompletableFuture<>();
        CompletableFuture<Throwable> ended = onThread(reader, () -> port.read(buffer, 0, 8, ReadMode.EXACTLY, NONE));
        pty.write(ascii("abc"));
        Thread.sleep(300);
        assertFalse(ended.isDone(), "the read waits for all 8 bytes");
        long start = System.nanoTime();
        reader.get().interrupt();
        Throwable t = ended.get(5, TimeUnit.SECONDS);
        long millis = TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - start);
        assertTrue(t instanceof InterruptedIOException, "ended with " + t);
        assertEquals(3, ((InterruptedIOException) t).bytesTransferred, "the bytes already stored");
        assertTrue(millis < 1000, "the interrupt was seen after " + millis + " ms");
        assertTrue(port.isOpen(), "an interrupt does not close the port");
        pty.write(ascii("next"));
        assertEquals(4, port.read(buffer, 0, 4, ReadMode.EXACTLY, 2000), "the port reads on");

        CompletableFuture<Thread> streamReader = new CompletableFuture<>();
        ended = onThread(streamReader, () -> port.getInputStream().read(buffer));
        Thread.sleep(200);
        streamReader.get().interrupt();
        assertTrue(ended.get(5, TimeUnit.SECONDS) instanceof InterruptedIOException, "the stream's read too");
    }

    @Test
    void anInterruptBeforeAReadOrWriteEndsItAtOnceAndStays() throws Exception {
        byte[] buffer = new byte[8];
        Thread.currentThread().interrupt();
        try {
            InterruptedIOException e = assertThrows(InterruptedIOException.class,
                    () -> port.read(buffer, 0, 8, ReadMode.FIRST_BYTES, 5000));
            assertEquals(0, e.bytesTransferred);
            assertTrue(Thread.currentThread().isInterrupted(), "the interrupt status is kept");
            assertThrows(InterruptedIOException.class, () -> port.getInputStream().read());
            assertThrows(InterruptedIOException.class, () -> port.write(buffer, 0, 8));
            assertEquals(0, port.read(buffer, 0, 8, ReadMode.NON_BLOCKING, 0), "a read that never waits still works");
        } finally {
            Thread.interrupted();
        }
        assertTrue(port.isOpen());
    }

    @Test
    void anInterruptEndsAWriteThatTheFarEndDoesNotTake() throws Exception {
        byte[] data = new byte[4 << 20]; // far more than a pty holds
        CompletableFuture<Thread> writer = new CompletableFuture<>();
        CompletableFuture<Throwable> ended = onThread(writer, () -> port.write(data, 0, data.length));
        Thread.sleep(300);
        assertFalse(ended.isDone(), "the write is held: nobody reads the far end");
        writer.get().interrupt();
        Throwable t = ended.get(5, TimeUnit.SECONDS);
        assertTrue(t instanceof InterruptedIOException, "ended with " + t);
        int sent = ((InterruptedIOException) t).bytesTransferred;
        assertTrue(sent > 0 && sent < data.length, "the bytes the device took: " + sent);
        assertTrue(port.isOpen(), "an interrupt does not close the port");
        byte[] back = new byte[4096];
        assertTrue(pty.read(back, 0, back.length, 2000) > 0, "the bytes taken before reach the far end");
    }
}
