// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.conformance;

import static com.corvid.comm.conformance.Rows.HANG_MILLIS;
import static com.corvid.comm.conformance.Rows.ascii;
import static com.corvid.comm.conformance.Rows.assertWithin;
import static com.corvid.comm.conformance.Rows.awaitAvailable;
import static com.corvid.comm.conformance.Rows.millisSince;
import static com.corvid.comm.conformance.Rows.readExactly;
import static com.corvid.comm.conformance.Rows.text;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.corvid.comm.SerialPort;
import java.util.List;

/**
 * The read with a minimum count and a timeout ({@code read(buffer, offset, length, timeout,
 * minimum)}): it takes what is there and then waits once, and that wait ends on the first
 * arrival, on the minimum or on the time. It never waits on for the rest of the count; a read
 * mode does that.
 */
final class MinimumReadRows {
    /** A wait the row lets run out. */
    private static final int DEADLINE = 400;
    /** Timer slack allowed below a time the contract promises to wait. */
    private static final int SLACK = 30;
    /** The timeout of the reads that bytes end. */
    private static final int WAIT = 3000;
    /** The gap between the first byte and the rest of a record. */
    private static final int GAP = 300;

    private MinimumReadRows() {}

    static final List<ConformanceTable.Row> ROWS = List.of(new ConformanceTable.Row(
            "read with a minimum: one wait, ended by the first arrival, never by the count alone",
            MinimumReadRows::oneWait));

    private static void oneWait(Backend.Connection c, Backend.Traits t) throws Exception {
        SerialPort port = c.port();
        byte[] buffer = new byte[16];
        long start = System.nanoTime();
        assertEquals(0, port.read(buffer, 0, 16, DEADLINE, 16), "nothing comes");
        long took = millisSince(start);
        assertTrue(took >= DEADLINE - SLACK, "ended " + took + " ms in, before its timeout");
        assertWithin(took, HANG_MILLIS, "a read with a " + DEADLINE + " ms timeout");

        c.device().send(ascii("0123456789abcdef"));
        awaitAvailable(port, 16);
        assertEquals(16, port.read(buffer, 0, 16, WAIT, 16), "the count is there: no wait");
        assertEquals("0123456789abcdef", text(buffer, 16));

        // One byte while the read waits, the other 15 after a gap: the one byte ends the wait.
        Rows.Call read = Rows.Call.start("minimum read", () -> port.read(buffer, 0, 16, WAIT, 16));
        assertTrue(read.stillRunningAfter(200), "the read waits while nothing comes");
        c.device().send(ascii("a"));
        ReadRows.sendLater(c.device(), GAP, "bcdefghijklmnop");
        assertEquals(1, read.await("a read with a minimum of 16"), "its one wait ended on the first byte");
        assertEquals("a", text(buffer, 1));
        assertEquals("bcdefghijklmnop", text(readExactly(port, 15), 15), "the rest comes to the next read");

        // One byte there before the read, the other 15 after a gap: their arrival ends the wait.
        c.device().send(ascii("A"));
        awaitAvailable(port, 1);
        ReadRows.sendLater(c.device(), GAP, "BCDEFGHIJKLMNOP");
        int n = port.read(buffer, 0, 16, WAIT, 16);
        assertTrue(n >= 2, "the wait ended on the later bytes, not with the one there: " + n);
        String got = text(buffer, n) + text(readExactly(port, 16 - n), 16 - n);
        assertEquals("ABCDEFGHIJKLMNOP", got, "every byte, in order");
    }
}
