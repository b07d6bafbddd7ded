// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.conformance;

import static com.corvid.comm.conformance.Rows.ascii;
import static com.corvid.comm.conformance.Rows.awaitAvailable;
import static com.corvid.comm.conformance.Rows.millisSince;
import static com.corvid.comm.conformance.Rows.readExactly;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.corvid.comm.ModemStatus;
import com.corvid.comm.Rs485Settings;
import com.corvid.comm.SerialPort;
import com.corvid.comm.SerialPortSettings;
import com.corvid.comm.SerialPortSettings.Parity;
import com.corvid.comm.SerialPortSettings.StopBits;
import com.corvid.comm.UnsupportedPortOperationException;
import java.io.IOException;
import java.util.ArrayList;
import java.util.List;

/**
 * The line rows: settings as a transaction, features the backend lacks, DTR and the modem
 * status after a refusal, purge, breaks, and a frame the device cannot hold. Where a backend
 * cannot do something the row asserts the typed refusal, and that nothing changed.
 */
final class LineRows {
    private LineRows() {}

    static final List<ConformanceTable.Row> ROWS = List.of(
            new ConformanceTable.Row("settings refused part-way change nothing", LineRows::refusedPartWay),
            new ConformanceTable.Row("RS-485 and low latency: typed refusal or support", LineRows::unsupported),
            new ConformanceTable.Row("modem status after a refused DTR", LineRows::modemAfterRefusal),
            new ConformanceTable.Row("purge drops what waits", LineRows::purge),
            new ConformanceTable.Row("breaks: timed, on and off", LineRows::breaks),
            new ConformanceTable.Row("frames the device holds otherwise (7E1, 8N1.5)", LineRows::frame));

    private static void refusedPartWay(Backend.Connection c, Backend.Traits t) throws Exception {
        SerialPort port = c.port();
        SerialPortSettings before = port.getSettings();
        int speed = c.device().speed();
        // The speed comes first in every backend's order of applying, the refused field after it.
        List<SerialPortSettings> asks = new ArrayList<>(List.of(before.withBaudRate(115200).withDataBits(9)));
        if (t.rs485() == Backend.Rs485.REFUSED) {
            asks.add(before.withBaudRate(115200).withRs485(Rs485Settings.ENABLED));
        }
        for (SerialPortSettings ask : asks) {
            UnsupportedPortOperationException e = assertThrows(UnsupportedPortOperationException.class,
                    () -> port.setSettings(ask), ask.toString());
            assertFalse(e.getMessage() == null || e.getMessage().isEmpty(), "the refusal says why");
            assertEquals(before, port.getSettings(), "the settings after refusing " + ask);
            if (speed > 0) {
                assertEquals(speed, c.device().speed(), "the device's own speed after refusing " + ask);
            }
        }
        Rows.roundTrip(c);
    }

    private static void unsupported(Backend.Connection c, Backend.Traits t) throws Exception {
        SerialPort port = c.port();
        SerialPortSettings before = port.getSettings();
        SerialPortSettings rs485 = before.withRs485(Rs485Settings.ENABLED);
        if (t.rs485() == Backend.Rs485.REFUSED) {
            assertThrows(UnsupportedPortOperationException.class, () -> port.setSettings(rs485), "RS-485");
            assertEquals(before, port.getSettings(), "the settings after refusing RS-485");
        } else {
            try {
                port.setSettings(rs485);
                assertEquals(rs485, port.getSettings(), "RS-485 taken: read back");
                port.setSettings(before);
                assertEquals(before, port.getSettings(), "RS-485 off again");
            } catch (UnsupportedPortOperationException e) {
                assertEquals(before, port.getSettings(), "the settings after refusing RS-485");
            }
        }
        if (t.lowLatency()) {
            port.setLowLatency(true);
            assertTrue(port.isLowLatency());
            port.setLowLatency(false);
            assertFalse(port.isLowLatency());
        } else {
            assertThrows(UnsupportedPortOperationException.class, () -> port.setLowLatency(true), "low latency on");
            assertThrows(UnsupportedPortOperationException.class, port::isLowLatency, "low latency query");
        }
        Rows.roundTrip(c);
    }

