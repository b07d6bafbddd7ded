// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.conformance;

import static com.corvid.comm.conformance.Rows.HANG_MILLIS;
import static com.corvid.comm.conformance.Rows.ascii;
import static com.corvid.comm.conformance.Rows.awaitAvailable;
import static com.corvid.comm.conformance.Rows.millisSince;
import static com.corvid.comm.conformance.Rows.thrown;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import com.corvid.comm.DeviceGoneException;
import com.corvid.comm.SerialPort;
import com.corvid.comm.SerialPortEvent;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InterruptedIOException;
import java.util.List;
import java.util.concurrent.CopyOnWriteArrayList;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.CyclicBarrier;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicLong;
import org.junit.jupiter.api.Assumptions;
import org.opentest4j.TestAbortedException;

/**
 * The rows of a port's end and its events: a hang-up with unread input, a close during a
 * blocked read, write and drain, the first data event right after {@code addListener}, and a
 * settings change while the port holds its inbound flow back.
 */
final class EndRows {
    private EndRows() {}

    static final List<ConformanceTable.Row> ROWS = List.of(
            new ConformanceTable.Row("hang-up with unread input: every byte, then -1, HANGUP", EndRows::hangUp),
            new ConformanceTable.Row("close during a blocked read", EndRows::closeDuringRead),
            new ConformanceTable.Row("close during a blocked write", EndRows::closeDuringWrite),
            new ConformanceTable.Row("close during a drain", EndRows::closeDuringDrain),
            new ConformanceTable.Row("DATA_AVAILABLE right after addListener", EndRows::firstEvent),
            new ConformanceTable.Row("setSettings with the inbound flow held lets it go again",
                    EndRows::resumeInbound));

    /** On a port that follows its device the hang-up is a gap instead ({@link #gap}). */
    private static void hangUp(Backend.Connection c, Backend.Traits t) throws Exception {
        SerialPort port = c.port();
        List<SerialPortEvent.Type> events = new CopyOnWriteArrayList<>();
        CountDownLatch hungUp = new CountDownLatch(1);
        SerialPortEvent.Type end = t.follows() ? SerialPortEvent.Type.DEVICE_GONE : SerialPortEvent.Type.HANGUP;
        port.addListener(e -> {
            events.add(e.type());
            if (e.type() == end) {
                hungUp.countDown();
            }
        });
        byte[] data = Rows.pattern(5000);
        c.device().send(data);
        awaitAvailable(port, data.length);
        c.device().hangUp();
        if (t.follows()) {
            gap(port, data, hungUp, events);
            return;
        }
        ByteArrayOutputStream got = new ByteArrayOutputStream();
        byte[] buffer = new byte[1000];
        int n;
        while ((n = port.read(buffer, 0, buffer.length, HANG_MILLIS)) > 0) {
            got.write(buffer, 0, n);
        }
        assertEquals(-1, n, "after every byte: end of stream, not a timeout");
        assertArrayEquals(data, got.toByteArray(), "every byte received before the hang-up");
        assertEquals(-1, port.read(buffer, 0, 1, HANG_MILLIS), "end of stream stays");
        assertEquals(-1, port.getInputStream().read(), "the stream too");
        assertTrue(hungUp.await(HANG_MILLIS, TimeUnit.MILLISECONDS), "a HANGUP event: " + events);
        assertFalse(port.isOpen(), "not open after a hang-up");
        assertThrows(IOException.class, () -> port.write(data, 0, 1), "a write after the hang-up");
    }

    /**
     * The hang-up of a port that follows its device: every byte received before, then reads wait
     * for the device (here for their time), the port stays open, DEVICE_GONE and no HANGUP, and a
     * write throws the gap's typed refusal.
     */
    private static void gap(SerialPort port, byte[] data, CountDownLatch gone, List<SerialPortEvent.Type> events)
            throws Exception {
        byte[] got = new byte[data.length];
        for (int done = 0, n; done < data.length; done += n) {
            n = port.read(got, done, data.length - done, HANG_MILLIS);
            assertTrue(n > 0, "read " + done + " of " + data.length + " bytes received before the hang-up, then " + n);
        }
        assertArrayEquals(data, got, "every byte received before the hang-up");
        assertEquals(0, port.read(got, 0, 1, 300), "a read in the gap waits for the device, here for its time");
        assertTrue(gone.await(HANG_MILLIS, TimeUnit.MILLISECONDS), "a DEVICE_GONE event: " + events);
        assertTrue(port.isOpen(), "open through the gap");
        assertThrows(DeviceGoneException.class, () -> port.write(data, 0, 1), "a write in the gap");
        assertFalse(events.contains(SerialPortEvent.Type.HANGUP), "no HANGUP: " + events);
    }

    /** Closes the port while {@code call} is blocked; the close and the call both end. */
    private static Object closeWhileBlocked(SerialPort port, Rows.Call call, String what) throws Exception {
        assertTrue(call.stillRunningAfter(300), what + " is blocked");
        Rows.Call close = Rows.Call.start("close", () -> {
            port.close();
            return "closed";
        });
        assertEquals("closed", close.await("close during " + what));
        return call.await(what + " after a close");
    }

    private static void closeDuringRead(Backend.Connection c, Backend.Traits t) throws Exception {
        SerialPort port = c.port();
        byte[] buffer = new byte[16];
        Rows.Call read = Rows.Call.start("read", () -> port.read(buffer, 0, 16, SerialPort.ReadMode.FIRST_BYTES, -1));
        Object outcome = closeWhileBlocked(port, read, "a read");
        IOException e = thrown(IOException.class, outcome, "a read ended by a close");
        assertFalse(e instanceof InterruptedIOException, "a close is no interrupt or timeout: " + e);
        assertThrows(IOException.class, () -> port.read(buffer, 0, 1, 0), "a read after the close");
    }

