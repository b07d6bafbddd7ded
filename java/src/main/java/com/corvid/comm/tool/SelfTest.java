// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.tool;

import com.corvid.comm.SerialPort;
import com.corvid.comm.SerialPortEvent;
import com.corvid.comm.SerialPortSettings.FlowControl;
import com.corvid.comm.SerialPortSettings.Parity;
import com.corvid.comm.SerialPortSettings.StopBits;
import com.corvid.comm.SerialPortSettings;
import com.corvid.comm.testing.VirtualNullModem;
import java.io.IOException;
import java.io.PrintStream;
import java.util.Arrays;
import java.util.Locale;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicReference;

/**
 * Checks the library end to end without hardware: two serial ports joined by a virtual
 * null-modem cable (two pty pairs whose masters are relayed), driven through the public API at
 * several line settings, every byte checked both ways, then round-trip latency.
 */
final class SelfTest {
    private static final SerialPortSettings[] SETTINGS = {
        new SerialPortSettings(9600, 8, Parity.NONE, StopBits.ONE, FlowControl.NONE),
        new SerialPortSettings(19200, 7, Parity.EVEN, StopBits.ONE, FlowControl.NONE),
        new SerialPortSettings(115200, 8, Parity.NONE, StopBits.ONE, FlowControl.NONE),
        new SerialPortSettings(115200, 8, Parity.ODD, StopBits.TWO, FlowControl.NONE),
    };
    private static final int STALL_MILLIS = 10_000;
    private static final int ROUND_TRIPS = 500;

    private SelfTest() {}

    static int run(Arguments args, PrintStream out) throws Exception {
        int bytes = 1 << 20;
        while (args.hasMore()) {
            String option = args.next();
            if (option.equals("--bytes")) {
                bytes = (int) Math.min(1 << 30, args.longValue(option, 1));
            } else {
                throw new Halcyon.UsageException("unknown option '" + option + "' for selftest");
            }
        }
        try (VirtualNullModem cable = VirtualNullModem.open()) {
            out.println("halcyon selftest: virtual null-modem cable " + cable.endA() + " <-> " + cable.endB());
            AtomicInteger lineEvents = new AtomicInteger();
            try (SerialPort a = Halcyon.openPort(cable.endA(), SETTINGS[0]);
                    SerialPort b = Halcyon.openPort(cable.endB(), SETTINGS[0])) {
                for (SerialPort p : new SerialPort[] {a, b}) {
                    p.addListener(e -> {
                        if (e.type() == SerialPortEvent.Type.BREAK || e.type() == SerialPortEvent.Type.PARITY_ERROR) {
                            lineEvents.addAndGet(e.count());
                        }
                    });
                }
                byte[] pattern = pattern(bytes);
                for (SerialPortSettings s : SETTINGS) {
                    a.setSettings(s);
                    b.setSettings(s);
                    check(a, s);
                    check(b, s);
                    double[] rates = transferBothWays(a, b, pattern);
                    out.printf(Locale.ROOT, "  %-16s %d bytes each way, every byte checked: A->B %.1f MiB/s, B->A %.1f MiB/s%n",
                            s.toString(), bytes, rates[0], rates[1]);
                }
                out.println("  (a pseudo-terminal ignores the speed and character size: each setting carries 8-bit bytes at full speed)");
                for (int size : new int[] {1, 64}) {
                    long[] micros = roundTrips(a, b, size);
                    out.printf(Locale.ROOT, "  round trip %2d byte%s: median %d us, 99th percentile %d us (%d runs)%n",
                            size, size == 1 ? " " : "s", micros[micros.length / 2],
                            micros[micros.length * 99 / 100], micros.length);
                }
                if (lineEvents.get() != 0) {
                    throw new Halcyon.ToolException("selftest FAILED: " + lineEvents.get()
                            + " breaks or parity errors were reported on an error-free link");
                }
            }
        }
        out.println("selftest passed");
        return 0;
    }

    /** The port reports what was set; a pseudo-terminal always reports 8 data bits, no parity. */
    private static void check(SerialPort port, SerialPortSettings wanted) throws Exception {
        SerialPortSettings actual = port.getSettings();
        SerialPortSettings expected = wanted.stopBits() == StopBits.ONE_POINT_FIVE ? wanted.withStopBits(StopBits.TWO) : wanted;
        if (port.isPseudoTerminal()) {
            expected = expected.withDataBits(8).withParity(Parity.NONE);
        }
        if (!actual.equals(expected)) {
            throw new Halcyon.ToolException("selftest FAILED: set " + wanted + ", the port reports " + actual);
        }
    }

