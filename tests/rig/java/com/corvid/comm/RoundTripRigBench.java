// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import static org.junit.jupiter.api.Assertions.assertEquals;

import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import org.junit.jupiter.api.Test;

/**
 * A benchmark, not a test (its name does not end in RigTest, so the rig runs it only when
 * selected: {@code tests/rig/rig.sh build --select-class com.corvid.comm.RoundTripRigBench}):
 * round trips of one byte over the real 8250 (115200 baud) and ftdi_sio (3 Mbaud) drivers while
 * the host echoes, through SerialPort with error marks and in fast receive, beside a minimal C
 * poll/read loop (tests/bench/line_rtt_bench.cpp) on the same line set the same way. The guest
 * runs under TCG with the JIT held at its first tier, so the figures show what a line costs
 * relative to the C loop, not absolute speeds.
 */
class RoundTripRigBench {
    private static final int ITERATIONS = 300;

    private static long[] cLoop(String device, int baud, boolean marks) throws Exception {
        Path lib = Path.of(System.getProperty("java.library.path"));
        Path tool = lib.getParent().resolve("tests/line_rtt_bench");
        Process p = new ProcessBuilder(tool.toString(), device, String.valueOf(baud), marks ? "marks" : "fast", "1",
                String.valueOf(ITERATIONS)).redirectErrorStream(true).start();
        String line;
        try (BufferedReader out = new BufferedReader(new InputStreamReader(p.getInputStream(), StandardCharsets.UTF_8))) {
            line = out.readLine();
        }
        assertEquals(0, p.waitFor(), line);
        String[] w = line.split(" ");
        return new long[] {Long.parseLong(w[1]), Long.parseLong(w[2])};
    }

    private static long[] library(String device, int baud, boolean marks) throws Exception {
        SerialPortSettings settings = SerialPortSettings.DEFAULT.withBaudRate(baud).withErrorMarks(marks);
        try (SerialPort port = SerialPort.open(device, settings)) {
            byte[] out = {0x5A};
            byte[] in = new byte[1];
            long[] times = new long[ITERATIONS];
            for (int i = -20; i < ITERATIONS; i++) {
                long t0 = System.nanoTime();
                port.getOutputStream().write(out);
                assertEquals(1, port.read(in, 0, 1, 5000, 1), "no echo");
                if (i >= 0) {
                    times[i] = System.nanoTime() - t0;
                }
            }
            Arrays.sort(times);
            return new long[] {times[ITERATIONS / 2], times[ITERATIONS * 99 / 100]};
        }
    }

    @Test
    void roundTripsOnRealDriversInBothModes() throws Exception {
        Object[][] lines = {{"uart.plain", RigHost.PLAIN_UART, 115200}, {"usb", RigHost.USB_ADAPTER, 3000000}};
        StringBuilder table = new StringBuilder(String.format("%n%-28s %10s %10s %10s %8s%n", "1-byte round trip, echo",
                "C med us", "lib med us", "lib p99 us", "lib/C"));
        try (RigHost host = RigHost.connect()) {
            for (Object[] l : lines) {
                String device = RigHost.device((String) l[0]);
                String end = (String) l[1];
                int baud = (Integer) l[2];
                host.echo(end, true);
                try {
                    for (boolean marks : new boolean[] {true, false}) {
                        long[] c = cLoop(device, baud, marks);
                        long[] lib = library(device, baud, marks);
                        table.append(String.format("%-28s %10.1f %10.1f %10.1f %8.2f%n",
                                l[0] + " " + baud + (marks ? " marks" : " fast"), c[0] / 1e3, lib[0] / 1e3,
                                lib[1] / 1e3, (double) lib[0] / c[0]));
                    }
                } finally {
                    host.echo(end, false);
                }
            }
        }
        System.out.println(table);
        Files.writeString(Path.of(System.getProperty("java.io.tmpdir"), "round-trip-rig.txt"), table);
    }
}
