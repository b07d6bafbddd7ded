// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.testing;

import static com.corvid.comm.testing.NullModemPairTest.ascii;
import static com.corvid.comm.testing.NullModemPairTest.events;
import static com.corvid.comm.testing.NullModemPairTest.next;
import static com.corvid.comm.testing.NullModemPairTest.readExactly;
import static com.corvid.comm.testing.NullModemPairTest.write;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.corvid.comm.NoSuchPortException;
import com.corvid.comm.SerialPort;
import com.corvid.comm.SerialPortEvent;
import java.io.IOException;
import java.io.InterruptedIOException;
import java.time.Duration;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;

/** Every fault of the test kit's ports, as a port's user meets it through the port's public API. */
class PortFaultsTest {
    /** How the device ends, and what the port then says. */
    private enum End {
        UNPLUG("device removed"),
        HANG_UP("device hung up"),
        FAIL("device failed");

        final String message;

        End(String message) {
            this.message = message;
        }

        void apply(PortFaults faults) {
            switch (this) {
                case UNPLUG:
                    faults.unplug();
                    break;
                case HANG_UP:
                    faults.hangUp();
                    break;
                default:
                    faults.failDevice();
                    break;
            }
        }
    }

    /**
     * The device's end with unread input, each way: the unread bytes stay readable, then end of
     * stream; a write fails naming why; listeners hear HANGUP; the far end sees the lines drop.
     * An unplugged end opens nothing until it is plugged back; the others open again at once.
     */
    @Test
    void theDeviceEndsWithUnreadInputKept() throws Exception {
        for (End end : End.values()) {
            try (NullModemPair pair = NullModemPair.open()) {
                SerialPort a = pair.a();
                SerialPort b = pair.b();
                BlockingQueue<SerialPortEvent> events = events(a);
                write(b, "unread");
                NullModemPairTest.next(events, SerialPortEvent.Type.DATA_AVAILABLE);
                end.apply(pair.endA().faults());
                assertArrayEquals(ascii("unread"), readExactly(a, 6), end + ": the bytes received before");
                assertEquals(-1, a.read(new byte[1], 0, 1, 5000), end + ": then end of stream");
                assertEquals(-1, a.getInputStream().read(), end + ": the stream too");
                next(events, SerialPortEvent.Type.HANGUP);
                assertFalse(a.isOpen(), end.toString());
                IOException refused = assertThrows(IOException.class, () -> write(a, "x"), end + ": a write");
                assertTrue(refused.getMessage().contains(end.message), end + ": " + refused.getMessage());
                assertFalse(b.getModemStatus().dsr(), end + ": the far end sees DSR drop");
                String name = pair.endA().name();
                if (end == End.UNPLUG) {
                    assertThrows(NoSuchPortException.class, () -> SerialPort.open(name), "unplugged");
                    pair.endA().faults().plugBack();
                }
                try (SerialPort again = SerialPort.open(name)) {
                    write(b, "again");
                    assertArrayEquals(ascii("again"), readExactly(again, 5), end + ": a fresh open works");
                    assertTrue(b.getModemStatus().dsr(), end + ": DSR up again");
                }
            }
        }
    }

