// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTimeoutPreemptively;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.corvid.comm.testing.VirtualNullModem;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.charset.StandardCharsets;
import java.time.Duration;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

/**
 * End to end over a virtual null-modem cable: both ends are ports of this library, each with its
 * receive loop on a Java thread, set to 115200 8N1.
 */
class NullModemTest implements SerialConstants {
    private final HalcyonSerial serial = new HalcyonSerial();
    private VirtualNullModem cable;
    private int endA;
    private int endB;
    private Thread readerA;
    private Thread readerB;

    private int openEnd(String device) throws Exception {
        int handle = serial.openNativePort(device);
        assertTrue(handle > 0, "open " + device + " gave " + handle);
        serial.setNativeSerialPortParams(handle, 1, 115200, DATABITS_8, STOPBITS_1, PARITY_NONE, FLOWCONTROL_NONE);
        assertEquals(115200, serial.nativeGetBaudRate(handle));
        assertEquals(DATABITS_8, serial.nativeGetDataBits(handle));
        assertEquals(STOPBITS_1, serial.nativeGetStopBits(handle));
        assertEquals(PARITY_NONE, serial.nativeGetParity(handle));
        assertEquals(FLOWCONTROL_NONE, serial.nativeGetFlowctrl(handle));
        return handle;
    }

    private Thread receiveLoop(int handle) {
        Thread t = new Thread(() -> serial.nReaderThread(handle), "receive-" + handle);
        t.setDaemon(true);
        t.start();
        return t;
    }

    @BeforeEach
    void connect() throws Exception {
        cable = VirtualNullModem.open();
        endA = openEnd(cable.endA());
        endB = openEnd(cable.endB());
        readerA = receiveLoop(endA);
        readerB = receiveLoop(endB);
    }

    @AfterEach
    void disconnect() throws Exception {
        serial.closeNativePort(endA);
        serial.closeNativePort(endB);
        readerA.join(10000);
        readerB.join(10000);
        cable.close();
        assertEquals(0, cable.relayResult());
    }

    private void send(int handle, byte[] data) throws IOException {
        assertEquals(data.length, serial.write(handle, data, 0, data.length));
        assertEquals(0, serial.flush(handle));
    }

    /** Reads exactly `size` bytes, in as many reads as it takes, giving up after 20 s. */
    private byte[] receive(int handle, int size) throws IOException {
        ByteArrayOutputStream got = new ByteArrayOutputStream();
        byte[] buf = new byte[Math.max(size, 1)];
        long deadline = System.nanoTime() + Duration.ofSeconds(20).toNanos();
        while (got.size() < size && System.nanoTime() < deadline) {
            int n = serial.read(handle, buf, 0, size - got.size(), 1000, size - got.size());
            got.write(buf, 0, n);
        }
        return got.toByteArray();
    }

    private static byte[] ascii(String s) {
        return s.getBytes(StandardCharsets.US_ASCII);
    }

    @Test
    void messagesGoBothWays() throws Exception {
        for (int round = 0; round < 3; round++) {
            byte[] ping = ascii("ping " + round + " from A");
            byte[] pong = ascii("pong " + round + " from B, a little longer");
            send(endA, ping);
            assertArrayEquals(ping, receive(endB, ping.length));
            send(endB, pong);
            assertArrayEquals(pong, receive(endA, pong.length));
        }
        // Both directions at once, more than the ring, the relay and the pty queues hold: the
        // writers wait while the readers drain.
        byte[] big = new byte[200_000];
        for (int i = 0; i < big.length; i++) {
            big[i] = (byte) (i * 7);
        }
        CompletableFuture<Void> fromA = CompletableFuture.runAsync(() -> sendUnchecked(endA, big));
        CompletableFuture<Void> fromB = CompletableFuture.runAsync(() -> sendUnchecked(endB, big));
        assertArrayEquals(big, receive(endB, big.length));
        assertArrayEquals(big, receive(endA, big.length));
        fromA.get(30, TimeUnit.SECONDS);
        fromB.get(30, TimeUnit.SECONDS);
    }

    private void sendUnchecked(int handle, byte[] data) {
        try {
            send(handle, data);
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    @Test
    void framingByteEndsAReadEarly() throws Exception {
        serial.nSetFramingByte(endB, '\n');
        byte[] line = ascii("line one\n");
        send(endA, line);
        // No time limit and a threshold far above the message: only the framing byte ends it.
        byte[] buf = new byte[1000];
        int n = assertTimeoutPreemptively(Duration.ofSeconds(30),
                () -> serial.read(endB, buf, 0, buf.length, -1, buf.length));
        assertEquals(line.length, n);
        assertArrayEquals(line, java.util.Arrays.copyOf(buf, n));
    }

    @Test
    void bytesFFArriveIntact() throws Exception {
        byte[] data = new byte[4 * 256 + 8];
        for (int i = 0; i < 4 * 256; i++) {
            data[i] = (byte) i;
        }
        byte[] tail = {(byte) 0xFF, 0x00, (byte) 0xFF, (byte) 0xFF, 0x00, 0x00, (byte) 0xFF, (byte) 0xFF};
        System.arraycopy(tail, 0, data, 4 * 256, tail.length);
        send(endA, data);
        assertArrayEquals(data, receive(endB, data.length));
        byte[] ff = new byte[3000];
        java.util.Arrays.fill(ff, (byte) 0xFF);
        send(endB, ff);
        assertArrayEquals(ff, receive(endA, ff.length));
        assertEquals(0, serial.nCheckBreak(endA));
        assertEquals(0, serial.nCheckParityErrors(endB));
    }
}