    /**
     * Every byte value, the escape byte in the sequences a line uses to mark breaks and errors,
     * and pseudo-random bytes.
     */
    static byte[] pattern(int length) {
        byte[] out = new byte[length];
        byte[][] specials = {
            {(byte) 0xFF}, {(byte) 0xFF, (byte) 0xFF}, {(byte) 0xFF, 0x00, 0x00}, {(byte) 0xFF, 0x00, 0x41},
            {0x11, 0x13}, {0x00}, {(byte) 0xFF, (byte) 0xFF, (byte) 0xFF}
        };
        int i = 0;
        for (int v = 0; v < 256 && i < length; v++) {
            out[i++] = (byte) v;
        }
        long state = 0x9E3779B97F4A7C15L;
        int special = 0;
        while (i < length) {
            state ^= state << 13;
            state ^= state >>> 7;
            state ^= state << 17;
            if ((state & 0x3F) == 0) {
                for (byte v : specials[special++ % specials.length]) {
                    if (i < length) {
                        out[i++] = v;
                    }
                }
            } else {
                out[i++] = (byte) (state >>> 24);
            }
        }
        return out;
    }

    /** Sends the pattern A to B and B to A at the same time; returns both rates in MiB/s. */
    private static double[] transferBothWays(SerialPort a, SerialPort b, byte[] pattern) throws Exception {
        AtomicReference<Exception> failure = new AtomicReference<>();
        double[] rates = new double[2];
        Thread[] threads = {
            new Thread(() -> send(a, pattern, failure), "selftest send A"),
            new Thread(() -> send(b, pattern, failure), "selftest send B"),
            new Thread(() -> rates[0] = receive(b, "A->B", pattern, failure), "selftest receive B"),
            new Thread(() -> rates[1] = receive(a, "B->A", pattern, failure), "selftest receive A"),
        };
        for (Thread t : threads) {
            t.setDaemon(true);
        }
        threads[2].start();
        threads[3].start();
        threads[0].start();
        threads[1].start();
        for (Thread t : threads) {
            t.join();
        }
        if (failure.get() != null) {
            throw failure.get();
        }
        return rates;
    }

    private static void send(SerialPort port, byte[] data, AtomicReference<Exception> failure) {
        try {
            for (int off = 0; off < data.length; off += 4096) {
                port.write(data, off, Math.min(4096, data.length - off));
            }
        } catch (IOException e) {
            failure.compareAndSet(null, e);
        }
    }

    private static double receive(SerialPort port, String direction, byte[] expected, AtomicReference<Exception> failure) {
        byte[] got = new byte[expected.length];
        long start = System.nanoTime();
        int done = 0;
        try {
            while (done < got.length) {
                int n = port.read(got, done, got.length - done, STALL_MILLIS);
                if (n <= 0) {
                    throw new Halcyon.ToolException("selftest FAILED: " + direction + " received " + done + " of "
                            + got.length + " bytes, then " + (n < 0 ? "the device hung up" : "nothing for " + STALL_MILLIS / 1000 + " s"));
                }
                done += n;
            }
            long nanos = System.nanoTime() - start;
            int bad = Arrays.mismatch(got, expected);
            if (bad >= 0) {
                throw new Halcyon.ToolException(String.format(Locale.ROOT,
                        "selftest FAILED: %s byte %d is 0x%02X, expected 0x%02X", direction, bad, got[bad] & 0xFF,
                        expected[bad] & 0xFF));
            }
            return expected.length / (1024.0 * 1024.0) / (nanos / 1e9);
        } catch (Exception e) {
            failure.compareAndSet(null, e);
            return 0;
        }
    }

    /** Round trips of {@code size} bytes: A sends, B echoes, A reads. Sorted, in microseconds. */
    private static long[] roundTrips(SerialPort a, SerialPort b, int size) throws Exception {
        byte[] out = Arrays.copyOf(pattern(256 + size), size);
        byte[] echo = new byte[size];
        byte[] back = new byte[size];
        int warmUp = 50;
        long[] micros = new long[ROUND_TRIPS];
        for (int i = 0; i < warmUp + ROUND_TRIPS; i++) {
            out[0] = (byte) i;
            long start = System.nanoTime();
            a.write(out, 0, size);
            readFully(b, echo, "round trip A->B");
            b.write(echo, 0, size);
            readFully(a, back, "round trip B->A");
            long elapsed = System.nanoTime() - start;
            if (!Arrays.equals(out, back)) {
                throw new Halcyon.ToolException("selftest FAILED: round trip " + i + " came back changed");
            }
            if (i >= warmUp) {
                micros[i - warmUp] = elapsed / 1000;
            }
        }
        Arrays.sort(micros);
        return micros;
    }

    private static void readFully(SerialPort port, byte[] buffer, String what) throws Exception {
        int done = 0;
        while (done < buffer.length) {
            int n = port.read(buffer, done, buffer.length - done, STALL_MILLIS);
            if (n <= 0) {
                throw new Halcyon.ToolException("selftest FAILED: " + what + ": nothing came back");
            }
            done += n;
        }
    }
}
