// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTimeoutPreemptively;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.corvid.comm.testing.PtyPair;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.CopyOnWriteArrayList;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;
import java.util.stream.Stream;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import org.junit.jupiter.params.provider.ValueSource;

/** How a port ends, by close or by hang-up, with reads, writes and queries under way. */
class PortEndTest {
    private static final Duration LIMIT = Duration.ofSeconds(20);
    private static final byte[] PART = "abc".getBytes(StandardCharsets.US_ASCII);

    /** A read for 10 bytes that has taken PART and waits for the rest. */
    private static CompletableFuture<Object> partialRead(SerialPort port, PtyPair pair, byte[] into)
            throws Exception {
        CompletableFuture<Object> read = CompletableFuture.supplyAsync(() -> {
            try {
                return port.read(into, 0, into.length, -1, into.length);
            } catch (Throwable t) {
                return t;
            }
        });
        pair.write(PART);
        // The read has taken the bytes once the port holds none of them.
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(10);
        Thread.sleep(100);
        while (port.available() > 0 && System.nanoTime() < deadline) {
            Thread.sleep(10);
        }
        Thread.sleep(100);
        return read;
    }

    @Test
    void bytesTakenBeforeACloseAreReturnedAndTheCloseIsReportedNext() throws Exception {
        try (PtyPair pair = PtyPair.open(); SerialPort port = SerialPort.open(pair.slavePath())) {
            byte[] into = new byte[10];
            CompletableFuture<Object> read = partialRead(port, pair, into);
            assertTimeoutPreemptively(LIMIT, port::close);
            assertEquals(PART.length, read.get(10, TimeUnit.SECONDS));
            assertArrayEquals(PART, Arrays.copyOf(into, PART.length));
            assertThrows(IOException.class, () -> port.read(into, 0, 1, 0));
        }
    }

    @Test
    void bytesTakenBeforeAHangUpAreReturnedThenEndOfStream() throws Exception {
        PtyPair pair = PtyPair.open();
        try (SerialPort port = SerialPort.open(pair.slavePath())) {
            byte[] into = new byte[10];
            CompletableFuture<Object> read = partialRead(port, pair, into);
            pair.close();
            assertEquals(PART.length, read.get(10, TimeUnit.SECONDS));
            assertArrayEquals(PART, Arrays.copyOf(into, PART.length));
            assertEquals(-1, port.read(into, 0, 1, 1000));
        } finally {
            pair.close();
        }
    }

    /**
     * A hang-up with nothing unread, with unread input, and with the port's receive buffer full
     * (8 KiB unread and more behind it): nobody reads, yet the port notices at once: the
     * hang-up event fires once, isOpen() turns false, writes and queries fail saying "device
     * hung up", no modem-line event appears. The bytes received stay readable, then the stream
     * ends.
     */
    @ParameterizedTest
    @ValueSource(ints = {0, 5, 8192 + 3000})
    void hangUpIsNoticedAtOnceWhateverIsUnread(int unread) throws Exception {
        byte[] sent = pattern(unread);
        PtyPair pair = PtyPair.open();
        try (SerialPort port = SerialPort.open(pair.slavePath())) {
            List<SerialPortEvent> events = new CopyOnWriteArrayList<>();
            port.addListener(events::add);
            int inBuffer = sendAndAwaitReceived(pair, port, sent);
            pair.close();
            assertTimeoutPreemptively(LIMIT, () -> {
                while (port.isOpen() || hangUps(events) == 0) {
                    Thread.sleep(5);
                }
            });
            for (ThrowingCall call : new ThrowingCall[] {
                () -> port.write(new byte[] {1}, 0, 1), port::getModemStatus, () -> port.setDTR(true),
                port::drain}) {
                IOException e = assertThrows(IOException.class, call::run);
                assertTrue(e.getMessage().contains("device hung up"), e.toString());
            }
            List<Byte> got = new ArrayList<>();
            byte[] chunk = new byte[1000];
            assertTimeoutPreemptively(LIMIT, () -> {
                for (int n; (n = port.read(chunk, 0, chunk.length, -1)) > 0; ) {
                    for (int i = 0; i < n; i++) {
                        got.add(chunk[i]);
                    }
                }
            });
            assertTrue(got.size() >= inBuffer && got.size() <= unread, got.size() + " of " + unread);
            for (int i = 0; i < got.size(); i++) {
                assertEquals(sent[i], (byte) got.get(i), "byte " + i);
            }
            assertEquals(-1, port.read(chunk, 0, 1, 1000));
            assertEquals(1, hangUps(events), events::toString);
            assertFalse(events.stream().anyMatch(e -> e.type() == SerialPortEvent.Type.MODEM_LINES),
                    events::toString);
        } finally {
            pair.close();
        }
    }

    /** {@code count} bytes of 0 to 250 in turn. */
    private static byte[] pattern(int count) {
        byte[] bytes = new byte[count];
        for (int i = 0; i < bytes.length; i++) {
            bytes[i] = (byte) (i % 251);
        }
        return bytes;
    }

