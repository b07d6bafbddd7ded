// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import com.corvid.comm.testing.PtyPair;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicLong;

/**
 * Many ports in one server, on pseudo-terminals: PORTS ptys served by one {@code halcyon serve
 * --config} with an owner and a raw watcher on each, then by the same server without watchers,
 * then by ser2net (when given) on the same ptys. Every port carries MiB each way at once (the
 * device's far end writes, the owner writes); each byte is checked where it arrives, at the
 * owner, the watcher and the device. Prints, per server: the aggregate throughput each way, the
 * server's threads (most seen) and its peak resident memory.
 *
 * <p>{@code ServeBench BUILD PORTS MIB [SER2NET]}; SERVE_BENCH_SERVER_OPTIONS in the environment
 * holds JVM options for the server (a heap limit, say).
 */
final class ServeBench {
    private ServeBench() {
    }

    /** The byte at {@code i} of port {@code p}'s stream one way: every value, 0xFF runs among them. */
    static int pattern(int p, long i, int way) {
        long x = i + p * 7919L + way * 104729L;
        return (x & 0x3FF) >= 0x3F0 ? 0xFF : (int) ((x * 31 + (x >>> 10)) & 0xFF);
    }

    static final ConcurrentLinkedQueue<String> FAULTS = new ConcurrentLinkedQueue<>();

    static Thread start(String name, ThrowingRunnable body) {
        Thread t = new Thread(() -> {
            try {
                body.run();
            } catch (Exception e) {
                FAULTS.add(name + ": " + e);
            }
        }, name);
        t.setDaemon(true);
        t.start();
        return t;
    }

    interface ThrowingRunnable {
        void run() throws Exception;
    }

    /** Writes {@code count} pattern bytes. */
    interface Sink {
        void write(byte[] b, int off, int len) throws IOException;
    }

    /** Reads up to the buffer's length; -1 at the end. */
    interface Source {
        int read(byte[] b) throws IOException;
    }

    static void send(Sink out, int p, long count, int way) throws IOException {
        byte[] b = new byte[16384];
        for (long sent = 0; sent < count;) {
            int n = (int) Math.min(b.length, count - sent);
            for (int i = 0; i < n; i++) {
                b[i] = (byte) pattern(p, sent + i, way);
            }
            out.write(b, 0, n);
            sent += n;
        }
    }

    static void check(Source in, int p, long count, int way, String who, AtomicLong total, AtomicLong done)
            throws IOException {
        byte[] b = new byte[65536];
        for (long got = 0; got < count;) {
            int n = in.read(b);
            if (n < 0) {
                throw new IOException(who + " ended after " + got + " of " + count);
            }
            for (int i = 0; i < n; i++) {
                if ((b[i] & 0xFF) != pattern(p, got + i, way)) {
                    throw new IOException(who + ": byte " + (got + i) + " is " + (b[i] & 0xFF) + ", not "
                            + pattern(p, got + i, way));
                }
            }
            got += n;
            total.addAndGet(n);
        }
        done.accumulateAndGet(System.nanoTime(), Math::max);
    }

    /** The server process's thread count and peak resident set (kB), from /proc. */
    static long[] processFigures(long pid) throws IOException {
        long threads = 0;
        long hwm = 0;
        for (String line : Files.readAllLines(Path.of("/proc/" + pid + "/status"))) {
            if (line.startsWith("Threads:")) {
                threads = Long.parseLong(line.substring(8).trim());
            } else if (line.startsWith("VmHWM:")) {
                hwm = Long.parseLong(line.substring(6).trim().split("\\s+")[0]);
            }
        }
        return new long[] {threads, hwm};
    }

    static void waitListening(Process p, int port) throws Exception {
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(60);
        while (!RemoteServers.listening(port)) {
            if (!p.isAlive() || System.nanoTime() > deadline) {
                throw new IOException("the server did not listen on " + port);
            }
            Thread.sleep(20);
        }
    }