    /**
     * DTR off, on, off: a request that succeeds shows in the status at once; a refused one
     * (IOException) leaves the status as it was. A device without lines (a pseudo-terminal, also
     * behind a server that answers for it) reads all off throughout, never a DTR+ or RTS+ that
     * nothing confirmed.
     */
    private static void modemAfterRefusal(Backend.Connection c, Backend.Traits t) throws Exception {
        SerialPort port = c.port();
        StringBuilder seen = new StringBuilder();
        for (boolean on : new boolean[] {false, true, false}) {
            ModemStatus before = port.getModemStatus();
            IOException refused = null;
            try {
                port.setDTR(on);
            } catch (IOException e) {
                refused = e;
            }
            ModemStatus after = port.getModemStatus();
            seen.append("DTR ").append(on ? "on" : "off").append(": ").append(refused == null ? "taken" : "refused")
                    .append(", ").append(before).append(" -> ").append(after).append("; ");
            switch (t.modemLines()) {
                case REAL:
                    assertEquals(null, refused, seen.toString());
                    assertEquals(on, after.dtr(), seen.toString());
                    break;
                case NONE:
                    if (on) {
                        assertTrue(refused != null, "raising DTR on a device without lines is refused: " + seen);
                    }
                    assertEquals(new ModemStatus(0), before, "a device without lines reads all off: " + seen);
                    assertEquals(new ModemStatus(0), after, "a device without lines reads all off: " + seen);
                    break;
                case KEPT:
                    assertEquals(null, refused, seen.toString());
                    assertEquals(on, after.dtr(), "DTR as the server keeps it: " + seen);
                    assertFalse(after.cts() || after.dsr() || after.cd() || after.ri(),
                            "a device without lines reads its lines off: " + seen);
                    break;
                case UNANSWERED:
                    assertTrue(refused != null, "an unanswered request is refused: " + seen);
                    assertEquals(before, after, "a refusal changes nothing: " + seen);
                    break;
                case IGNORED:
                    assertEquals(null, refused, seen.toString());
                    assertEquals(new ModemStatus(0), after, "a raw connection reads all lines off: " + seen);
                    break;
            }
            if (refused != null && t.modemLines() != Backend.ModemLines.UNANSWERED) {
                assertEquals(before.dtr(), after.dtr(), "a refused request leaves DTR as it was: " + seen);
            }
        }
        System.out.println("conformance: " + seen);
        Rows.roundTrip(c);
    }

    /**
     * Input, output and both. A raw TCP port cannot discard what the far end holds, so it
     * refuses, and a refusal discards nothing, not even what the port itself holds.
     */
    private static void purge(Backend.Connection c, Backend.Traits t) throws Exception {
        SerialPort port = c.port();
        c.device().send(Rows.pattern(100));
        awaitAvailable(port, 100);
        if (t.transport() == Backend.Transport.RAW) {
            for (boolean[] which : new boolean[][] {{true, false}, {false, true}, {true, true}}) {
                assertThrows(UnsupportedPortOperationException.class, () -> port.purge(which[0], which[1]),
                        "purge " + which[0] + "/" + which[1]);
                assertEquals(100, port.available(), "a refused purge discards nothing");
            }
            assertArrayEquals(Rows.pattern(100), readExactly(port, 100));
            Rows.roundTrip(c);
            return;
        }
        port.purge(true, false);
        assertEquals(0, port.available(), "nothing waits after purging the input");
        byte[] buffer = new byte[200];
        assertEquals(0, port.read(buffer, 0, buffer.length, SerialPort.ReadMode.NON_BLOCKING, 0),
                "a read after the purge finds nothing");
        c.device().send(ascii("new"));
        assertArrayEquals(ascii("new"), readExactly(port, 3), "bytes sent after the purge are read, no old ones");
        port.purge(false, true);
        port.purge(true, true);
        Rows.roundTrip(c);
    }

