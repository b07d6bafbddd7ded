// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;

import com.corvid.comm.backend.PortBackend;
import com.corvid.comm.frame.FrameReader;
import com.corvid.comm.frame.MarkedSource;
import com.corvid.comm.frame.NineBitReader;
import com.corvid.comm.remote.RemotePortBackend;
import com.corvid.comm.testing.PtyPair;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.net.ServerSocket;
import java.net.Socket;
import java.util.Arrays;
import org.junit.jupiter.api.Test;

/**
 * The receive with error positions through the native backend, on a pty pair. A pseudo-terminal
 * makes no breaks or parity errors (its master's 0xFF reaches the port escaped, as data), so the
 * marks themselves are covered by the decoder's tests; here: every byte value comes through in
 * order and unmarked, the receive's minimum, timeout and result, the driver's overrun count
 * (none on a pty), the port's own reads on the same stream after positions were turned on, and
 * the refusal of a backend that keeps no positions.
 */
class MarkedReceiveTest {
    private static final int NONE = -1;

    private record Opened(PtyPair pty, NativePortBackend backend, SerialPort port) implements AutoCloseable {
        @Override
        public void close() throws IOException {
            port.close();
            pty.close();
        }
    }

    private static Opened open() throws IOException {
        PtyPair pty = PtyPair.open();
        NativePortBackend backend = NativePortBackend.open(pty.slavePath());
        return new Opened(pty, backend, SerialPort.open(pty.slavePath(), backend, SerialPortSettings.DEFAULT));
    }

    @Test
    void everyByteValueComesUnmarkedInOrderAndThePortsReadsShareTheStream() throws Exception {
        try (Opened o = open()) {
            byte[] all = new byte[512];
            for (int i = 0; i < all.length; i++) {
                all[i] = (byte) i;
            }
            byte[] buffer = new byte[all.length];
            int[] marks = new int[all.length];
            long[] counts = new long[2];
            // Nothing there: the receive waits its time and takes nothing.
            long r = o.backend.receiveMarked(buffer, 0, buffer.length, 1, 100, marks, counts);
            assertEquals(0, PortBackend.count(r));
            assertEquals(PortBackend.TIMED_OUT, PortBackend.why(r));
            assertEquals(-1, counts[1], "a pty keeps no overrun counter");

            o.pty.write(all);
            ByteArrayOutputStream got = new ByteArrayOutputStream();
            long marksSeen = 0;
            // Half through the marked receive, the rest through the port's own read.
            while (got.size() < all.length / 2) {
                r = o.backend.receiveMarked(buffer, 0, all.length / 2 - got.size(), 1, 5000, marks, counts);
                assertEquals(PortBackend.ENOUGH, PortBackend.why(r));
                got.write(buffer, 0, PortBackend.count(r));
                marksSeen += counts[0];
            }
            while (got.size() < all.length) {
                int n = o.port.read(buffer, 0, all.length - got.size(), 5000);
                got.write(buffer, 0, n);
            }
            assertArrayEquals(all, got.toByteArray());
            assertEquals(0, marksSeen);
            assertEquals(0, o.port.available());
        }
    }

    /** The received bytes with their marks, one per byte, from the backend's marked receive. */
    static MarkedSource marked(PortBackend backend) {
        return (buffer, marks, offset, length, timeoutMillis) -> {
            int[] found = new int[length];
            long[] counts = new long[2];
            long r = backend.receiveMarked(buffer, offset, length, 1, timeoutMillis, found, counts);
            int n = PortBackend.count(r);
            if (n == 0 && PortBackend.why(r) == PortBackend.ENDED) {
                return -1;
            }
            Arrays.fill(marks, offset, offset + n, MarkedSource.NONE);
            for (int i = 0; i < counts[0]; i++) {
                marks[offset + (found[i] >>> 8)] = (byte) found[i];
            }
            return n;
        };
    }

