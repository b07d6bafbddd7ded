// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.frame;

import com.corvid.comm.SerialPort;
import com.corvid.comm.SerialPortSettings;
import com.corvid.comm.testing.PtyPair;
import java.io.IOException;
import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Locale;
import java.util.Random;

/**
 * The delimiter framer's throughput beside the plain read it is built on, in one run on one pty
 * pair, with error marks (the default) and in fast receive: a sender on the master writes lines
 * ending in CR LF without pause; the port on the slave is read (1) plainly, 64 KiB at a time,
 * bytes counted; (2) plainly with a Java scan for CR LF
 * (across read boundaries), frames counted; (3) the same scan copying each frame into its own
 * array, as a framer hands frames out; (4) through FrameReader. Rounds alternate the readers;
 * each figure is the median of the rounds: MiB/s and the reading thread's CPU time per MiB.
 * Then the framing alone, without the port: the scan with copies and FrameReader over the same
 * lines served from memory in 64 KiB reads, 8 times as many bytes. Not a test: it prints figures.
 *   FrameBench [MiB per reader and round, default 32] [rounds, default 3] [line length, default 64]
 */
final class FrameBench {
    private FrameBench() {}

    private interface Reader {
        long run(SerialPort port, long bytes) throws IOException;
    }

    public static void main(String[] args) throws Exception {
        long mib = args.length > 0 ? Long.parseLong(args[0]) : 32;
        int rounds = args.length > 1 ? Integer.parseInt(args[1]) : 3;
        int line = args.length > 2 ? Integer.parseInt(args[2]) : 64;
        byte[] block = lines(line, 65536 / line);
        long bytes = mib * (1 << 20) / block.length * block.length;
        long frames = bytes / line;
        String[] names = {"plain read", "read + scan", "read + scan + copy", "FrameReader"};
        Reader[] readers = {(p, n) -> plain(p::read, n), (p, n) -> scan(p::read, n, false),
            (p, n) -> scan(p::read, n, true), (p, n) -> framed(p::read, n)};
        for (boolean marks : new boolean[] {true, false}) {
            onPty(SerialPortSettings.DEFAULT.withErrorMarks(marks), marks ? "error marks (the default)" : "fast receive",
                    block, bytes, frames, rounds, line, mib, names, readers);
        }
        inMemory(block, 8 * bytes, rounds);
    }

    /** One pty pair with {@code settings}: each reader in turn per round, the table of medians printed. */
    private static void onPty(SerialPortSettings settings, String mode, byte[] block, long bytes, long frames,
            int rounds, int line, long mib, String[] names, Reader[] readers) throws Exception {
        List<List<double[]>> results = new ArrayList<>();
        for (int i = 0; i < readers.length; i++) {
            results.add(new ArrayList<>());
        }
        ThreadMXBean cpu = ManagementFactory.getThreadMXBean();
        try (PtyPair pty = PtyPair.open(); SerialPort port = SerialPort.open(pty.slavePath(), settings)) {
            for (int round = 0; round < rounds + 1; round++) {
                for (int r = 0; r < readers.length; r++) {
                    Thread sender = send(pty, block, bytes / block.length);
                    long cpu0 = cpu.getCurrentThreadCpuTime();
                    long t0 = System.nanoTime();
                    long got = readers[r].run(port, bytes);
                    double seconds = (System.nanoTime() - t0) / 1e9;
                    double cpuMs = (cpu.getCurrentThreadCpuTime() - cpu0) / 1e6;
                    sender.join();
                    long want = r == 0 ? bytes : frames;
                    if (got != want) {
                        throw new IOException(names[r] + ": " + got + " of " + want);
                    }
                    if (round > 0) { // the first round warms the JIT up and is not counted
                        results.get(r).add(new double[] {bytes / seconds / (1 << 20), cpuMs / (bytes / (double) (1 << 20))});
                    }
                }
            }
        }
        System.out.printf(Locale.ROOT, "delimiter CR LF, %d-byte lines, %d MiB per reader, median of %d rounds, %s%n",
                line, mib, rounds, mode);
        System.out.printf(Locale.ROOT, "%-20s %10s %14s %14s%n", "reader", "MiB/s", "CPU ms/MiB", "/read + scan");
        double base = median(results.get(1), 1);
        for (int r = 0; r < readers.length; r++) {
            double c = median(results.get(r), 1);
            System.out.printf(Locale.ROOT, "%-20s %10.1f %14.3f %14.2f%n", names[r], median(results.get(r), 0), c,
                    c / base);
        }
    }

