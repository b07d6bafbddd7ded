// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTimeoutPreemptively;

import com.corvid.comm.testing.PtyPair;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.time.Duration;
import java.util.Arrays;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;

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
}
