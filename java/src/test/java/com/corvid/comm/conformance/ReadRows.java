// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.conformance;

import static com.corvid.comm.conformance.Rows.HANG_MILLIS;
import static com.corvid.comm.conformance.Rows.ascii;
import static com.corvid.comm.conformance.Rows.assertWithin;
import static com.corvid.comm.conformance.Rows.awaitAvailable;
import static com.corvid.comm.conformance.Rows.millisSince;
import static com.corvid.comm.conformance.Rows.readExactly;
import static com.corvid.comm.conformance.Rows.text;
import static com.corvid.comm.conformance.Rows.thrown;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.corvid.comm.SerialPort;
import com.corvid.comm.SerialPort.ReadMode;
import java.io.InputStream;
import java.io.InterruptedIOException;
import java.util.List;

/**
 * The read rows: every read mode with its deadline and inter-byte timeout, the input stream's
 * timeout, and an interrupt of a blocked read. Lower time bounds are the contract (a read does
 * not end before its time); upper bounds are only guards against a hang, far above the times.
 */
final class ReadRows {
    private static final int NONE = SerialPort.NO_TIMEOUT;
    /** A deadline the rows wait out. */
    private static final int DEADLINE = 400;
    /** A pause that ends a read with an inter-byte timeout. */
    private static final int PAUSE = 250;
    /** Timer slack allowed below a time the contract promises to wait. */
    private static final int SLACK = 30;

    private ReadRows() {}

    static final List<ConformanceTable.Row> ROWS = List.of(
            new ConformanceTable.Row("read NON_BLOCKING never waits", ReadRows::nonBlocking),
            new ConformanceTable.Row("read FIRST_BYTES: deadline, first bytes, inter-byte burst", ReadRows::firstBytes),
            new ConformanceTable.Row("read EXACTLY: all bytes, deadline, inter-byte pause", ReadRows::exactly),
            new ConformanceTable.Row("read UNTIL_FRAMING_BYTE: frame, rest kept, deadline, pause", ReadRows::framed),
            new ConformanceTable.Row("input stream read timeout", ReadRows::streamTimeout),
            new ConformanceTable.Row("interrupt of a blocked read", ReadRows::interrupted));

    /** Sends {@code data} after {@code delayMillis}, from its own thread. */
    static void sendLater(Device device, int delayMillis, String data) {
        Rows.Call.start("send", () -> {
            Thread.sleep(delayMillis);
            device.send(ascii(data));
            return null;
        });
    }

    private static void nonBlocking(Backend.Connection c, Backend.Traits t) throws Exception {
        SerialPort port = c.port();
        byte[] buffer = new byte[16];
        long start = System.nanoTime();
        assertEquals(0, port.read(buffer, 0, 16, ReadMode.NON_BLOCKING, HANG_MILLIS), "nothing there");
        assertEquals(0, port.read(buffer, 0, 16, ReadMode.NON_BLOCKING, NONE, PAUSE), "nothing there, inter-byte");
        assertWithin(millisSince(start), HANG_MILLIS / 2, "two non-blocking reads with nothing there");
        c.device().send(ascii("abc"));
        awaitAvailable(port, 3);
        assertEquals(3, port.read(buffer, 0, 16, ReadMode.NON_BLOCKING, NONE));
        assertEquals("abc", text(buffer, 3));
    }

    private static void firstBytes(Backend.Connection c, Backend.Traits t) throws Exception {
        SerialPort port = c.port();
        byte[] buffer = new byte[16];
        long start = System.nanoTime();
        assertEquals(0, port.read(buffer, 0, 16, ReadMode.FIRST_BYTES, DEADLINE), "nothing comes");
        long took = millisSince(start);
        assertTrue(took >= DEADLINE - SLACK, "ended " + took + " ms in, before its deadline");
        assertWithin(took, HANG_MILLIS, "a read with a " + DEADLINE + " ms deadline");

        sendLater(c.device(), 100, "abc");
        start = System.nanoTime();
        int n = port.read(buffer, 0, 16, ReadMode.FIRST_BYTES, HANG_MILLIS);
        assertTrue(n >= 1, "the first bytes end the read: " + n);
        assertWithin(millisSince(start), HANG_MILLIS / 2, "a read whose bytes came after 100 ms");
        String got = text(buffer, n) + text(readExactly(port, 3 - n), 3 - n);
        assertEquals("abc", got);

        // A burst: bytes 100 ms apart belong together, the pause after them ends the read.
        sendLater(c.device(), 50, "abc");
        sendLater(c.device(), 150, "def");
        start = System.nanoTime();
        n = port.read(buffer, 0, 16, ReadMode.FIRST_BYTES, HANG_MILLIS, PAUSE + 150);
        assertEquals("abcdef", text(buffer, n), "the burst up to the pause");
        assertWithin(millisSince(start), HANG_MILLIS / 2, "a burst read ended by a pause");
    }