    /** Sends from the far end and waits until the receive buffer holds all of it, or is full; returns that count. */
    private static int sendAndAwaitReceived(PtyPair pair, SerialPort port, byte[] sent) throws Exception {
        pair.write(sent);
        int inBuffer = Math.min(sent.length, 8192);
        assertTimeoutPreemptively(LIMIT, () -> {
            while (port.available() < inBuffer) {
                Thread.sleep(10);
            }
        });
        return inBuffer;
    }

    /** One way of reading the port: a call that returns a count or -1, as the port's reads do. */
    private interface ReadWay {
        int read(SerialPort port, byte[] into) throws IOException;
    }

    private static final int FRAMING = 10;

    /** Every read the port offers, each with the framing byte set (sent once in every 251 bytes). */
    static Stream<Arguments> unreadAtHangUp() {
        Object[][] ways = {
            {"first bytes", (ReadWay) (p, b) -> p.read(b, 0, 700, -1)},
            {"minimum 300, timed", (ReadWay) (p, b) -> p.read(b, 0, 700, 1000, 300)},
            {"EXACTLY", (ReadWay) (p, b) -> p.read(b, 0, 256, SerialPort.ReadMode.EXACTLY, 1000)},
            {"FIRST_BYTES", (ReadWay) (p, b) -> p.read(b, 0, 700, SerialPort.ReadMode.FIRST_BYTES, 1000)},
            {"NON_BLOCKING", (ReadWay) (p, b) -> p.read(b, 0, 700, SerialPort.ReadMode.NON_BLOCKING, 0)},
            {"UNTIL_FRAMING_BYTE", (ReadWay) (p, b) -> p.read(b, 0, 700, SerialPort.ReadMode.UNTIL_FRAMING_BYTE, 1000)},
            {"input stream, one byte", (ReadWay) (p, b) -> {
                int c = p.getInputStream().read();
                b[0] = (byte) c;
                return c < 0 ? -1 : 1;
            }},
        };
        return Stream.of(5, 8192 + 3000).flatMap(unread -> Stream.of(ways).map(w -> Arguments.of(unread, w[0], w[1])));
    }

    /**
     * The far end goes with input unread: the port gives up the device (its descriptor) at once,
     * without anybody reading, and keeps what it had received; every read then serves those
     * bytes in order, the counts count them down, and the stream ends.
     */
    @ParameterizedTest(name = "{0} unread, {1}")
    @MethodSource("unreadAtHangUp")
    void unreadInputStaysReadableAfterTheDeviceIsReleased(int unread, String way, ReadWay read) throws Exception {
        byte[] sent = pattern(unread);
        PtyPair pair = PtyPair.open();
        String device = pair.slavePath();
        try (SerialPort port = SerialPort.open(device)) {
            port.setFramingByte(FRAMING);
            List<SerialPortEvent> events = new CopyOnWriteArrayList<>();
            port.addListener(events::add);
            int inBuffer = sendAndAwaitReceived(pair, port, sent);
            assertEquals(1, descriptorsOn(device));
            pair.close();
            long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(1);
            while (descriptorsOn(device) > 0 && System.nanoTime() < deadline) {
                Thread.sleep(5);
            }
            assertEquals(0, descriptorsOn(device), "the device is held a second after the hang-up, with nothing read");

            int held = port.getInputQueueSize();
            assertEquals(held, port.available());
            assertTrue(held >= inBuffer && held <= unread, held + " of " + unread);
            byte[] got = new byte[held];
            int taken = 0;
            byte[] chunk = new byte[700];
            for (int n; (n = read.read(port, chunk)) != -1; ) {
                assertTrue(n > 0 && taken + n <= held, n + " after " + taken + " of " + held);
                System.arraycopy(chunk, 0, got, taken, n);
                taken += n;
                if (way.equals("UNTIL_FRAMING_BYTE") && taken < held) {
                    assertEquals(FRAMING, chunk[n - 1], "a frame ends at its framing byte, at " + taken);
                }
                assertEquals(held - taken, port.available());
                assertEquals(held - taken, port.getInputQueueSize());
            }
            assertEquals(held, taken);
            assertArrayEquals(Arrays.copyOf(sent, held), got);
            assertEquals(-1, port.read(chunk, 0, 1, 1000));
            // The event thread reports the hang-up on its own time (late on a loaded machine).
            long eventDeadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(10);
            while (hangUps(events) == 0 && System.nanoTime() < eventDeadline) {
                Thread.sleep(5);
            }
            assertEquals(1, hangUps(events), events::toString);
        } finally {
            pair.close();
        }
    }

    /** Descriptors of this process on the device (also once its node is gone). */
    private static int descriptorsOn(String device) throws IOException {
        int count = 0;
        try (DirectoryStream<Path> fds = Files.newDirectoryStream(Path.of("/proc/self/fd"))) {
            for (Path fd : fds) {
                try {
                    String target = Files.readSymbolicLink(fd).toString();
                    if (target.equals(device) || target.equals(device + " (deleted)")) {
                        count++;
                    }
                } catch (IOException gone) {
                    // closed while listed (the directory stream's own one)
                }
            }
        }
        return count;
    }

    private interface ThrowingCall {
        void run() throws Exception;
    }

    private static long hangUps(List<SerialPortEvent> events) {
        return events.stream().filter(e -> e.type() == SerialPortEvent.Type.HANGUP).count();
    }
}