    private static void breaks(Backend.Connection c, Backend.Traits t) throws Exception {
        SerialPort port = c.port();
        switch (t.breaks()) {
            case REFUSED:
                assertThrows(UnsupportedPortOperationException.class, () -> port.sendBreak(100), "timed break");
                assertThrows(UnsupportedPortOperationException.class, port::sendBreak, "break");
                assertThrows(UnsupportedPortOperationException.class, () -> port.setBreak(true), "break on");
                break;
            case IGNORED:
                assertThrows(UnsupportedPortOperationException.class, () -> port.sendBreak(100), "timed break");
                port.sendBreak();
                assertThrows(UnsupportedPortOperationException.class, () -> port.setBreak(true), "break on");
                break;
            case SENT: {
                long start = System.nanoTime();
                port.sendBreak(100);
                long took = millisSince(start);
                assertTrue(took >= 90, "sendBreak(100) returns when the break is over, not after " + took + " ms");
                port.sendBreak();
                port.setBreak(true);
                port.setBreak(false);
                break;
            }
        }
        assertThrows(IllegalArgumentException.class, () -> port.sendBreak(0), "a break of 0 ms");
        assertTrue(port.isOpen());
        Rows.roundTrip(c);
    }

    /**
     * Frames a device holds otherwise than asked. A pseudo-terminal holds the speed and not the
     * frame: 57600 7E1 is taken and reads back 57600 8N1. A stop size of 1.5 exists for 5 data
     * bits only: with 8 a device (a terminal or a UART alike) holds 2, and 8N1.5 reads back 8N2.
     * A raw TCP port has no device to hold anything and reads back what was asked. A server that
     * applies without reading back (ser2net) is taken at its word or refuses with nothing
     * changed; the row prints which it did.
     */
    private static void frame(Backend.Connection c, Backend.Traits t) throws Exception {
        SerialPort port = c.port();
        SerialPortSettings before = port.getSettings();
        SerialPortSettings fast = before.withBaudRate(57600);
        SerialPortSettings[][] cases = {
            // asked, held by a pseudo-terminal, held by a UART
            {fast.withDataBits(7).withParity(Parity.EVEN), fast, fast.withDataBits(7).withParity(Parity.EVEN)},
            {fast.withStopBits(StopBits.ONE_POINT_FIVE), fast.withStopBits(StopBits.TWO),
                fast.withStopBits(StopBits.TWO)},
        };
        for (SerialPortSettings[] one : cases) {
            SerialPortSettings ask = one[0];
            switch (t.frames()) {
                case AS_ASKED:
                    port.setSettings(ask);
                    assertEquals(t.transport() == Backend.Transport.RAW ? ask : one[2], port.getSettings(),
                            ask + ": what the device holds");
                    break;
                case PTY_8N1:
                    port.setSettings(ask);
                    assertEquals(one[1], port.getSettings(), ask + ": what the device holds");
                    break;
                case SERVER_ANSWER:
                    try {
                        port.setSettings(ask);
                        System.out.println("conformance: " + ask + " taken, read back " + port.getSettings());
                        assertEquals(57600, port.getSettings().baudRate(), ask + " taken: the speed");
                    } catch (UnsupportedPortOperationException e) {
                        System.out.println("conformance: " + ask + " refused: " + e.getMessage());
                        assertEquals(before, port.getSettings(), ask + " refused: nothing changed");
                    }
                    break;
            }
            int speed = c.device().speed();
            if (speed > 0 && t.transport() != Backend.Transport.RAW) {
                assertEquals(port.getSettings().baudRate(), speed, ask + ": the device's own speed");
            }
            if (!port.getSettings().equals(before)) {
                port.setSettings(before);
            }
        }
        // A server in front of a pseudo-terminal logs what the terminal holds, not what was asked.
        for (String line : c.device().log().split("\n")) {
            if (t.frames() == Backend.Frames.PTY_8N1 && line.contains("line set to")) {
                assertTrue(line.matches(".*line set to \\d+ 8N[12]( .*)?"),
                        "the server logs what it applied: " + line);
            }
        }
        Rows.roundTrip(c);
    }
}
