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
import java.time.Duration;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.CopyOnWriteArrayList;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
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
        byte[] sent = new byte[unread];
        for (int i = 0; i < sent.length; i++) {
            sent[i] = (byte) (i % 251);
        }
        PtyPair pair = PtyPair.open();
        try (SerialPort port = SerialPort.open(pair.slavePath())) {
            List<SerialPortEvent> events = new CopyOnWriteArrayList<>();
            port.addListener(events::add);
            pair.write(sent);
            int inBuffer = Math.min(unread, 8192);
            assertTimeoutPreemptively(LIMIT, () -> {
                while (port.available() < inBuffer) {
                    Thread.sleep(10);
                }
            });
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

    private interface ThrowingCall {
        void run() throws Exception;
    }

    private static long hangUps(List<SerialPortEvent> events) {
        return events.stream().filter(e -> e.type() == SerialPortEvent.Type.HANGUP).count();
    }
}
