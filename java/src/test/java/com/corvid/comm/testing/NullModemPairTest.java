// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.testing;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.corvid.comm.ModemStatus;
import com.corvid.comm.NoSuchPortException;
import com.corvid.comm.PortInUseException;
import com.corvid.comm.SerialPort;
import com.corvid.comm.SerialPortEvent;
import com.corvid.comm.SerialPortSettings;
import com.corvid.comm.SerialPortSettings.FlowControl;
import com.corvid.comm.SerialPortSettings.Parity;
import com.corvid.comm.SerialPortSettings.StopBits;
import java.io.IOException;
import java.io.InterruptedIOException;
import java.nio.charset.StandardCharsets;
import java.util.List;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;

/**
 * The pure-Java null-modem pair and the loopback port, through the ports' public API: bytes,
 * the wiring of the modem lines, breaks and errors as the marking decoder reports them, flow
 * control, names, and the paced line.
 */
class NullModemPairTest {
    private static final int WAIT = 5000;

    static byte[] ascii(String s) {
        return s.getBytes(StandardCharsets.US_ASCII);
    }

    static byte[] readExactly(SerialPort port, int length) throws IOException {
        byte[] out = new byte[length];
        int n = port.read(out, 0, length, SerialPort.ReadMode.EXACTLY, WAIT);
        assertEquals(length, n, "bytes read");
        return out;
    }

    static void write(SerialPort port, String text) throws IOException {
        byte[] data = ascii(text);
        port.write(data, 0, data.length);
    }

    /** Events of a port, in order. */
    static BlockingQueue<SerialPortEvent> events(SerialPort port) throws IOException {
        BlockingQueue<SerialPortEvent> events = new LinkedBlockingQueue<>();
        port.addListener(events::add);
        return events;
    }

    static SerialPortEvent next(BlockingQueue<SerialPortEvent> events, SerialPortEvent.Type type)
            throws InterruptedException {
        return next(events, type, e -> true);
    }

    /** The next event of {@code type} that {@code test} accepts. */
    static SerialPortEvent next(BlockingQueue<SerialPortEvent> events, SerialPortEvent.Type type,
            java.util.function.Predicate<SerialPortEvent> test) throws InterruptedException {
        long deadline = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(WAIT);
        for (;;) {
            SerialPortEvent e = events.poll(Math.max(1, deadline - System.nanoTime()), TimeUnit.NANOSECONDS);
            if (e == null) {
                throw new AssertionError("no " + type + " event");
            }
            if (e.type() == type && test.test(e)) {
                return e;
            }
        }
    }

    @Test
    void bytesGoBothWaysAndTheLoopbackEchoes() throws Exception {
        try (NullModemPair pair = NullModemPair.open(); SerialPort loop = SerialPort.open("loop://")) {
            write(pair.a(), "to b");
            assertArrayEquals(ascii("to b"), readExactly(pair.b(), 4));
            write(pair.b(), "to a");
            assertArrayEquals(ascii("to a"), readExactly(pair.a(), 4));
            write(loop, "echo");
            assertArrayEquals(ascii("echo"), readExactly(loop, 4));
            assertEquals(0, pair.a().available(), "nothing else came");
            // Every byte value, through a buffer's worth and more while the reader takes them.
            byte[] all = new byte[256 * 1024];
            for (int i = 0; i < all.length; i++) {
                all[i] = (byte) i;
            }
            Thread writer = new Thread(() -> {
                try {
                    pair.a().write(all, 0, all.length);
                } catch (IOException e) {
                    throw new AssertionError(e);
                }
            });
            writer.start();
            assertArrayEquals(all, readExactly(pair.b(), all.length), "every byte, in order");
            writer.join();
        }
    }

