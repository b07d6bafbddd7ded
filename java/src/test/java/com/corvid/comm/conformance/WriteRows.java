// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.conformance;

import static com.corvid.comm.conformance.Rows.HANG_MILLIS;
import static com.corvid.comm.conformance.Rows.assertWithin;
import static com.corvid.comm.conformance.Rows.millisSince;
import static com.corvid.comm.conformance.Rows.thrown;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.corvid.comm.SerialPort;
import com.corvid.comm.SerialPortSettings.FlowControl;
import java.io.InterruptedIOException;
import java.util.Arrays;
import java.util.List;

/**
 * The write rows: a write timeout and an interrupt each end a write that cannot finish, both
 * when the device does not read and when flow control holds the output. The write ends with
 * {@link InterruptedIOException} whose {@code bytesTransferred} is exactly what the device then
 * receives: not a byte more goes out after the write ended.
 */
final class WriteRows {
    private static final int WRITE_TIMEOUT = 300;
    /** No write timeout: an interrupt ends the write. */
    private static final int INTERRUPT = SerialPort.NO_TIMEOUT;
    /** Enough for a write to be still under way when the output is held from the start. */
    private static final int HELD_LENGTH = 1 << 20;

    private WriteRows() {}

    static final List<ConformanceTable.Row> ROWS = List.of(
            new ConformanceTable.Row("write timeout, device not reading",
                    (c, t) -> blocked(c, false, WRITE_TIMEOUT)),
            new ConformanceTable.Row("write timeout 0, device not reading: what it takes at once",
                    (c, t) -> blocked(c, false, 0)),
            new ConformanceTable.Row("write interrupt, device not reading", (c, t) -> blocked(c, false, INTERRUPT)),
            new ConformanceTable.Row("write timeout, flow control holding output",
                    (c, t) -> blocked(c, true, WRITE_TIMEOUT)),
            new ConformanceTable.Row("write interrupt, flow control holding output",
                    (c, t) -> blocked(c, true, INTERRUPT)));

    /**
     * A write that cannot finish, ended by the write timeout {@code limit} or, with
     * {@link #INTERRUPT}, by an interrupt. {@code held}: flow control holds the output; else the
     * device just does not read.
     */
    private static void blocked(Backend.Connection c, boolean held, int limit) throws Exception {
        boolean timeout = limit != INTERRUPT;
        SerialPort port = c.port();
        Device device = c.device();
        byte[] data = held ? Rows.pattern(HELD_LENGTH) : Rows.big();
        if (held) {
            device.holdOutput(port);
        }
        port.setWriteTimeout(limit);
        long start = System.nanoTime();
        Rows.Call write = Rows.Call.start("write", () -> {
            port.write(data, 0, data.length);
            return "the whole write of " + data.length + " bytes";
        });
        Object outcome;
        if (timeout) {
            outcome = write.await("a write with a " + limit + " ms timeout");
            assertWithin(millisSince(start), HANG_MILLIS, "a write with a " + limit + " ms timeout");
        } else {
            assertTrue(write.stillRunningAfter(300), "the write is held");
            write.thread.interrupt();
            outcome = write.await("a write after an interrupt");
            assertTrue(write.interruptedAfter, "the thread keeps its interrupt status");
        }
        InterruptedIOException e = thrown(InterruptedIOException.class, outcome,
                timeout ? "the write timeout" : "an interrupt");
        int sent = e.bytesTransferred;
        assertTrue(sent >= 0 && sent < data.length, "bytesTransferred " + sent + " of " + data.length);
        assertTrue(port.isOpen(), "the port stays open");
        if (held) {
            device.releaseOutput();
        }
        byte[] got = Rows.drainDevice(device);
        assertEquals(sent, got.length, "the device receives exactly the bytes the write reported as taken");
        assertArrayEquals(Arrays.copyOf(data, sent), got, "and they are the first bytes of the write");
        port.setWriteTimeout(SerialPort.NO_TIMEOUT);
        if (held) {
            port.setSettings(port.getSettings().withFlowControl(FlowControl.NONE));
        }
        Rows.roundTrip(c);
    }
}
