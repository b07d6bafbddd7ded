// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import com.corvid.comm.testing.PtyPair;
import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.UncheckedIOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.time.Instant;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicLong;
import jdk.jfr.Recording;
import jdk.jfr.consumer.RecordedEvent;
import jdk.jfr.consumer.RecordedFrame;
import jdk.jfr.consumer.RecordingFile;

/**
 * The Java half of the many-ports benchmark (tests/bench/many_ports_bench.cpp drives it): reads
 * {@code BYTES} from each of the ports named in {@code PATHS} (one device path a line), each port
 * read by a thread of its own through {@link SerialPort#read}, untimed, on a virtual thread or a
 * platform thread. The driver feeds the ports' far ends and counts the process's threads from
 * outside.
 *
 * <p>Port {@code i} carries the bytes {@code (7 * i + k) & 0xff}, {@code k = 0, 1, ...}; every
 * byte read is checked. A flight recording with the virtual-thread pinning events (no threshold)
 * and the failed submissions of virtual threads to their scheduler runs from before the ports
 * open to the end of the reads; the events of a warm-up on a port of its own, under the recording
 * before the ports open, are not counted (no warm-up with {@code -Dbench.coldStart=true}, where the
 * counts also show a thousand threads loading the same classes at once).
 *
 * <pre>
 *   ManyPortsBench virtual|platform PATHS BYTES DEADLINE_MS JFR_FILE [SILENT]
 * </pre>
 *
 * <p>The first {@code SILENT} ports (0 by default) are sent nothing: their readers stay blocked
 * until the end, and the figures are those of the other ports.
 *
 * <p>Replies "@ready PID" once every reader is started, then "@done LAST_NS RECEIVED BAD COMPLETE
 * FIRST_MEDIAN_NS FIRST_WORST_NS PINNED SUBMIT_FAILED PINNED_AT" once every port has all its bytes
 * or {@code DEADLINE_MS} after the ready: the monotonic time of the last byte read, the bytes
 * read, those that were not the expected ones (and any on a silent port), the ports that got all
 * theirs, the median and worst monotonic time of a port's first bytes, the counts of the two
 * events and where the pinning events were, the three most frequent places ("-" for none). Then
 * closes the ports and waits for "quit".
 */
public final class ManyPortsBench {
    private ManyPortsBench() {}

    private static void reply(String line) {
        System.out.println("@" + line);
        System.out.flush();
    }

    /**
     * One port's reader: reads until {@code total} bytes came, checking each; on a silent port
     * (which is sent nothing) until the port is closed, every byte a bad one.
     */
    private static final class Reader implements Runnable {
        final SerialPort port;
        final int seed;
        final long total;
        final boolean silent;
        final CountDownLatch finished;
        final AtomicLong received;
        long got;
        long bad;
        volatile long firstAt;
        volatile long lastAt;

        Reader(SerialPort port, int index, long total, boolean silent, CountDownLatch finished,
                AtomicLong received) {
            this.port = port;
            this.seed = (7 * index) & 0xff;
            this.total = total;
            this.silent = silent;
            this.finished = finished;
            this.received = received;
        }

        @Override
        public void run() {
            byte[] buf = new byte[16384];
            try {
                while (silent || got < total) {
                    int n = port.read(buf, 0, (int) Math.min(buf.length, silent ? buf.length : total - got), -1);
                    if (n < 0) {
                        break;
                    }
                    if (silent) {
                        bad += n;
                        continue;
                    }
                    if (firstAt == 0 && n > 0) {
                        firstAt = System.nanoTime();
                    }
                    int expected = (int) ((seed + got) & 0xff);
                    for (int k = 0; k < n; k++) {
                        if (buf[k] != (byte) (expected + k)) {
                            bad++;
                        }
                    }
                    got += n;
                    received.addAndGet(n);
                }
                lastAt = System.nanoTime();
            } catch (IOException e) {
                // the port was closed at the deadline
            } finally {
                if (!silent && got >= total) {
                    finished.countDown();
                }
            }
        }
    }

