// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import com.corvid.comm.testing.PtyPair;
import java.io.IOException;
import java.io.InputStream;
import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
import java.nio.ByteBuffer;
import java.nio.channels.Channels;
import java.nio.channels.ReadableByteChannel;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;

/**
 * Reads of one pty pair through a port's byte channel with a direct buffer (filled in its
 * memory, and through a temporary array), with a heap buffer, through the input stream, and
 * through the JDK's channel over the input stream, in one run: MiB/s and the reading thread's
 * CPU time per MiB, the median of the rounds. Not a test; run as {@code java -cp
 * halcyon-comm.jar:test-classes -Djava.library.path=lib com.corvid.comm.ChannelBench [MiB
 * [rounds [buffer bytes]]]}.
 */
public final class ChannelBench {
    private ChannelBench() {}

    /** One way of reading: a read into the buffer of the run, -1 at end of stream. */
    private interface Reader {
        int read() throws IOException;
    }

    public static void main(String[] args) throws Exception {
        int mib = args.length > 0 ? Integer.parseInt(args[0]) : 64;
        int rounds = args.length > 1 ? Integer.parseInt(args[1]) : 5;
        int bufferSize = args.length > 2 ? Integer.parseInt(args[2]) : 64 * 1024;
        long total = (long) mib << 20;
        ThreadMXBean threads = ManagementFactory.getThreadMXBean();
        String[] names = {"channel, direct buffer", "channel, direct buffer via array", "channel, heap buffer",
            "input stream, byte[]", "Channels.newChannel(input stream), direct"};
        Map<String, List<double[]>> results = new LinkedHashMap<>();
        for (String name : names) {
            results.put(name, new ArrayList<>());
        }
        System.out.printf("%d MiB per run over a pty pair, %d rounds, %d-byte buffer, %s%n", mib, rounds, bufferSize,
                Runtime.version());
        for (int round = 0; round <= rounds; round++) {
            for (int kind = 0; kind < names.length; kind++) {
                double[] figures = run(kind, total, bufferSize, threads);
                if (round > 0) { // the first round warms up
                    results.get(names[kind]).add(figures);
                }
            }
        }
        System.out.printf("%-44s %10s %18s %14s%n", "stream of reads", "MiB/s", "reader CPU ms/MiB",
                "bytes/read");
        for (Map.Entry<String, List<double[]>> e : results.entrySet()) {
            System.out.printf("%-44s %10.1f %18.3f %14.0f%n", e.getKey(), median(e.getValue(), 0),
                    median(e.getValue(), 1), median(e.getValue(), 2));
        }
        // The take alone: a read of bytes already waiting in the port, a full receive buffer's
        // worth, where the copies are what the read costs beyond its call.
        int takes = 1000;
        System.out.printf("%nread of %d bytes already received, %d rounds of %d%n", HELD, rounds, takes);
        System.out.printf("%-44s %12s %12s%n", "take", "median ns", "p90 ns");
        long[][] samples = new long[names.length][rounds * takes];
        for (int round = 0; round <= rounds; round++) {
            for (int kind = 0; kind < names.length; kind++) {
                long[] nanos = takes(kind, takes);
                if (round > 0) { // the first round warms up
                    System.arraycopy(nanos, 0, samples[kind], (round - 1) * takes, takes);
                }
            }
        }
        for (int kind = 0; kind < names.length; kind++) {
            long[] nanos = samples[kind];
            Arrays.sort(nanos);
            System.out.printf("%-44s %12d %12d%n", names[kind], nanos[nanos.length / 2], nanos[nanos.length * 9 / 10]);
        }
    }

    /** The port's receive buffer: what a read can find waiting. */
    private static final int HELD = 8192;

    /** The times of {@code count} reads of {@link #HELD} bytes that wait in the port, by {@code kind}. */
    private static long[] takes(int kind, int count) throws Exception {
        try (PtyPair pair = PtyPair.open(); SerialPort port = SerialPort.open(pair.slavePath())) {
            port.setReadTimeout(10_000);
            Reader reader = reader(kind, port, HELD);
            byte[] chunk = new byte[HELD];
            long[] nanos = new long[count];
            for (int i = 0; i < count; i++) {
                pair.write(chunk);
                while (port.available() < HELD) {
                    Thread.onSpinWait();
                }
                // The receive thread, which has just stored the last bytes, is let back into its wait.
                java.util.concurrent.locks.LockSupport.parkNanos(50_000);
                long start = System.nanoTime();
                for (int got = 0; got < HELD; ) {
                    got += reader.read();
                }
                nanos[i] = System.nanoTime() - start;
            }
            return nanos;
        }
    }

    /** A read of {@code kind} on {@code port} into a buffer of {@code size} bytes, cleared before each read. */
    private static Reader reader(int kind, SerialPort port, int size) {
        ByteBuffer direct = ByteBuffer.allocateDirect(size);
        InputStream in = port.getInputStream();
        switch (kind) {
            case 0: {
                SerialPortChannel channel = new SerialPortChannel(port, n -> {});
                return () -> channel.read(direct.clear());
            }
            case 1: {
                SerialPortChannel channel = port.channel();
                return () -> channel.read(direct.clear());
            }
            case 2: {
                SerialPortChannel channel = port.channel();
                ByteBuffer heap = ByteBuffer.allocate(size);
                return () -> channel.read(heap.clear());
            }
            case 3: {
                byte[] array = new byte[size];
                return () -> in.read(array, 0, array.length);
            }
            default: {
                ReadableByteChannel jdk = Channels.newChannel(in);
                return () -> jdk.read(direct.clear());
            }
        }
    }

    private static double median(List<double[]> runs, int column) {
        double[] values = runs.stream().mapToDouble(r -> r[column]).sorted().toArray();
        return values[values.length / 2];
    }

    /** One run of {@code kind}: {MiB/s, reader CPU ms per MiB, bytes per read}. */
    private static double[] run(int kind, long total, int bufferSize, ThreadMXBean threads) throws Exception {
        try (PtyPair pair = PtyPair.open(); SerialPort port = SerialPort.open(pair.slavePath())) {
            port.setReadTimeout(10_000);
            Reader reader = reader(kind, port, bufferSize);
            Thread writer = new Thread(() -> {
                byte[] chunk = new byte[64 * 1024];
                Arrays.fill(chunk, (byte) 0x55);
                try {
                    for (long sent = 0; sent < total; sent += chunk.length) {
                        pair.write(chunk, 0, (int) Math.min(chunk.length, total - sent));
                    }
                } catch (IOException e) {
                    throw new IllegalStateException(e);
                }
            }, "bench-writer");
            long cpuBefore = threads.getCurrentThreadCpuTime();
            long start = System.nanoTime();
            writer.start();
            long got = 0;
            long reads = 0;
            while (got < total) {
                int n = reader.read();
                if (n <= 0) {
                    throw new IOException("read returned " + n + " after " + got + " bytes");
                }
                got += n;
                reads++;
            }
            long nanos = System.nanoTime() - start;
            long cpu = threads.getCurrentThreadCpuTime() - cpuBefore;
            writer.join();
            double mibs = total / 1048576.0;
            return new double[] {mibs / (nanos / 1e9), cpu / 1e6 / mibs, (double) total / reads};
        }
    }
}
