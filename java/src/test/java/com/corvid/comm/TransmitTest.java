// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.corvid.comm.testing.PtyPair;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.util.Random;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

/** Write, flush, break and modem lines through the JVM, with a pty master as the peer. */
class TransmitTest {
    private final HalcyonSerial serial = new HalcyonSerial();
    private PtyPair pty;
    private int handle;

    @BeforeEach
    void open() throws Exception {
        pty = PtyPair.open();
        handle = serial.openNativePort(pty.slavePath());
        assertTrue(handle > 0, "open gave " + handle);
        serial.setNativeSerialPortParams(handle, 1, 115200, SerialConstants.DATABITS_8,
                SerialConstants.STOPBITS_1, SerialConstants.PARITY_NONE, SerialConstants.FLOWCONTROL_NONE);
    }

    @AfterEach
    void close() {
        serial.closeNativePort(handle);
        pty.close();
    }

    private static byte[] randomBytes(int size) {
        byte[] data = new byte[size];
        new Random(42).nextBytes(data);
        return data;
    }

    /** Reads `size` bytes at the peer, 4 KiB at a time with a pause: a slow reader. */
    private CompletableFuture<byte[]> slowPeer(int size) {
        return CompletableFuture.supplyAsync(() -> {
            ByteArrayOutputStream got = new ByteArrayOutputStream();
            byte[] buf = new byte[4096];
            try {
                while (got.size() < size) {
                    int n = pty.read(buf, 0, Math.min(buf.length, size - got.size()), 10000);
                    if (n <= 0) {
                        break;
                    }
                    got.write(buf, 0, n);
                    Thread.sleep(1);
                }
            } catch (IOException | InterruptedException e) {
                throw new RuntimeException(e);
            }
            return got.toByteArray();
        });
    }

    /** True when the peer receives nothing within a short look. */
    private boolean peerGetsNothing() throws IOException {
        return pty.read(new byte[16], 0, 16, 200) == 0;
    }

    @Test
    void oneMebibyteToASlowPeerIsWrittenWholeAndFlushWaitsForIt() throws Exception {
        byte[] data = randomBytes(1 << 20);
        CompletableFuture<byte[]> peer = slowPeer(data.length);
        assertEquals(data.length, serial.write(handle, data, 0, data.length));
        assertEquals(0, serial.flush(handle));
        // Nothing waits on the writer's side once flush returned: the port may go at once.
        serial.closeNativePort(handle);
        byte[] got = peer.get(60, TimeUnit.SECONDS);
        assertEquals(data.length, got.length);
        assertArrayEquals(data, got, "bytes lost or reordered");
    }

    @Test
    void onlyTheRequestedRangeIsSent() throws Exception {
        byte[] data = "0123456789abcdefghij".getBytes(StandardCharsets.US_ASCII);
        assertEquals(7, serial.write(handle, data, 3, 7));
        assertEquals("3456789", new String(pty.readExactly(7, 5000), StandardCharsets.US_ASCII));
        assertEquals(0, serial.write(handle, data, 20, 0));
        assertEquals(0, serial.write(handle, new byte[0], 0, 0));
        assertTrue(peerGetsNothing());
    }

    @Test
    void rangeOutsideTheArraySendsNothing() throws Exception {
        byte[] data = new byte[16];
        int[][] ranges = {{-1, 1}, {0, -1}, {10, 7}, {17, 0}, {Integer.MAX_VALUE, 1}, {1, Integer.MAX_VALUE},
            {Integer.MIN_VALUE, 4}};
        for (int[] r : ranges) {
            assertThrows(ArrayIndexOutOfBoundsException.class, () -> serial.write(handle, data, r[0], r[1]),
                    "offset " + r[0] + " length " + r[1]);
        }
        assertThrows(NullPointerException.class, () -> serial.write(handle, null, 0, 1));
        assertTrue(peerGetsNothing());
    }

    @Test
    void closeDuringAWriteEndsItWithAnException() throws Exception {
        byte[] data = randomBytes(1 << 20);
        // Nobody reads the peer, so the write cannot finish before the close.
        CompletableFuture<Throwable> writing = CompletableFuture.supplyAsync(() -> {
            try {
                serial.write(handle, data, 0, data.length);
                return null;
            } catch (Throwable t) {
                return t;
            }
        });
        Thread.sleep(200);
        serial.closeNativePort(handle);
        Throwable t = writing.get(30, TimeUnit.SECONDS);
        assertTrue(t instanceof IOException, String.valueOf(t));
        assertEquals("write failed or incomplete", t.getMessage());
    }

    @Test
    void failingDeviceGivesWriteFailedAndFlushMinusOne() throws Exception {
        pty.close();  // hang-up: the device refuses every request
        IOException e = assertThrows(IOException.class, () -> serial.write(handle, new byte[8], 0, 8));
        assertEquals("write failed or incomplete", e.getMessage());
        assertEquals(-1, serial.flush(handle));
        e = assertThrows(IOException.class, () -> serial.nativeSendBreak(handle));
        assertEquals("Error sending BRK (TCSBRK) in call to ioctl (JNI)", e.getMessage());
    }

    /**
     * A failed modem query (the hung-up device answers EIO): the old entry point keeps its 0, the
     * API's entry point fails saying why, so that a hang-up never reads as all lines low.
     */
    @Test
    void failedModemQueryFailsThroughTheApisEntryPoint() throws Exception {
        assertEquals(0, serial.nModemLines(handle), "a pty has no modem lines: no failure");
        pty.close();
        assertEquals(0, serial.getStatusFlags(handle));
        IOException e = assertThrows(IOException.class, () -> serial.nModemLines(handle));
        assertEquals("device hung up", e.getMessage());
        assertEquals(1, serial.nDeviceEnd(handle));
    }

    @Test
    void ptyHasNoModemLines() throws Exception {
        assertEquals(0, serial.getStatusFlags(handle));
        for (boolean on : new boolean[] {true, false}) {
            IOException dtr = assertThrows(IOException.class, () -> serial.nativeSetDTR(handle, on));
            assertEquals("Error setting DTR (TIOCMBIS) in ioctl call(JNI)", dtr.getMessage());
            IOException rts = assertThrows(IOException.class, () -> serial.nativeSetRTS(handle, on));
            assertEquals("Error setting RTS (TIOCMBIS) in ioctl call(JNI)", rts.getMessage());
        }
        // A pty takes a break without complaint; the line carries on.
        serial.nativeSendBreak(handle);
        byte[] after = {1, 2, 3};
        assertEquals(3, serial.write(handle, after, 0, 3));
        assertArrayEquals(after, pty.readExactly(3, 5000));
    }

    @Test
    void unknownHandleGivesIOException() {
        int unknown = 987654321;
        assertThrows(IOException.class, () -> serial.write(unknown, new byte[1], 0, 1));
        assertThrows(IOException.class, () -> serial.flush(unknown));
        assertThrows(IOException.class, () -> serial.nativeSendBreak(unknown));
        assertThrows(IOException.class, () -> serial.getStatusFlags(unknown));
        assertThrows(IOException.class, () -> serial.nativeSetDTR(unknown, true));
        assertFalse(unknown == handle);
    }
}