    public static void main(String[] args) throws Exception {
        boolean virtual = args[0].equals("virtual");
        List<String> paths = Files.readAllLines(Path.of(args[1]));
        long total = Long.parseLong(args[2]);
        long deadlineMillis = Long.parseLong(args[3]);
        Path jfr = Path.of(args[4]);
        int silent = args.length > 5 ? Integer.parseInt(args[5]) : 0;

        Recording recording = new Recording();
        recording.enable("jdk.VirtualThreadPinned").withThreshold(Duration.ZERO).withStackTrace();
        recording.enable("jdk.VirtualThreadSubmitFailed").withStackTrace();
        recording.start();
        // The warm-up runs under the recording (reads may take other paths while one records)
        // and its events are not counted.
        if (!Boolean.getBoolean("bench.coldStart")) {
            warmUp(virtual);
        }
        Instant counted = Instant.now();

        CountDownLatch finished = new CountDownLatch(paths.size() - silent);
        AtomicLong received = new AtomicLong();
        List<SerialPort> ports = new ArrayList<>();
        List<Reader> readers = new ArrayList<>();
        List<Thread> threads = new ArrayList<>();
        for (int i = 0; i < paths.size(); i++) {
            SerialPort port = SerialPort.open(paths.get(i), SerialPortSettings.DEFAULT);
            ports.add(port);
            Reader reader = new Reader(port, i, total, i < silent, finished, received);
            readers.add(reader);
            Thread.Builder builder = virtual ? Thread.ofVirtual() : Thread.ofPlatform().daemon(true);
            threads.add(builder.name("bench-read-" + i).unstarted(reader));
        }
        for (Thread t : threads) {
            t.start();
        }
        reply("ready " + ProcessHandle.current().pid());
        boolean all = finished.await(deadlineMillis, TimeUnit.MILLISECONDS);
        long doneAt = System.nanoTime();
        recording.stop();

        for (SerialPort port : ports) {
            port.close();
        }
        long joinBy = System.nanoTime() + TimeUnit.SECONDS.toNanos(10);  // for all of them
        for (Thread t : threads) {
            t.join(Math.max(1, TimeUnit.NANOSECONDS.toMillis(joinBy - System.nanoTime())));
        }
        long last = 0;
        long bad = 0;
        int complete = 0;
        List<Long> firsts = new ArrayList<>();
        for (Reader r : readers) {
            bad += r.bad;
            if (r.silent) {
                continue;
            }
            if (r.got >= total) {
                complete++;
                last = Math.max(last, r.lastAt);
            }
            // a port that got nothing counts as first served at the end
            firsts.add(r.firstAt != 0 ? r.firstAt : doneAt);
        }
        if (!all) {
            last = doneAt;
        }
        long[] first = firsts.stream().mapToLong(Long::longValue).sorted().toArray();

        recording.dump(jfr);
        recording.close();
        Map<String, Integer> counts = new TreeMap<>();
        Map<String, Integer> pinnedAt = new TreeMap<>();
        for (RecordedEvent e : RecordingFile.readAllEvents(jfr)) {
            if (e.getStartTime().isBefore(counted)) {
                continue;
            }
            String type = e.getEventType().getName();
            counts.merge(type, 1, Integer::sum);
            if (type.equals("jdk.VirtualThreadPinned") && e.getStackTrace() != null) {
                pinnedAt.merge(where(e.getStackTrace().getFrames()), 1, Integer::sum);
            }
        }
        String where = pinnedAt.entrySet().stream()
                .sorted(Map.Entry.<String, Integer>comparingByValue().reversed()).limit(3)
                .map(w -> w.getKey() + ":" + w.getValue()).reduce((a, b) -> a + ";" + b).orElse("-");
        reply("done " + last + " " + received.get() + " " + bad + " " + complete + " "
                + first[first.length / 2] + " " + first[first.length - 1] + " "
                + counts.getOrDefault("jdk.VirtualThreadPinned", 0) + " "
                + counts.getOrDefault("jdk.VirtualThreadSubmitFailed", 0) + " " + where);

        BufferedReader in = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8));
        String line;
        while ((line = in.readLine()) != null && !line.trim().equals("quit")) {
            // only "quit" is understood
        }
        reply("bye");
        System.exit(0);
    }

    /**
     * Where a thread was pinned: the innermost frame and, when that is not the library's, the
     * innermost of the library's ("Class.method<-Class.method").
     */
    private static String where(List<RecordedFrame> frames) {
        if (frames.isEmpty()) {
            return "-";
        }
        String inner = frameName(frames.get(0));
        return frames.stream().filter(f -> f.getMethod().getType().getName().startsWith("com.corvid."))
                .findFirst().map(f -> f == frames.get(0) ? inner : inner + "<-" + frameName(f)).orElse(inner);
    }

    private static String frameName(RecordedFrame frame) {
        String type = frame.getMethod().getType().getName();
        return type.substring(type.lastIndexOf('.') + 1) + "." + frame.getMethod().getName();
    }

    /**
     * Reads a few times through a port on a pseudo-terminal of its own, on a thread of the kind
     * the readers are, each read waiting before the bytes come: the classes of the waiting read
     * are loaded before the recording starts, so that it shows the steady state of the readers
     * and not a thousand threads loading the same classes at once.
     */
    private static void warmUp(boolean virtual) throws Exception {
        try (PtyPair pty = PtyPair.open();
                SerialPort port = SerialPort.open(pty.slavePath(), SerialPortSettings.DEFAULT)) {
            for (int round = 0; round < 3; round++) {
                byte[] buf = new byte[16];
                Runnable read = () -> {
                    try {
                        port.read(buf, 0, buf.length, -1);
                    } catch (IOException e) {
                        throw new UncheckedIOException(e);
                    }
                };
                Thread reader = (virtual ? Thread.ofVirtual() : Thread.ofPlatform()).start(read);
                Thread.sleep(50);
                pty.write(new byte[] {1, 2, 3});
                reader.join();
            }
        }
    }
}
