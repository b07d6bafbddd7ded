// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTimeoutPreemptively;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.corvid.comm.SerialPortSettings.FlowControl;
import com.corvid.comm.SerialPortSettings.Parity;
import com.corvid.comm.SerialPortSettings.StopBits;
import java.io.IOException;
import java.io.InterruptedIOException;
import java.time.Duration;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;

/**
 * Line control on the real 8250 driver (an emulated 16550A, base rate 115200): the rate the
 * UART divides out, the frame and parity the driver keeps, its answer to RS-485, breaks, and
 * output held back by a far end that stops reading. Figures go to standard output (the rig's
 * guest log).
 */
class LineControlRigTest {
    private static final SerialPortSettings START = SerialPortSettings.DEFAULT.withBaudRate(115200);
    /** Bounds that only catch a hang: the guest runs under emulation. */
    private static final Duration HANG = Duration.ofSeconds(60);

    private static String uart() {
        return RigHost.device("uart.plain");
    }

    @Test
    void anyRateReadsBackAsTheUartDividesItAndRatesItCannotHitAreRefused() throws Exception {
        try (SerialPort port = SerialPort.open(uart(), START)) {
            // requested rate, the rate the UART runs at (115200 over the nearest divisor), or 0
            // for a refusal (more than 3 % off, or beyond what the driver takes at all)
            int[][] cases = {
                {10400, 10472}, // K-line: divisor 11
                {56000, 57600}, // 2.9 % off: accepted, reported as what it is
                {1800, 1800}, // a rate the old table refuses
                {76800, 0}, // divisor 1.5 rounds to 2: 57600
                {31250, 0}, // MIDI: 28800, 7.8 % off
                {74880, 0}, // divisor 2 (57600)
                {250000, 0}, // above the UART's 115200
                {4000000, 0},
            };
            for (int[] c : cases) {
                SerialPortSettings asked = START.withBaudRate(c[0]);
                int expected = c[1];
                if (expected > 0) {
                    port.setSettings(asked);
                    assertEquals(asked.withBaudRate(expected), port.getSettings(), "asked " + c[0]);
                    System.out.println("rate " + c[0] + " -> the 16550 runs at " + expected);
                } else {
                    SerialPortSettings before = port.getSettings();
                    UnsupportedPortOperationException e = assertThrows(UnsupportedPortOperationException.class,
                            () -> port.setSettings(asked), "asked " + c[0]);
                    assertTrue(e.getMessage().contains("asked " + c[0]), e.getMessage());
                    assertEquals(before, port.getSettings(), "unchanged after " + c[0]);
                    System.out.println("rate " + c[0] + " refused: " + e.getMessage());
                }
            }
            port.setSettings(START);
            assertEquals(START, port.getSettings());
        }
    }

    @Test
    void theUsbAdapterTakesRatesTheUartCannotAndRefusesWhatItReadsBackAsAnother() throws Exception {
        SerialPortSettings start = START.withBaudRate(9600);
        try (SerialPort port = SerialPort.open(RigHost.device("usb"), start)) {
            for (int rate : new int[] {250000, 31250, 74880, 10400, 1843200, 3000000}) {
                port.setSettings(start.withBaudRate(rate).withParity(Parity.SPACE));
                assertEquals(start.withBaudRate(rate).withParity(Parity.SPACE), port.getSettings());
            }
            port.setSettings(start);
            // ftdi_sio reads 3500000 and 4000000 back as 9600.
            for (int rate : new int[] {3500000, 4000000}) {
                UnsupportedPortOperationException e = assertThrows(UnsupportedPortOperationException.class,
                        () -> port.setSettings(start.withBaudRate(rate).withParity(Parity.ODD)));
                System.out.println("USB adapter, rate " + rate + " refused: " + e.getMessage());
                assertEquals(start, port.getSettings(), "unchanged after " + rate);
            }
        }
    }

    @Test
    void lowLatencyRoundTripsOnTheUart() throws Exception {
        try (SerialPort port = SerialPort.open(uart(), START)) {
            boolean before = port.isLowLatency();
            for (boolean on : new boolean[] {true, false, before}) {
                port.setLowLatency(on);
                assertEquals(on, port.isLowLatency());
            }
        }
    }

    @Test
    void everyFrameMarkAndSpaceParityIncludedReadsBackFromTheDriver() throws Exception {
        try (SerialPort port = SerialPort.open(uart(), START)) {
            for (int dataBits = 5; dataBits <= 8; dataBits++) {
                for (Parity parity : Parity.values()) {
                    for (StopBits stop : new StopBits[] {StopBits.ONE, dataBits == 5 ? StopBits.ONE_POINT_FIVE
                            : StopBits.TWO}) {
                        SerialPortSettings s = START.withBaudRate(9600).withDataBits(dataBits).withParity(parity)
                                .withStopBits(stop);
                        port.setSettings(s);
                        assertEquals(s, port.getSettings(), s::toString);
                    }
                }
            }
            for (FlowControl flow : FlowControl.values()) {
                SerialPortSettings s = START.withParity(Parity.MARK).withFlowControl(flow);
                port.setSettings(s);
                assertEquals(s, port.getSettings(), s::toString);
            }
        }
    }