    /** The framing alone: {@code bytes} of {@code block} served from memory, scanned and copied, then framed. */
    private static void inMemory(byte[] block, long bytes, int rounds) throws IOException {
        long frames = bytes / block.length * (block.length / lineLength(block));
        List<double[]> scan = new ArrayList<>();
        List<double[]> framed = new ArrayList<>();
        for (int round = 0; round < rounds + 1; round++) {
            for (int r = 0; r < 2; r++) {
                FrameReader.Source source = memory(block, bytes);
                long t0 = System.nanoTime();
                long got = r == 0 ? scan(source, bytes, true) : framed(source, bytes);
                double seconds = (System.nanoTime() - t0) / 1e9;
                if (got != frames) {
                    throw new IOException("in memory: " + got + " of " + frames);
                }
                if (round > 0) {
                    (r == 0 ? scan : framed).add(new double[] {bytes / seconds / (1 << 20)});
                }
            }
        }
        double base = median(scan, 0);
        System.out.printf(Locale.ROOT, "%-20s %10.1f %14s %14.2f%n", "memory: scan + copy", base, "", 1.0);
        System.out.printf(Locale.ROOT, "%-20s %10.1f %14s %14.2f%n", "memory: FrameReader", median(framed, 0), "",
                median(framed, 0) / base);
    }

    private static int lineLength(byte[] block) {
        int i = 0;
        while (block[i] != '\n') {
            i++;
        }
        return i + 1;
    }

    /** Reads of up to 64 KiB served from {@code block} over and over, {@code bytes} in all. */
    private static FrameReader.Source memory(byte[] block, long bytes) {
        long[] left = {bytes};
        int[] at = {0};
        return (buffer, offset, length, timeoutMillis) -> {
            int n = (int) Math.min(Math.min(length, 65536), Math.min(left[0], block.length - at[0]));
            System.arraycopy(block, at[0], buffer, offset, n);
            at[0] = (at[0] + n) % block.length;
            left[0] -= n;
            return n;
        };
    }

    private static double median(List<double[]> runs, int i) {
        double[] v = runs.stream().mapToDouble(a -> a[i]).sorted().toArray();
        return v[v.length / 2];
    }

    /** {@code count} lines of {@code length} bytes each (CR LF included), their text random printable bytes. */
    private static byte[] lines(int length, int count) {
        Random random = new Random(2);
        byte[] b = new byte[length * count];
        for (int i = 0; i < b.length; i++) {
            b[i] = (byte) (i % length == length - 2 ? '\r' : i % length == length - 1 ? '\n' : 32 + random.nextInt(95));
        }
        return b;
    }

    private static Thread send(PtyPair pty, byte[] block, long blocks) {
        Thread t = new Thread(() -> {
            try {
                for (long i = 0; i < blocks; i++) {
                    pty.write(block, 0, block.length);
                }
            } catch (IOException e) {
                throw new RuntimeException(e);
            }
        }, "bench-sender");
        t.start();
        return t;
    }

    private static long plain(FrameReader.Source port, long bytes) throws IOException {
        byte[] buffer = new byte[65536];
        long got = 0;
        while (got < bytes) {
            int n = port.read(buffer, 0, buffer.length, 10000);
            if (n <= 0) {
                throw new IOException("stalled at " + got);
            }
            got += n;
        }
        return got;
    }

    /** Reads and finds CR LF in Java, counting frames; with {@code copy}, each frame into a new array. */
    private static long scan(FrameReader.Source port, long bytes, boolean copy) throws IOException {
        byte[] buffer = new byte[65536];
        byte[] frame = new byte[4096];
        int held = 0;
        long frames = 0;
        long got = 0;
        boolean cr = false;
        long sink = 0;
        while (got < bytes) {
            int n = port.read(buffer, 0, buffer.length, 10000);
            if (n <= 0) {
                throw new IOException("stalled at " + got);
            }
            got += n;
            int start = 0;
            for (int i = 0; i < n; i++) {
                byte b = buffer[i];
                if (b == '\n' && (cr || (i > 0 && buffer[i - 1] == '\r'))) {
                    frames++;
                    if (copy) {
                        int len = i + 1 - start;
                        System.arraycopy(buffer, start, frame, held, len);
                        byte[] out = Arrays.copyOf(frame, held + len - 2);
                        sink += out.length;
                        held = 0;
                    }
                    start = i + 1;
                }
                cr = false;
            }
            cr = buffer[n - 1] == '\r';
            if (copy && start < n) {
                System.arraycopy(buffer, start, frame, held, n - start);
                held += n - start;
            }
        }
        return sink < 0 ? -1 : frames;
    }

    private static long framed(FrameReader.Source port, long bytes) throws IOException {
        FrameReader reader = new FrameReader(port, Framing.delimiter((byte) '\r', (byte) '\n'), 4096, "bench");
        long frames = 0;
        long sink = 0;
        long want = -1;
        for (;;) {
            byte[] f = reader.read(10000);
            if (f == null) {
                throw new IOException("stalled after " + frames + " frames");
            }
            sink += f.length;
            frames++;
            if (want < 0) {
                want = bytes / (f.length + 2);
            }
            if (frames == want) {
                return sink < 0 ? -1 : frames;
            }
        }
    }
}
