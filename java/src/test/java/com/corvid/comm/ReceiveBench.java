// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import com.corvid.comm.testing.PtyPair;
import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.locks.LockSupport;
import java.util.stream.Stream;

/**
 * The Java half of the receive and transmit benchmarks (tests/bench/receive_bench.cpp and
 * transmit_bench.cpp drive it). Commands arrive one per line on standard input; results go to
 * standard output on lines starting with "@" (the native code prints its own lines there too,
 * which the driver skips).
 *
 * <p>A line mode word chooses how the port's line is set before it is used: "marks" and "fast"
 * through the native call the Java API makes ({@link SerialPort#open} with error marks, or in
 * fast receive), "unset" leaves the line as the pseudo-terminal came (a reference only: users
 * never run so). The "api" commands go through {@link SerialPort} and its streams
 * ("apiwrite": {@link SerialPort#write}).
 */
public final class ReceiveBench {
    private static final String LOOP_THREAD = "halcyon-rx";
    private static final HalcyonSerial SERIAL = new HalcyonSerial();
    private static final ThreadMXBean THREADS = ManagementFactory.getThreadMXBean();

    private ReceiveBench() {}

    /** An open port with its receive loop on a Java thread, as the Java side runs it. */
    private static final class Port implements AutoCloseable {
        final int handle;
        final Thread loop;
        final AtomicLong loopEnded = new AtomicLong();

        Port(String path, String threadName) throws IOException {
            this(path, threadName, "unset");
        }

        Port(String path, String threadName, String mode) throws IOException {
            handle = SERIAL.openNativePort(path);
            if (handle <= 0) {
                throw new IOException("open " + path + " gave " + handle);
            }
            if (!mode.equals("unset")) {
                try {
                    SERIAL.nApplyLineMarks(handle, 9600, 8, 10, 'N', 0, mode.equals("marks"));
                } catch (tessera.comm.UnsupportedCommOperationException e) {
                    SERIAL.closeNativePort(handle);
                    throw new IOException(e);
                }
            }
            loop = new Thread(() -> {
                SERIAL.nReaderThread(handle);
                loopEnded.set(System.nanoTime());
            }, threadName);
            loop.setDaemon(true);
            loop.start();
        }

        @Override
        public void close() {
            SERIAL.closeNativePort(handle);
            try {
                loop.join();
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        }
    }

    private static void reply(String line) {
        System.out.println("@" + line);
        System.out.flush();
    }

    private static SerialPortSettings settingsFor(String mode) {
        return SerialPortSettings.DEFAULT.withErrorMarks(!mode.equals("fast"));
    }

    /**
     * The CPU time of the receive loops' threads now: the loop's own thread, or the shared
     * pool's threads that run its turns (one port is open, so they run only its loop).
     */
    private static long receiveCpu() {
        long total = 0;
        for (Thread t : Thread.getAllStackTraces().keySet()) {
            if (t.getName().startsWith("halcyon-receive")) {
                total += Math.max(0, THREADS.getThreadCpuTime(t.getId()));
            }
        }
        return total;
    }

    /** Reads through the port's input stream; CPU of the port's receive loop and of this thread. */
    private static void apiThroughput(String path, long bytes, String mode) throws Exception {
        try (SerialPort port = SerialPort.open(path, settingsFor(mode))) {
            byte[] buf = new byte[65536];
            Thread.sleep(50);
            long loopCpu0 = receiveCpu();
            long selfCpu0 = THREADS.getCurrentThreadCpuTime();
            reply("ready");
            long got = 0;
            var in = port.getInputStream();
            while (got < bytes) {
                int n = in.read(buf);
                if (n < 0) {
                    throw new IOException("end of stream after " + got);
                }
                got += n;
            }
            long end = System.nanoTime();
            long cpu = receiveCpu() - loopCpu0
                    + THREADS.getCurrentThreadCpuTime() - selfCpu0;
            reply("done " + end + " " + cpu);
        }
    }

    private static void apiRoundTrip(String path, int size, int iterations, String mode) throws Exception {
        try (SerialPort port = SerialPort.open(path, settingsFor(mode))) {
            byte[] out = new byte[size];
            byte[] in = new byte[size];
            Arrays.fill(out, (byte) 0x5A);
            var input = port.getInputStream();
            var output = port.getOutputStream();
            long[] times = new long[iterations];
            for (int i = -200; i < iterations; i++) {
                long t0 = System.nanoTime();
                output.write(out);
                int got = 0;
                while (got < size) {
                    got += input.read(in, got, size - got);
                }
                if (i >= 0) {
                    times[i] = System.nanoTime() - t0;
                }
            }
            Arrays.sort(times);
            reply("rtt " + times[iterations / 2] + " " + times[iterations * 99 / 100]);
        }
    }

    /** How the transmit command writes: the natives, SerialPort's output stream, SerialPort.write. */
    private enum Writer { NATIVE, STREAM, PORT }