    private static void closeDuringWrite(Backend.Connection c, Backend.Traits t) throws Exception {
        SerialPort port = c.port();
        byte[] data = Rows.big();
        Rows.Call write = Rows.Call.start("write", () -> {
            port.write(data, 0, data.length);
            return "the whole write";
        });
        thrown(IOException.class, closeWhileBlocked(port, write, "a write"), "a write ended by a close");
        assertThrows(IOException.class, () -> port.write(data, 0, 1), "a write after the close");
    }

    /**
     * A drain behind a blocked write, with the output held where the device can hold it (a UART
     * then keeps bytes queued, and the drain waits for them). Where the drain does not wait at
     * all (a pseudo-terminal's output is in the device's buffer once written, so nothing is left
     * to drain) it returns before the close; where it is still waiting, the close ends it with
     * IOException.
     */
    private static void closeDuringDrain(Backend.Connection c, Backend.Traits t) throws Exception {
        SerialPort port = c.port();
        try {
            c.device().holdOutput(port);
        } catch (TestAbortedException e) {
            // no flow control here: the device just does not read
        }
        byte[] data = Rows.big();
        Rows.Call write = Rows.Call.start("write", () -> {
            port.write(data, 0, data.length);
            return "the whole write";
        });
        assertTrue(write.stillRunningAfter(300), "the write is blocked");
        Rows.Call drain = Rows.Call.start("drain", () -> {
            port.drain();
            return "drained";
        });
        boolean drainWaited = drain.stillRunningAfter(300);
        System.out.println("conformance: the drain " + (drainWaited ? "waited" : "returned at once"));
        Rows.Call close = Rows.Call.start("close", () -> {
            port.close();
            return "closed";
        });
        assertEquals("closed", close.await("close during a drain"));
        Object drained = drain.await("a drain after a close");
        if (drainWaited) {
            thrown(IOException.class, drained, "a drain ended by a close");
        }
        thrown(IOException.class, write.await("a write after a close"), "a write ended by a close");
        assertThrows(IOException.class, port::drain, "a drain after the close");
    }

    /**
     * Bytes that arrive just as the first listener is added. The event thread once missed them
     * and reported them only on its next poll, exactly 1000 ms later, in about half the runs: the
     * 900 ms wait is a guard that catches that wait, not a latency claim. Each round is a fresh
     * port, so each is a fresh race.
     */
    private static void firstEvent(Backend.Connection c, Backend.Traits t) throws Exception {
        for (int round = 0; round < t.reopen(); round++) {
            SerialPort port = round == 0 ? c.port() : c.reopen();
            CountDownLatch data = new CountDownLatch(1);
            CyclicBarrier together = new CyclicBarrier(2);
            Rows.Call send = Rows.Call.start("send", () -> {
                together.await();
                c.device().send(ascii("e"));
                return null;
            });
            together.await(HANG_MILLIS, TimeUnit.MILLISECONDS);
            long start = System.nanoTime();
            port.addListener(e -> {
                if (e.type() == SerialPortEvent.Type.DATA_AVAILABLE) {
                    data.countDown();
                }
            });
            send.await("the device's send");
            if (!data.await(900, TimeUnit.MILLISECONDS)) {
                fail("round " + round + ": no DATA_AVAILABLE within 900 ms of addListener (the bytes are there: "
                        + port.available() + "); it came after " + (data.await(HANG_MILLIS, TimeUnit.MILLISECONDS)
                        ? millisSince(start) + " ms" : "more than " + HANG_MILLIS + " ms"));
            }
            assertArrayEquals(ascii("e"), Rows.readExactly(port, 1));
        }
    }

    /**
     * The device sends more than every buffer on the way holds while the port reads nothing, so
     * the port holds the flow back (the driver's buffer fills, or an RFC 2217 client suspends
     * the server). A settings change discards what waits; the flow must then go on: the device
     * gets rid of all it wants to send while the port reads.
     */
    private static void resumeInbound(Backend.Connection c, Backend.Traits t) throws Exception {
        SerialPort port = c.port();
        int total = c.device().floodLength();
        Assumptions.assumeTrue(total > 0, "the device is too slow to fill every buffer");
        byte[] chunk = Rows.pattern(1 << 16);
        AtomicLong sent = new AtomicLong();
        Rows.Call flood = Rows.Call.start("flood", () -> {
            while (sent.get() < total) {
                c.device().send(chunk);
                sent.addAndGet(chunk.length);
            }
            return "sent";
        });
        long last = -1;
        long start = System.nanoTime();
        while (sent.get() != last) {
            last = sent.get();
            if (!flood.stillRunningAfter(500)) {
                fail("the port took all " + total + " bytes without reading one: nothing held the flow back");
            }
            if (millisSince(start) > 2 * HANG_MILLIS) {
                fail("the flow was never held back: " + sent.get() + " bytes sent");
            }
        }
        port.setSettings(port.getSettings().withBaudRate(19200));
        byte[] buffer = new byte[1 << 16];
        start = System.nanoTime();
        while (flood.stillRunningAfter(0)) {
            int n = port.read(buffer, 0, buffer.length, 200);
            if (n < 0) {
                fail("end of stream");
            }
            if (millisSince(start) > 2 * HANG_MILLIS) {
                fail("the flow stayed held after the settings change: the device has sent " + sent.get() + " of "
                        + total + " (held at " + last + ")");
            }
        }
        assertEquals("sent", flood.await("the flood"));
    }
}