    /** DTR to DSR and CD, RTS to CTS: on the far end of the pair, and on the loopback itself. */
    @Test
    void theModemLinesAreWiredAcross() throws Exception {
        boolean[][] cases = {{false, false}, {true, false}, {false, true}, {true, true}};
        try (NullModemPair pair = NullModemPair.open(); LoopbackPort loop = LoopbackPort.open()) {
            SerialPort a = pair.a();
            SerialPort b = pair.b();
            assertEquals(new ModemStatus(0b101111), b.getModemStatus(), "both opened: every line but RI is up");
            BlockingQueue<SerialPortEvent> events = events(b);
            // Once an event came, the event thread is past its first look: every change is heard.
            write(a, "!");
            next(events, SerialPortEvent.Type.DATA_AVAILABLE);
            for (boolean[] c : cases) {
                boolean dtr = c[0];
                boolean rts = c[1];
                a.setDTR(dtr);
                a.setRTS(rts);
                loop.port().setDTR(dtr);
                loop.port().setRTS(rts);
                String what = "DTR " + dtr + ", RTS " + rts;
                for (ModemStatus seen : List.of(b.getModemStatus(), loop.port().getModemStatus())) {
                    assertEquals(dtr, seen.dsr(), what + ": DSR");
                    assertEquals(dtr, seen.cd(), what + ": CD");
                    assertEquals(rts, seen.cts(), what + ": CTS");
                    assertFalse(seen.ri(), what + ": RI");
                }
                assertEquals(dtr, a.getModemStatus().dtr(), what + ": a's own DTR");
                assertEquals(rts, a.getModemStatus().rts(), what + ": a's own RTS");
                ModemStatus now = b.getModemStatus();
                next(events, SerialPortEvent.Type.MODEM_LINES, e -> e.newStatus().equals(now));
            }
            pair.endB().forceLine(PortEnd.Line.RI, true);
            assertTrue(next(events, SerialPortEvent.Type.MODEM_LINES, e -> e.newStatus().ri()).newStatus().ri(),
                    "a forced ring is heard");
            pair.endB().followWiring(PortEnd.Line.RI);
            assertFalse(b.getModemStatus().ri(), "RI follows the wiring again");

            // The far end's lines drop with its close (the default), and stay with one that keeps them.
            a.setDTR(true);
            a.close();
            assertFalse(b.getModemStatus().dsr(), "DSR drops when the far end closes");
            SerialPort kept = pair.endA().reopen(SerialPortSettings.DEFAULT.withDropLinesOnClose(false));
            assertTrue(b.getModemStatus().dsr(), "the open raises DTR");
            kept.close();
            assertTrue(b.getModemStatus().dsr(), "kept at close");
            pair.endA().reopen(SerialPortSettings.DEFAULT.withDtrAtOpen(SerialPortSettings.LineAtOpen.OFF));
            assertFalse(b.getModemStatus().dsr(), "DTR off at open");
        }
    }

    /**
     * A break, a parity error and a framing error between bytes, as the marking decoder reports
     * them: counted and heard always; in plain reads dropped; in marked reads kept at their
     * place (a break as 0x00); in fast receive an erroneous byte is kept unmarked.
     */
    @Test
    void breaksAndErrorsArriveAsTheMarkingDecoderReportsThem() throws Exception {
        try (NullModemPair pair = NullModemPair.open()) {
            SerialPort a = pair.a();
            SerialPort b = pair.b();
            BlockingQueue<SerialPortEvent> events = events(b);
            // Plain reads: the break and the erroneous bytes are not in the data.
            write(a, "x");
            a.sendBreak(20);
            pair.endB().faults().parityError((byte) 'P');
            pair.endB().faults().framingError((byte) 'F');
            write(a, "y");
            assertArrayEquals(ascii("xy"), readExactly(b, 2));
            assertEquals(1, next(events, SerialPortEvent.Type.BREAK).count(), "a BREAK event");
            assertTrue(next(events, SerialPortEvent.Type.PARITY_ERROR).count() >= 1, "a PARITY_ERROR event");

            // Marked reads: each at its place.
            byte[] buffer = new byte[8];
            byte[] marks = new byte[8];
            assertEquals(0, b.readMarked(buffer, marks, 0, 8, 0), "nothing left");
            write(a, "1");
            a.sendBreak(20);
            pair.endB().faults().parityError((byte) 'P');
            write(a, "2");
            pair.endB().faults().breakReceived();
            int n = 0;
            while (n < 5) {
                n += b.readMarked(buffer, marks, n, 8 - n, WAIT);
            }
            assertArrayEquals(new byte[] {'1', 0, 'P', '2', 0}, java.util.Arrays.copyOf(buffer, 5));
            assertArrayEquals(new byte[] {0, 1, 2, 0, 1}, java.util.Arrays.copyOf(marks, 5));
            next(events, SerialPortEvent.Type.BREAK);

            // Fast receive: the erroneous byte is data as it came.
            b = pair.endB().reopen(SerialPortSettings.DEFAULT.withErrorMarks(false));
            pair.endB().faults().parityError((byte) 'Q');
            assertArrayEquals(ascii("Q"), readExactly(b, 1));
            assertEquals(1, b.takeParityErrorCount(), "counted still");
        }
    }