    @Test
    void theMarkedReadersReadThroughTheNativeReceive() throws Exception {
        try (Opened o = open()) {
            // No parity on a pty: every character has the unmarked ninth bit.
            NineBitReader bus = new NineBitReader(marked(o.backend), SerialPortSettings.Parity.SPACE);
            o.pty.write(new byte[] {0x30, (byte) 0xFF, 0x00});
            int[] values = new int[3];
            int n = 0;
            while (n < 3) {
                n += bus.read(values, n, 3 - n, 5000);
            }
            assertArrayEquals(new int[] {0x30, 0xFF, 0x00}, values);
            // No break on a pty: the bytes belong to no frame and are skipped.
            FrameReader frames = FrameReader.breakFramed(marked(o.backend), 513, o.port.getName());
            o.pty.write(new byte[] {0, 1, 2});
            assertEquals(null, frames.read(300));
            o.pty.close();
            assertThrows(java.io.EOFException.class, () -> frames.read(5000));
        }
    }

    @Test
    void thePortsMarkedReadWaitsLikeItsTimedReadAndFeedsTheFrameReaders() throws Exception {
        try (Opened o = open()) {
            byte[] buffer = new byte[8];
            byte[] marks = {9, 9, 9, 9, 9, 9, 9, 9};
            assertEquals(0, o.port.readMarked(buffer, marks, 0, 8, 0), "nothing there, no wait");
            assertEquals(0, o.port.readMarked(buffer, marks, 0, 8, 100), "nothing within the time");
            o.pty.write(new byte[] {7, (byte) 0xFF, 0});
            int n = 0;
            while (n < 3) {
                n += o.port.readMarked(buffer, marks, 1 + n, 3 - n, 5000);
            }
            assertArrayEquals(new byte[] {0, 7, (byte) 0xFF, 0, 0, 0, 0, 0}, buffer);
            assertArrayEquals(new byte[] {9, 0, 0, 0, 9, 9, 9, 9}, marks, "a mark for each byte read, no other");

            Thread.currentThread().interrupt();
            assertThrows(java.io.InterruptedIOException.class, () -> o.port.readMarked(buffer, marks, 0, 8, 5000));
            assertEquals(true, Thread.interrupted(), "the interrupt status stays");

            NineBitReader bus = new NineBitReader(o.port::readMarked, SerialPortSettings.Parity.MARK);
            o.pty.write(new byte[] {0x41});
            int[] value = new int[1];
            assertEquals(1, bus.read(value, 0, 1, 5000));
            assertEquals(0x41, value[0] & 0xFF);

            o.pty.close();
            assertEquals(-1, o.port.readMarked(buffer, marks, 0, 8, 5000), "end of stream after the hang-up");
        }
    }

    @Test
    void aTakeIsNoLongerThanTheMarksArray() throws Exception {
        try (Opened o = open()) {
            o.pty.write(new byte[] {1, 2, 3, 4, 5, 6});
            byte[] buffer = new byte[6];
            long[] counts = new long[2];
            long r = o.backend.receiveMarked(buffer, 0, 6, 4, 5000, new int[4], counts);
            assertEquals(4, PortBackend.count(r));
            assertArrayEquals(new byte[] {1, 2, 3, 4, 0, 0}, buffer);
            assertThrows(IllegalArgumentException.class,
                    () -> o.backend.receiveMarked(buffer, 0, 6, 1, 0, new int[6], new long[1]));
        }
    }

    @Test
    void aBackendWithoutPositionsRefuses() throws Exception {
        try (ServerSocket server = new ServerSocket(0)) {
            RemotePortBackend remote = RemotePortBackend.open("socket://127.0.0.1:" + server.getLocalPort());
            try (Socket peer = server.accept()) {
                assertEquals(true, peer.isConnected());
                byte[] buffer = new byte[8];
                UnsupportedPortOperationException e = assertThrows(UnsupportedPortOperationException.class,
                        () -> remote.receiveMarked(buffer, 0, 8, 1, NONE, new int[8], new long[2]));
                assertEquals("error positions are not kept by this port", e.getMessage());
            } finally {
                remote.close();
            }
        }
    }
}