    /** Writes {@code bytes} in 64 KiB calls through {@code writer}; replies the CPU it took. */
    private static void transmit(String path, long bytes, String mode, Writer writer) throws Exception {
        byte[] chunk = new byte[65536];
        Arrays.fill(chunk, (byte) 0x5A);
        if (writer != Writer.NATIVE) {
            try (SerialPort port = SerialPort.open(path, settingsFor(mode))) {
                reply("ready");
                long cpu0 = THREADS.getCurrentThreadCpuTime();
                var out = port.getOutputStream();
                for (long sent = 0; sent < bytes; sent += chunk.length) {
                    int n = (int) Math.min(chunk.length, bytes - sent);
                    if (writer == Writer.STREAM) {
                        out.write(chunk, 0, n);
                    } else {
                        port.write(chunk, 0, n);
                    }
                }
                reply("sent " + (THREADS.getCurrentThreadCpuTime() - cpu0));
            }
            return;
        }
        try (Port port = new Port(path, LOOP_THREAD, mode)) {
            reply("ready");
            long cpu0 = THREADS.getCurrentThreadCpuTime();
            for (long sent = 0; sent < bytes; ) {
                int n = SERIAL.write(port.handle, chunk, 0, (int) Math.min(chunk.length, bytes - sent));
                if (n <= 0) {
                    throw new IOException("write gave " + n);
                }
                sent += n;
            }
            reply("sent " + (THREADS.getCurrentThreadCpuTime() - cpu0));
        }
    }

    private static void throughput(String path, long bytes, String mode) throws Exception {
        try (Port port = new Port(path, LOOP_THREAD, mode)) {
            byte[] buf = new byte[65536];
            Thread.sleep(50);  // the loop is in its poll
            long loopCpu0 = THREADS.getThreadCpuTime(port.loop.getId());
            long selfCpu0 = THREADS.getCurrentThreadCpuTime();
            reply("ready");
            long got = 0;
            while (got < bytes) {
                got += SERIAL.read(port.handle, buf, 0, buf.length, -1, -1);
            }
            long end = System.nanoTime();
            long cpu = THREADS.getThreadCpuTime(port.loop.getId()) - loopCpu0
                    + THREADS.getCurrentThreadCpuTime() - selfCpu0;
            reply("done " + end + " " + cpu);
        }
    }

    private static void roundTrip(String path, int size, int iterations, String mode) throws Exception {
        try (Port port = new Port(path, LOOP_THREAD, mode)) {
            byte[] out = new byte[size];
            byte[] in = new byte[size];
            Arrays.fill(out, (byte) 0x5A);
            long[] times = new long[iterations];
            for (int i = -200; i < iterations; i++) {  // 200 warm-up rounds
                long t0 = System.nanoTime();
                SERIAL.write(port.handle, out, 0, size);
                int got = 0;
                while (got < size) {
                    got += SERIAL.read(port.handle, in, got, size - got, -1, size - got);
                }
                if (i >= 0) {
                    times[i] = System.nanoTime() - t0;
                }
            }
            Arrays.sort(times);
            reply("rtt " + times[iterations / 2] + " " + times[iterations * 99 / 100]);
        }
    }

    /** The kernel's id of the thread named {@code name}, from /proc/self/task/N/comm. */
    private static Path taskOf(String name) throws IOException {
        try (Stream<Path> tasks = Files.list(Path.of("/proc/self/task"))) {
            for (Path task : (Iterable<Path>) tasks::iterator) {
                try {
                    if (Files.readString(task.resolve("comm")).trim().equals(name)) {
                        return task;
                    }
                } catch (IOException e) {
                    // the task ended meanwhile
                }
            }
        }
        throw new IOException("no thread named " + name);
    }

    private static long contextSwitches(Path task) throws IOException {
        long sum = 0;
        for (String line : Files.readAllLines(task.resolve("status"))) {
            if (line.startsWith("voluntary_ctxt_switches:") || line.startsWith("nonvoluntary_ctxt_switches:")) {
                sum += Long.parseLong(line.substring(line.indexOf(':') + 1).trim());
            }
        }
        return sum;
    }

    private static void idle(String path, int seconds) throws Exception {
        try (Port port = new Port(path, LOOP_THREAD)) {
            Thread.sleep(500);
            Path task = taskOf(LOOP_THREAD);
            long before = contextSwitches(task);
            Thread.sleep(seconds * 1000L);
            long after = contextSwitches(task);
            reply("idle " + (after - before) + " " + seconds + " " + port.handle);
        }
    }