    /** One run against a started server: connects, carries the bytes, prints a row. */
    static void run(String name, Process server, List<PtyPair> ptys, int[] ports, int[] watchPorts, long count,
            Path log, boolean hostile) throws Exception {
        int n = ptys.size();
        List<Socket> sockets = new ArrayList<>();
        Socket[] owners = new Socket[n];
        Socket[] watchers = new Socket[n];
        for (int p = 0; p < n; p++) {
            owners[p] = new Socket("127.0.0.1", ports[p]);
            owners[p].setTcpNoDelay(true);
            sockets.add(owners[p]);
            if (watchPorts != null) {
                watchers[p] = new Socket("127.0.0.1", watchPorts[p]);
                sockets.add(watchers[p]);
            }
            if (hostile) {
                // A watcher that never reads, and a would-be owner that never reads its refusal.
                Socket stuck = new Socket();
                stuck.setReceiveBufferSize(4096);
                stuck.connect(new java.net.InetSocketAddress("127.0.0.1", watchPorts[p]));
                sockets.add(stuck);
                sockets.add(new Socket("127.0.0.1", ports[p]));
            }
        }
        // Each path is up once a byte from the owner has reached its device.
        for (int p = 0; p < n; p++) {
            owners[p].getOutputStream().write('P');
        }
        for (int p = 0; p < n; p++) {
            byte[] one = ptys.get(p).readExactly(1, 30_000);
            if (one[0] != 'P') {
                throw new IOException("port " + p + ": the first byte is " + one[0]);
            }
        }
        if (watchPorts != null) {
            long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(30);
            int watching = hostile ? 2 * n : n;
            while (Files.readString(log).split("watcher 127", -1).length - 1 < watching
                    && System.nanoTime() < deadline) {
                Thread.sleep(20);
            }
        }
        AtomicLong toHost = new AtomicLong();
        AtomicLong toDevice = new AtomicLong();
        AtomicLong watched = new AtomicLong();
        AtomicLong[] done = {new AtomicLong(), new AtomicLong(), new AtomicLong()};
        long[] most = {0, 0};
        List<Thread> threads = new ArrayList<>();
        long t0 = System.nanoTime();
        for (int p = 0; p < n; p++) {
            int port = p;
            PtyPair pty = ptys.get(p);
            OutputStream ownerOut = owners[p].getOutputStream();
            InputStream ownerIn = owners[p].getInputStream();
            threads.add(start("device " + p, () -> send(pty::write, port, count, 0)));
            threads.add(start("owner in " + p, () -> check(ownerIn::read, port, count, 0, "owner " + port, toHost, done[0])));
            threads.add(start("owner out " + p, () -> send(ownerOut::write, port, count, 1)));
            threads.add(start("device in " + p, () -> check(b -> pty.read(b, 0, b.length, 30_000), port, count, 1,
                    "device " + port, toDevice, done[1])));
            if (watchPorts != null) {
                InputStream watchIn = watchers[p].getInputStream();
                threads.add(start("watcher " + p, () -> check(watchIn::read, port, count, 0, "watcher " + port,
                        watched, done[2])));
            }
        }
        Thread sampler = start("sampler", () -> {
            try {
                while (!Thread.currentThread().isInterrupted()) {
                    long[] f = processFigures(server.pid());
                    most[0] = Math.max(most[0], f[0]);
                    Thread.sleep(100);
                }
            } catch (InterruptedException e) {
                // the run is over
            }
        });
        for (Thread t : threads) {
            t.join(TimeUnit.MINUTES.toMillis(5));
        }
        sampler.interrupt();
        long[] f = processFigures(server.pid());
        most[0] = Math.max(most[0], f[0]);
        most[1] = f[1];
        String extra = "";
        if (hostile) {
            String text = Files.readString(log);
            extra = "  (non-reading watchers dropped: " + (text.split("dropped: it took too slowly", -1).length - 1)
                    + " of " + n + ", second owners refused: " + (text.split(": refused 127", -1).length - 1) + ")";
        }
        for (Socket s : sockets) {
            s.close();
        }
        double mib = 1024.0 * 1024.0;
        System.out.printf(Locale.ROOT, "%-34s %4d ports  to clients %7.1f MiB/s  to devices %7.1f MiB/s  "
                + "watchers %7.1f MiB/s  threads %4d  peak RSS %6.1f MiB  %s%s%n", name, n,
                toHost.get() / mib / secondsTo(done[0], t0), toDevice.get() / mib / secondsTo(done[1], t0),
                watched.get() / mib / secondsTo(done[2], t0), most[0], most[1] / 1024.0,
                FAULTS.isEmpty() && toHost.get() == n * count && toDevice.get() == n * count
                        && (watchPorts == null || watched.get() == n * count) ? "bytes intact" : "FAULTS " + FAULTS,
                extra);
        FAULTS.clear();
    }