    private static void exactly(Backend.Connection c, Backend.Traits t) throws Exception {
        SerialPort port = c.port();
        byte[] buffer = new byte[16];
        sendLater(c.device(), 0, "abc");
        sendLater(c.device(), 150, "defgh");
        long start = System.nanoTime();
        int n = port.read(buffer, 0, 8, ReadMode.EXACTLY, HANG_MILLIS);
        assertEquals("abcdefgh", text(buffer, n), "both parts");
        assertWithin(millisSince(start), HANG_MILLIS / 2, "a read whose bytes all came in 150 ms");

        deadlineAndPause(c, ReadMode.EXACTLY, 8);
    }

    /**
     * A read of {@code length} bytes in {@code mode} that gets fewer (and no framing byte) ends
     * at its deadline with what came, and, with an inter-byte timeout, once that pause followed
     * the last byte: not before either.
     */
    private static void deadlineAndPause(Backend.Connection c, ReadMode mode, int length) throws Exception {
        SerialPort port = c.port();
        byte[] buffer = new byte[length];
        c.device().send(ascii("ab"));
        long start = System.nanoTime();
        int n = port.read(buffer, 0, length, mode, DEADLINE);
        long took = millisSince(start);
        assertEquals("ab", text(buffer, n), mode + ": what came by the deadline");
        assertTrue(took >= DEADLINE - SLACK, mode + " ended " + took + " ms in, before its deadline");

        sendLater(c.device(), 100, "pq");
        start = System.nanoTime();
        n = port.read(buffer, 0, length, mode, HANG_MILLIS, PAUSE);
        took = millisSince(start);
        assertEquals("pq", text(buffer, n), mode + ": what came before the pause");
        assertTrue(took >= 100 + PAUSE - SLACK, mode + " ended " + took + " ms in, before the pause was over");
        assertWithin(took, HANG_MILLIS / 2, mode + " ended by a pause");
    }

    private static void framed(Backend.Connection c, Backend.Traits t) throws Exception {
        SerialPort port = c.port();
        byte[] buffer = new byte[16];
        assertThrows(IllegalStateException.class, () -> port.read(buffer, 0, 16, ReadMode.UNTIL_FRAMING_BYTE, 0),
                "no framing byte set");
        port.setFramingByte('\n');
        sendLater(c.device(), 100, "ab\ncd");
        long start = System.nanoTime();
        int n = port.read(buffer, 0, 16, ReadMode.UNTIL_FRAMING_BYTE, HANG_MILLIS);
        assertEquals("ab\n", text(buffer, n), "up to the framing byte");
        assertWithin(millisSince(start), HANG_MILLIS / 2, "a framed read whose frame came after 100 ms");
        assertEquals("cd", text(readExactly(port, 2), 2),
                "the bytes after the framing byte stay for the next read");

        deadlineAndPause(c, ReadMode.UNTIL_FRAMING_BYTE, 16);
        port.clearFramingByte();
    }

    private static void streamTimeout(Backend.Connection c, Backend.Traits t) throws Exception {
        SerialPort port = c.port();
        InputStream in = port.getInputStream();
        port.setReadTimeout(DEADLINE);
        long start = System.nanoTime();
        assertThrows(InterruptedIOException.class, in::read, "nothing within the read timeout");
        long took = millisSince(start);
        assertTrue(took >= DEADLINE - SLACK, "ended " + took + " ms in, before the read timeout");
        assertWithin(took, HANG_MILLIS, "a stream read with a " + DEADLINE + " ms timeout");

        port.setReadTimeout(HANG_MILLIS);
        c.device().send(ascii("k"));
        assertEquals('k', in.read());

        port.setReadTimeout(DEADLINE);
        c.device().send(ascii("abc"));
        start = System.nanoTime();
        byte[] got = in.readNBytes(8);
        took = millisSince(start);
        assertEquals("abc", text(got, got.length), "readNBytes: what came within the timeout");
        assertTrue(took >= DEADLINE - SLACK, "readNBytes ended " + took + " ms in, before the read timeout");

        port.setReadTimeout(0);
        assertThrows(InterruptedIOException.class, in::read, "timeout 0, nothing there: no wait");
    }

    private static void interrupted(Backend.Connection c, Backend.Traits t) throws Exception {
        SerialPort port = c.port();
        byte[] buffer = new byte[16];
        for (String how : new String[] {"read", "stream"}) {
            port.setReadTimeout(NONE);
            Rows.Call read = Rows.Call.start(how, () -> how.equals("read")
                    ? port.read(buffer, 0, 16, ReadMode.FIRST_BYTES, NONE)
                    : port.getInputStream().read());
            assertTrue(read.stillRunningAfter(200), how + ": the read waits for bytes");
            read.thread.interrupt();
            InterruptedIOException e = thrown(InterruptedIOException.class, read.await(how + " after an interrupt"),
                    how + " interrupted");
            assertEquals(0, e.bytesTransferred, how + ": nothing was read");
            assertTrue(read.interruptedAfter, how + ": the thread keeps its interrupt status");
            assertTrue(port.isOpen(), how + ": an interrupt does not close the port");
        }
        Rows.roundTrip(c);
    }
}