    /**
     * Wake-ups of the loop and of a reader blocked in an untimed read on an idle port, after
     * that reader has taken a first byte (the driver sends it once "ready" is replied).
     */
    private static void idleReading(String path, int seconds) throws Exception {
        try (Port port = new Port(path, LOOP_THREAD)) {
            CountDownLatch firstByte = new CountDownLatch(1);
            Thread reader = new Thread(() -> {
                byte[] one = new byte[1];
                try {
                    while (true) {
                        if (SERIAL.read(port.handle, one, 0, 1, -1, -1) > 0) {
                            firstByte.countDown();
                        }
                    }
                } catch (Exception e) {
                    // the port was closed
                }
            }, "halcyon-rd");
            reader.setDaemon(true);
            reader.start();
            reply("ready");
            firstByte.await();
            Thread.sleep(500);
            Path loopTask = taskOf(LOOP_THREAD);
            Path readerTask = taskOf("halcyon-rd");
            long loopBefore = contextSwitches(loopTask);
            long readerBefore = contextSwitches(readerTask);
            Thread.sleep(seconds * 1000L);
            long loopAfter = contextSwitches(loopTask);
            long readerAfter = contextSwitches(readerTask);
            reply("idleread " + (loopAfter - loopBefore) + " " + (readerAfter - readerBefore));
        }
    }

    /** Close to loop exit, for an idle port and for one whose ring is full. */
    private static void closeTime(int repetitions) throws Exception {
        long[] idle = new long[repetitions];
        long[] full = new long[repetitions];
        for (int i = 0; i < repetitions * 2; i++) {
            boolean fill = i % 2 == 1;
            try (PtyPair pty = PtyPair.open()) {
                Port port = new Port(pty.slavePath(), "halcyon-rx-close");
                if (fill) {
                    pty.write(new byte[8192 + 1000]);
                    while (SERIAL.available(port.handle) < 8192) {
                        Thread.sleep(1);
                    }
                }
                Thread.sleep(20);
                long t0 = System.nanoTime();
                SERIAL.closeNativePort(port.handle);
                port.loop.join();
                (fill ? full : idle)[i / 2] = port.loopEnded.get() - t0;
            }
        }
        Arrays.sort(idle);
        Arrays.sort(full);
        reply("close " + idle[repetitions / 2] + " " + idle[repetitions - 1] + " "
                + full[repetitions / 2] + " " + full[repetitions - 1]);
    }

    private static long residentBytes() throws IOException {
        for (String line : Files.readAllLines(Path.of("/proc/self/status"))) {
            if (line.startsWith("VmRSS:")) {
                return Long.parseLong(line.replaceAll("[^0-9]", "")) * 1024;
            }
        }
        throw new IOException("no VmRSS");
    }

    private static long settledResidentBytes() throws Exception {
        Thread.sleep(1500);
        System.gc();
        Thread.sleep(500);
        return residentBytes();
    }

    /**
     * Resident memory at the start, after {@code paths.size()} parked threads, and after as many
     * open ports with their receive loops on threads of their own. The second step less the
     * first is the native memory of the ports beyond their threads.
     */
    private static void memory(Path pathsFile) throws Exception {
        List<String> paths = Files.readAllLines(pathsFile);
        long start = settledResidentBytes();
        List<Thread> parked = new ArrayList<>();
        CountDownLatch started = new CountDownLatch(paths.size());
        for (int i = 0; i < paths.size(); i++) {
            Thread t = new Thread(() -> {
                started.countDown();
                LockSupport.park();
            }, "halcyon-park");
            t.setDaemon(true);
            t.start();
            parked.add(t);
        }
        started.await();
        long withThreads = settledResidentBytes();
        List<Port> ports = new ArrayList<>();
        for (String path : paths) {
            ports.add(new Port(path, "halcyon-rx-mem"));
        }
        long withPorts = settledResidentBytes();
        reply("rss " + start + " " + withThreads + " " + withPorts);
        for (Port p : ports) {
            p.close();
        }
        for (Thread t : parked) {
            LockSupport.unpark(t);
        }
    }

    public static void main(String[] args) throws Exception {
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8));
        String line;
        while ((line = in.readLine()) != null) {
            String[] w = line.trim().split(" ");
            switch (w[0]) {
                case "throughput" -> throughput(w[1], Long.parseLong(w[2]), w[3]);
                case "apithroughput" -> apiThroughput(w[1], Long.parseLong(w[2]), w[3]);
                case "rtt" -> roundTrip(w[1], Integer.parseInt(w[2]), Integer.parseInt(w[3]), w[4]);
                case "apirtt" -> apiRoundTrip(w[1], Integer.parseInt(w[2]), Integer.parseInt(w[3]), w[4]);
                case "transmit" -> transmit(w[1], Long.parseLong(w[2]), w[3], Writer.NATIVE);
                case "apitransmit" -> transmit(w[1], Long.parseLong(w[2]), w[3], Writer.STREAM);
                case "apiwrite" -> transmit(w[1], Long.parseLong(w[2]), w[3], Writer.PORT);
                case "idle" -> idle(w[1], Integer.parseInt(w[2]));
                case "idleread" -> idleReading(w[1], Integer.parseInt(w[2]));
                case "close" -> closeTime(Integer.parseInt(w[1]));
                case "memory" -> memory(Path.of(w[1]));
                case "quit" -> {
                    reply("bye");
                    return;
                }
                default -> reply("error unknown command " + w[0]);
            }
        }
    }
}