    /** RTS/CTS and XON/XOFF hold a port's output; a write that cannot finish ends on its timeout. */
    @Test
    void flowControlHoldsTheOutput() throws Exception {
        String[] kinds = {"rtscts", "xonxoff"};
        for (String kind : kinds) {
            try (NullModemPair pair = NullModemPair.open()) {
                SerialPort a = pair.a();
                SerialPort b = pair.b();
                boolean rtscts = kind.equals("rtscts");
                a.setSettings(a.getSettings().withFlowControl(rtscts ? FlowControl.RTSCTS : FlowControl.XONXOFF));
                if (rtscts) {
                    b.setRTS(false);
                } else {
                    b.write(new byte[] {0x13}, 0, 1);
                    assertEquals(0, a.available(), kind + ": XOFF is taken by the flow control");
                }
                a.setWriteTimeout(200);
                InterruptedIOException e = assertThrows(InterruptedIOException.class, () -> write(a, "held"), kind);
                assertEquals(0, e.bytesTransferred, kind + ": nothing went");
                assertEquals(0, b.available(), kind);
                a.setWriteTimeout(SerialPort.NO_TIMEOUT);
                if (rtscts) {
                    b.setRTS(true);
                } else {
                    b.write(new byte[] {0x11}, 0, 1);
                }
                write(a, "free");
                assertArrayEquals(ascii("free"), readExactly(b, 4), kind + ": moves again");
            }
        }
    }

    /** The ends are port names: exclusive while open, gone with the cable. */
    @Test
    void theEndsArePortNames() throws Exception {
        String name;
        try (NullModemPair pair = NullModemPair.open()) {
            name = pair.endA().name();
            assertTrue(name.startsWith("loop://"), name);
            try (SerialPort byName = SerialPort.open(name)) {
                assertThrows(PortInUseException.class, () -> SerialPort.open(name), "a second open");
                write(pair.b(), "by name");
                assertArrayEquals(ascii("by name"), readExactly(byName, 7));
            }
            // Bytes sent while no port is open on an end wait for the next one, as on a device.
            write(pair.b(), "kept");
            try (SerialPort again = SerialPort.open(name)) {
                assertArrayEquals(ascii("kept"), readExactly(again, 4));
            }
        }
        assertThrows(NoSuchPortException.class, () -> SerialPort.open(name), "the cable is closed");
        assertThrows(NoSuchPortException.class, () -> SerialPort.open("loop://nothing"), "never made");
        try (SerialPort spied = SerialPort.open("loop://")) {
            assertEquals("loop://", spied.getName());
        }
    }

    /**
     * A paced line takes its time: the speed and every bit of the character (start, data,
     * parity, stop); no faster, whatever the machine. Bytes still on their way are counted in
     * the output queue, and a drain waits for them.
     */
    @Test
    void aPacedLineDeliversAtTheLineRate() throws Exception {
        Object[][] cases = {
            // settings, bytes, the least time in ms
            {SerialPortSettings.DEFAULT.withBaudRate(19200), 200, 104},
            {SerialPortSettings.DEFAULT.withBaudRate(19200).withDataBits(7).withParity(Parity.EVEN)
                    .withStopBits(StopBits.TWO), 200, 114},
        };
        for (Object[] c : cases) {
            SerialPortSettings settings = (SerialPortSettings) c[0];
            int count = (Integer) c[1];
            int least = (Integer) c[2];
            try (NullModemPair pair = NullModemPair.open()) {
                pair.setPaced(true);
                SerialPort a = pair.endA().reopen(settings);
                SerialPort b = pair.endB().reopen(settings);
                byte[] data = new byte[count];
                long start = System.nanoTime();
                a.write(data, 0, data.length);
                assertTrue(a.getOutputQueueSize() > 0, settings + ": bytes on their way are queued");
                a.drain();
                long took = TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - start);
                assertTrue(took >= least - 1, settings + ": " + count + " bytes drained in " + took + " ms");
                assertEquals(0, a.getOutputQueueSize());
                assertArrayEquals(data, readExactly(b, count), settings.toString());
            }
        }
    }
}