    @Test
    void rs485IsAnsweredByTheDriverEitherWay() throws Exception {
        try (SerialPort port = SerialPort.open(uart(), START)) {
            Rs485Settings asked = Rs485Settings.ENABLED.withDelays(1, 2);
            try {
                port.setSettings(START.withRs485(asked));
                System.out.println("8250 RS-485: supported");
                assertEquals(START.withRs485(asked), port.getSettings());
                port.setSettings(START.withRs485(Rs485Settings.DISABLED));
                assertNull(port.getSettings().rs485());
            } catch (UnsupportedPortOperationException e) {
                System.out.println("8250 RS-485: " + e.getMessage());
                assertTrue(e.getMessage().contains("not supported by the driver"), e.getMessage());
                assertEquals(START, port.getSettings(), "nothing changed");
            }
            // Bad delays are refused before the driver is asked.
            assertThrows(IllegalArgumentException.class,
                    () -> port.setSettings(START.withRs485(Rs485Settings.ENABLED.withDelays(0, 101))));
            assertEquals(START, port.getSettings());
        }
    }

    @Test
    void aBreakHoldsTheLineForItsLengthAndCloseEndsALongOne() throws Exception {
        try (SerialPort port = SerialPort.open(uart(), START)) {
            for (int millis : new int[] {20, 100, 250, 1000}) {
                long started = System.nanoTime();
                port.sendBreak(millis);
                long took = TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - started);
                System.out.println("break of " + millis + " ms held the call " + took + " ms");
                assertTrue(took >= millis, millis + " ms break returned after " + took + " ms");
                assertTrue(took < millis + HANG.toMillis(), "hung");
            }
            port.setBreak(true);
            Thread.sleep(50);
            port.setBreak(false);
            assertThrows(IllegalArgumentException.class, () -> port.sendBreak(0));
            assertThrows(IllegalArgumentException.class, () -> port.sendBreak(-1));
            long started = System.nanoTime();
            port.sendBreak();
            System.out.println("the fixed break held the call "
                    + TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - started) + " ms");
        }
        SerialPort port = SerialPort.open(uart(), START);
        CompletableFuture<Throwable> breaking = CompletableFuture.supplyAsync(() -> {
            try {
                port.sendBreak(30_000);
                return null;
            } catch (Exception e) {
                return e;
            }
        });
        Thread.sleep(200);
        long closing = System.nanoTime();
        port.close();
        Throwable ended = breaking.get(HANG.toSeconds(), TimeUnit.SECONDS);
        System.out.println("close ended a 30 s break after "
                + TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - closing) + " ms");
        assertTrue(ended instanceof IOException, String.valueOf(ended));
    }

    @Test
    void outputHeldByTheFarEndIsCountedAndCloseEndsTheDrainWaitingForIt() throws Exception {
        try (RigHost host = RigHost.connect()) {
            host.clear(RigHost.PLAIN_UART);
            host.pause(RigHost.PLAIN_UART);
            try {
                SerialPort port = SerialPort.open(uart(), START);
                int queued = assertTimeoutPreemptively(HANG, () -> fillUntilHeld(port));
                System.out.println("output held: TIOCOUTQ " + queued + " bytes");
                assertTrue(queued > 0, "nothing queued");
                assertFalse(port.drain(200), "a drain finished while the far end reads nothing");
                assertTrue(port.getOutputQueueSize() > 0);

                CompletableFuture<Throwable> draining = CompletableFuture.supplyAsync(() -> {
                    try {
                        port.drain();
                        return null;
                    } catch (Exception e) {
                        return e;
                    }
                });
                Thread.sleep(300);
                assertFalse(draining.isDone(), "the drain did not wait");
                long closing = System.nanoTime();
                CompletableFuture<Void> closed = CompletableFuture.runAsync(() -> {
                    try {
                        port.close();
                    } catch (IOException e) {
                        throw new RuntimeException(e);
                    }
                });
                Throwable ended = draining.get(HANG.toSeconds(), TimeUnit.SECONDS);
                long drainEndedMs = TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - closing);
                closed.get(HANG.toSeconds(), TimeUnit.SECONDS);
                long closeTookMs = TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - closing);
                System.out.println("close ended the held drain after " + drainEndedMs + " ms; close took "
                        + closeTookMs + " ms");
                assertTrue(ended instanceof IOException, String.valueOf(ended));
                // The tty layer would hold the last close up to 30 s for the queued output.
                assertTrue(closeTookMs < 10_000, "close waited for the output it gave up: " + closeTookMs + " ms");
            } finally {
                host.resume(RigHost.PLAIN_UART);
            }
            // What was held drains to the far end; then the port opens again and carries bytes.
            while (host.receive(RigHost.PLAIN_UART, 65536, 1000).length > 0) {
                // the backlog of the socket
            }
            try (SerialPort port = SerialPort.open(uart(), START)) {
                port.write(new byte[] {'o', 'k'}, 0, 2);
                assertTrue(port.drain(20_000));
                byte[] got = host.receive(RigHost.PLAIN_UART, 2, 10_000);
                assertEquals("ok", new String(got, java.nio.charset.StandardCharsets.US_ASCII));
            }
        }
    }

    /** Writes with a time limit until the output backs up; returns the driver's count then. */
    private static int fillUntilHeld(SerialPort port) throws Exception {
        port.setWriteTimeout(2000);
        byte[] chunk = new byte[4096];
        java.util.Arrays.fill(chunk, (byte) 'h');
        long written = 0;
        for (;;) {
            try {
                port.write(chunk, 0, chunk.length);
                written += chunk.length;
            } catch (InterruptedIOException e) {
                written += e.bytesTransferred;
                System.out.println("output backed up after " + written + " bytes");
                return port.getOutputQueueSize();
            }
        }
    }
}