    /** One failed read or write, also of a call already waiting: that call throws it, the next works. */
    @Test
    void anIoErrorOnTheNextReadOrWrite() throws Exception {
        try (NullModemPair pair = NullModemPair.open()) {
            SerialPort a = pair.a();
            SerialPort b = pair.b();
            PortFaults faults = pair.endA().faults();
            IOException eio = new IOException("Input/output error");
            faults.failNextRead(eio);
            assertSame(eio, assertThrows(IOException.class, () -> a.read(new byte[4], 0, 4, 1000)), "read");
            write(b, "ok");
            assertArrayEquals(ascii("ok"), readExactly(a, 2), "the next read works");

            CompletableFuture<Object> waiting = CompletableFuture.supplyAsync(() -> {
                try {
                    return a.read(new byte[4], 0, 4, 10_000);
                } catch (IOException e) {
                    return e;
                }
            });
            assertThrows(java.util.concurrent.TimeoutException.class, () -> waiting.get(200, TimeUnit.MILLISECONDS),
                    "the read waits");
            faults.failNextRead(eio);
            assertSame(eio, waiting.get(5, TimeUnit.SECONDS), "a waiting read ends with it");

            faults.failNextWrite(eio);
            assertSame(eio, assertThrows(IOException.class, () -> write(a, "lost")), "write");
            assertEquals(0, b.available(), "nothing of the failed write went");
            write(a, "sent");
            assertArrayEquals(ascii("sent"), readExactly(b, 4), "the next write works");
            assertTrue(a.isOpen(), "the port stays open");
        }
    }

    /**
     * A stall until released, each way that it can stop: writes take nothing (their timeout
     * runs out), bytes that arrive are held; a release lets both go, in order. A timed stall ends
     * by itself.
     */
    @Test
    void aStallStopsTheBytesUntilReleased() throws Exception {
        String[] kinds = {"both", "output", "input"};
        for (String kind : kinds) {
            try (NullModemPair pair = NullModemPair.open()) {
                SerialPort a = pair.a();
                SerialPort b = pair.b();
                PortFaults faults = pair.endA().faults();
                switch (kind) {
                    case "both":
                        faults.stall(null);
                        break;
                    case "output":
                        faults.stallOutput(null);
                        break;
                    default:
                        faults.stallInput(null);
                        break;
                }
                boolean output = !kind.equals("input");
                boolean input = !kind.equals("output");
                a.setWriteTimeout(200);
                if (output) {
                    InterruptedIOException e = assertThrows(InterruptedIOException.class, () -> write(a, "out"), kind);
                    assertEquals(0, e.bytesTransferred, kind + ": nothing went");
                } else {
                    write(a, "out");
                }
                write(b, "in");
                byte[] got = new byte[4];
                int n = a.read(got, 0, 4, 200);
                if (input) {
                    assertEquals(0, n, kind + ": arriving bytes are held while the input stalls");
                } else {
                    assertEquals("in", new String(got, 0, n, java.nio.charset.StandardCharsets.US_ASCII), kind);
                }
                faults.release();
                if (output) {
                    write(a, "out");
                }
                assertArrayEquals(ascii("out"), readExactly(b, 3), kind + ": output after the release");
                if (input) {
                    assertArrayEquals(ascii("in"), readExactly(a, 2), kind + ": the held input, in order");
                }
            }
        }
        try (NullModemPair pair = NullModemPair.open()) {
            pair.endA().faults().stall(Duration.ofMillis(100));
            write(pair.a(), "later");
            assertArrayEquals(ascii("later"), readExactly(pair.b(), 5), "a timed stall ends by itself");
        }
    }

    /**
     * Short writes: the device takes a piece at a time. A write that may not wait reports the
     * first piece as what it sent; one that may wait sends every piece, in order.
     */
    @Test
    void shortWritesSendPieces() throws Exception {
        int[] sizes = {1, 3, 7};
        for (int size : sizes) {
            try (NullModemPair pair = NullModemPair.open()) {
                SerialPort a = pair.a();
                pair.endA().faults().shortWrites(size);
                a.setWriteTimeout(0);
                InterruptedIOException e = assertThrows(InterruptedIOException.class, () -> write(a, "0123456789"));
                assertEquals(size, e.bytesTransferred, "piece of " + size);
                assertArrayEquals(ascii("0123456789".substring(0, size)), readExactly(pair.b(), size));
                a.setWriteTimeout(SerialPort.NO_TIMEOUT);
                write(a, "abcdefghijklmnopqrstuvwxyz");
                assertArrayEquals(ascii("abcdefghijklmnopqrstuvwxyz"), readExactly(pair.b(), 26), "pieces of " + size);
            }
        }
    }
}