    static double secondsTo(AtomicLong done, long t0) {
        return Math.max(1, done.get() - t0) / 1e9;
    }

    /** {@code n} loopback ports free a moment ago, none twice (nor one of {@link #USED}). */
    static int[] freePorts(int n) throws IOException {
        int[] ports = new int[n];
        for (int i = 0; i < n; i++) {
            do {
                ports[i] = RemoteServers.freePort();
            } while (!USED.add(ports[i]));
        }
        return ports;
    }

    static final java.util.Set<Integer> USED = new java.util.HashSet<>();

    static void stop(Process p) throws InterruptedException {
        p.destroy();
        if (!p.waitFor(10, TimeUnit.SECONDS)) {
            p.destroyForcibly();
            p.waitFor();
        }
    }

    public static void main(String[] args) throws Exception {
        String build = args[0];
        int n = Integer.parseInt(args[1]);
        long count = Long.parseLong(args[2]) << 20;
        String ser2net = args.length > 3 ? args[3] : null;
        System.setProperty("halcyon.test.build", build);
        Path dir = Files.createTempDirectory("serve-bench");
        List<PtyPair> ptys = new ArrayList<>();
        for (int i = 0; i < n; i++) {
            ptys.add(PtyPair.open());
        }
        try {
            for (int round = 0; round < 3; round++) {
                boolean withWatchers = round < 2;
                boolean hostile = round == 1;
                int[] ports = freePorts(n);
                int[] watchPorts = withWatchers ? freePorts(n) : null;
                StringBuilder config = new StringBuilder("baud = 115200\n");
                for (int p = 0; p < n; p++) {
                    config.append("[port p").append(p).append("]\ndevice = ").append(ptys.get(p).slavePath())
                            .append("\nlisten = 127.0.0.1:").append(ports[p]).append('\n');
                    if (withWatchers) {
                        config.append("watch = 127.0.0.1:").append(watchPorts[p]).append("\nwatch-form = raw\n");
                    }
                }
                Path file = dir.resolve("serve-" + round + ".conf");
                Files.writeString(file, config.toString(), StandardCharsets.UTF_8);
                Path log = dir.resolve("serve-" + round + ".log");
                ProcessBuilder builder = new ProcessBuilder(RemoteServers.halcyon("serve", "--config", file.toString()))
                        .redirectErrorStream(true).redirectOutput(log.toFile());
                String options = System.getenv("SERVE_BENCH_SERVER_OPTIONS");
                if (options != null) {
                    builder.environment().put("JAVA_TOOL_OPTIONS", options); // e.g. a heap limit
                }
                Process server = builder.start();
                try {
                    waitListening(server, ports[n - 1]);
                    if (withWatchers) {
                        waitListening(server, watchPorts[n - 1]);
                    }
                    run("halcyon serve" + (hostile ? " + watchers, hostile" : withWatchers ? " + watchers" : ""), server,
                            ptys, ports, watchPorts, count, log, hostile);
                } finally {
                    stop(server);
                }
            }
            if (ser2net != null) {
                int[] ports = freePorts(n);
                StringBuilder yaml = new StringBuilder();
                for (int p = 0; p < n; p++) {
                    yaml.append("connection: &p").append(p).append("\n  accepter: tcp,127.0.0.1,").append(ports[p])
                            .append("\n  connector: serialdev,").append(ptys.get(p).slavePath())
                            .append(",115200n81,local\n");
                }
                Path file = dir.resolve("ser2net.yaml");
                Files.writeString(file, yaml.toString(), StandardCharsets.UTF_8);
                Process server = new ProcessBuilder(ser2net, "-n", "-u", "-c", file.toString()).redirectErrorStream(true)
                        .redirectOutput(dir.resolve("ser2net.log").toFile()).start();
                try {
                    waitListening(server, ports[n - 1]);
                    run("ser2net", server, ptys, ports, null, count, null, false);
                } finally {
                    stop(server);
                }
            }
        } finally {
            for (PtyPair pty : ptys) {
                pty.close();
            }
        }
    }
}
