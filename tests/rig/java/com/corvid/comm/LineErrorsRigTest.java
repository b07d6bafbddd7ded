// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;

import com.corvid.comm.SerialPortSettings.Parity;
import com.corvid.comm.frame.MarkedSource;
import com.corvid.comm.frame.NineBitReader;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Assumptions;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

/**
 * Breaks, parity errors and framing errors at their place in the stream, from the 8250 driver:
 * the telnet backend sends the breaks, and the rig's injector module (tests/rig/inject) turns
 * chosen received bytes into parity or framing errors in the driver's receive path, as a UART
 * reporting them would (the emulated UART makes none). The marked read gives each back at its
 * offset with its kind, the bytes around them (0xFF and 0x00 among them) as sent, and the port's
 * count and the driver's counters agree with what was injected.
 */
class LineErrorsRigTest {
    private static final Path PLAN = Path.of("/sys/module/halcyon_inject/parameters/plan");
    private static final Path LINE = Path.of("/sys/module/halcyon_inject/parameters/line");

    @BeforeEach
    void needsTheInjector() throws IOException {
        RigHost.device("uart.telnet");
        Assumptions.assumeTrue(Files.exists(PLAN),
                () -> "line error injector not loaded: " + System.getProperty("rig.inject.missing", "unknown"));
        Files.writeString(LINE, "1"); // ttyS1, the telnet UART
    }

    @AfterEach
    void disarm() throws IOException {
        if (Files.exists(PLAN)) Files.writeString(PLAN, "");
    }

    /** Arms the injector: entries "pHH" (parity) or "fHH" (framing), each the next byte HH. */
    private static void arm(String plan) throws IOException {
        Files.writeString(PLAN, plan);
        assertEquals(plan, Files.readString(PLAN).strip(), "the injector holds the plan");
    }

    private static String planLeft() throws IOException {
        return Files.readString(PLAN, StandardCharsets.US_ASCII).strip();
    }

    @Test
    void breaksParityAndFramingErrorsComeBackAtTheirOffsets() throws Exception {
        try (RigHost host = RigHost.connect();
                SerialPort port = SerialPort.open(RigHost.device("uart.telnet"))) {
            host.clear(RigHost.TELNET_UART);
            assertEquals(0, port.readMarked(new byte[1], new byte[1], 0, 1, 0), "nothing there yet; positions on from now");
            port.takeBreakCount();
            port.takeParityErrorCount();
            DriverCounters before = port.getDriverCounters();
            // The first 0xFF passes as sent (the plan's first entry is 'P'); the second becomes a
            // parity error, which the line marks as 0xFF 0x00 0xFF, next to a 0xFF sent as data.
            arm("p50,f46,pff");
            byte[] ff = {(byte) 0xFF};
            MarkedReadRigTest.sendWithBreaks(host,
                    new byte[] {'a', (byte) 0xFF, 0x00, 'P', 'b'},
                    new byte[] {'c', 'F', 0x00, (byte) 0xFF, (byte) 0xFF, 'd'});
            ByteArrayOutputStream marks = new ByteArrayOutputStream();
            byte[] got = MarkedReadRigTest.readMarked(port, 12, marks);
            assertArrayEquals(new byte[] {'a', ff[0], 0, 'P', 'b', 0, 'c', 'F', 0, ff[0], ff[0], 'd'}, got);
            byte e = MarkedSource.ERROR;
            byte b = MarkedSource.BREAK;
            assertArrayEquals(new byte[] {0, 0, 0, e, 0, b, 0, e, 0, e, 0, 0}, marks.toByteArray(),
                    "parity error at 3, break at 5, framing error at 7, parity error at 9; every other byte unmarked");
            assertEquals("", planLeft(), "every injected error was used");
            assertEquals(1, port.takeBreakCount());
            assertEquals(3, port.takeParityErrorCount(), "parity and framing errors together");
            DriverCounters after = port.getDriverCounters();
            assertEquals(Arrays.toString(new long[] {1, 2, 1, 0, 0}),
                    Arrays.toString(new long[] {after.breaks() - before.breaks(),
                        after.parityErrors() - before.parityErrors(),
                        after.framingErrors() - before.framingErrors(),
                        after.overruns() - before.overruns(),
                        after.bufferOverruns() - before.bufferOverruns()}),
                    "the driver's breaks, parity, framing, overruns, buffer overruns");
        }
    }

    @Test
    void nineBitAddressesAreTheParityErrorsOnASpaceParityLine() throws Exception {
        int n = NineBitReader.NINTH_BIT;
        try (RigHost host = RigHost.connect();
                SerialPort port = SerialPort.open(RigHost.device("uart.telnet"),
                        SerialPortSettings.DEFAULT.withParity(Parity.SPACE))) {
            host.clear(RigHost.TELNET_UART);
            NineBitReader bus = new NineBitReader(port::readMarked, Parity.SPACE);
            int[] values = new int[16];
            assertEquals(0, bus.read(values, 0, 1, 0), "nothing there yet");
            // Address bytes carry the ninth bit, which a space-parity line receives as a parity
            // error: the injector stands in for the bit on the addresses 0x01, 0xFF and 0x02.
            arm("p01,pff,p02");
            host.send(RigHost.TELNET_UART, new byte[] {0x01, 0x10, (byte) 0xFF, 0x00, (byte) 0xFF, 0x02, 0x01});
            int got = 0;
            long deadline = System.nanoTime() + 10_000_000_000L;
            while (got < 7 && System.nanoTime() < deadline) {
                int r = bus.read(values, got, 7 - got, 1000);
                if (r < 0) break;
                got += r;
            }
            assertArrayEquals(new int[] {n | 0x01, 0x10, n | 0xFF, 0x00, 0xFF, n | 0x02, 0x01}, Arrays.copyOf(values, got),
                    "addresses with the ninth bit, data without it");
            assertEquals("", planLeft());
        }
    }
}
