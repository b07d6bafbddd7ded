// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.lang.management.ManagementFactory;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.CopyOnWriteArrayList;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import java.util.concurrent.atomic.AtomicLong;
import org.junit.jupiter.api.Test;

/**
 * Both USB serial devices through unplug and replug cycles with every byte checked. Each cycle
 * opens the adapter (ftdi_sio; the host end sends back what it gets) and the CDC-ACM device
 * with the gadget's end, runs counter streams both ways on both devices at once with a listener
 * on every port, leaves a read blocked on every port, unplugs both (QMP device_del; unloading
 * the gadget's module, which hangs up the gadget's end too), checks that each blocked read ended
 * with end of stream or an {@link IOException}, that one hang-up event came and that a write
 * fails, closes and plugs both back. At the end the process's descriptors, the library's
 * threads, the heap after a full collection and the resident memory are compared with what they
 * were once every lane had run once, and the figures go to the log in one line ("rig: soak: ...").
 *
 * <p>The soak runs {@link #DEFAULT_CYCLES} cycles or {@link #DEFAULT_SECONDS} seconds, whichever
 * ends first; HALCYON_RIG_SOAK_CYCLES and HALCYON_RIG_SOAK_SECONDS on the host ask for others. A
 * cycle starts only while more than {@link #RESERVE_SECONDS} of the rig's time limit are left,
 * for the classes that follow: raise HALCYON_RIG_TIMEOUT for a longer soak. Known behaviour of
 * the emulated adapter is counted, not failed: a request of ftdi_sio under way as the adapter
 * goes can hold the unplug up for about 5 s, and the descriptor with it (then the hang-up comes
 * late and the next open may find the device in use for a moment).
 */
class SoakRigTest {
    private static final int DEFAULT_CYCLES = 60;
    private static final int DEFAULT_SECONDS = 120;
    private static final int RESERVE_SECONDS = 180;
    /** Bytes of one stream in one cycle, varied by the cycle so chunk edges move. */
    private static final int STREAM_BYTES = 16 * 1024;
    /** Write sizes, taken in turn: single bytes, odd sizes, more than a USB packet and a page. */
    private static final int[] CHUNKS = {1, 7, 64, 509, 4096, 3001, 62};
    private static final long SLOW_MILLIS = 1000;
    /** Bytes sent after a stream that wait unread until the listener tells of them. */
    private static final int TAIL_BYTES = 100;

    /** How a lane's port opens in a cycle. */
    @FunctionalInterface
    interface Opener {
        SerialPort open(RigUsb usb, int cycle) throws Exception;
    }

    /**
     * A device under the soak, how its port opens, and the event its listener gets when the device
     * goes. A port of the adapter gets its bytes back from the host; a lane of the CDC-ACM device
     * also opens the gadget's end and streams both ways. Lanes of one device take turns, one per
     * cycle.
     */
    record Lane(String name, RigUsb usb, Opener opener, SerialPortEvent.Type gone) {}

    // The figures, summed over every lane and cycle.
    private final AtomicLong bytesChecked = new AtomicLong();
    private final AtomicLong wrongBytes = new AtomicLong();
    private final AtomicLong missingBytes = new AtomicLong();
    private final AtomicLong blockedReads = new AtomicLong();
    private final AtomicLong readsAtEnd = new AtomicLong();
    private final AtomicLong readsFailed = new AtomicLong();
    private final AtomicLong hangups = new AtomicLong();
    private final AtomicLong refusedWrites = new AtomicLong();
    private final AtomicLong slowHangups = new AtomicLong();
    private final AtomicLong slowReleases = new AtomicLong();
    private final AtomicLong inUseRetries = new AtomicLong();
    private long worstUnplugMillis;
    private long worstHangupMillis;
    /** What went wrong, with the evidence; the soak fails if this is not empty. */
    private final List<String> faults = new CopyOnWriteArrayList<>();

    private final List<Lane> lanes = List.of(
            new Lane("adapter", RigUsb.ADAPTER, this::byPathOrById, SerialPortEvent.Type.HANGUP),
            new Lane("acm", RigUsb.ACM, this::byPathOrById, SerialPortEvent.Type.HANGUP),
            new Lane("adapter, following", RigUsb.ADAPTER, this::following, SerialPortEvent.Type.DEVICE_GONE),
            new Lane("acm, following", RigUsb.ACM, this::following, SerialPortEvent.Type.DEVICE_GONE));

    /** Cycles until every lane has had its turn: the most lanes any one device has. */
    private int warmUpCycles() {
        Map<RigUsb, Integer> perDevice = new LinkedHashMap<>();
        for (Lane lane : lanes) perDevice.merge(lane.usb(), 1, Integer::sum);
        return perDevice.values().stream().max(Integer::compare).orElse(1);
    }

    /** The lanes of a cycle: of each device's lanes, the one whose turn it is. */
    private List<Lane> lanesOf(int cycle) {
        Map<RigUsb, List<Lane>> byDevice = new LinkedHashMap<>();
        for (Lane lane : lanes) byDevice.computeIfAbsent(lane.usb(), usb -> new ArrayList<>()).add(lane);
        List<Lane> turn = new ArrayList<>();
        for (List<Lane> of : byDevice.values()) turn.add(of.get(cycle % of.size()));
        return turn;
    }

    /** The byte at position {@code i} of a stream: a big-endian word counter from {@code seed}. */
    static byte pattern(long seed, long i) {
        long word = seed + (i >>> 2);
        return (byte) (word >>> (8 * (3 - (i & 3))));
    }

    /** The device path in even cycles, the by-id link in odd ones. */
    private SerialPort byPathOrById(RigUsb usb, int cycle) throws Exception {
        return openRetrying(cycle % 2 == 0 ? usb.path() : usb.byId());
    }

    /**
     * A port that follows its device, by its by-id link, whose reads and writes fail in a gap:
     * the blocked read at the unplug ends with DeviceGoneException, its listener hears DEVICE_GONE.
     */
    private SerialPort following(RigUsb usb, int cycle) throws Exception {
        FollowOptions failInGap = FollowOptions.DEFAULT.withReads(FollowOptions.Gap.FAIL);
        String identity = usb.byId();
        return openRetrying(() -> SerialPort.openFollowing(identity, SerialPortSettings.DEFAULT, failInGap));
    }

    /** Opens, waiting out up to 10 s in which the device is still in use (counted). */
    private SerialPort openRetrying(String name) throws Exception {
        return openRetrying(() -> SerialPort.open(name));
    }

    /** An open of a port. */
    @FunctionalInterface
    private interface PortOpening {
        SerialPort open() throws IOException;
    }

    private SerialPort openRetrying(PortOpening open) throws Exception {
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(10);
        while (true) {
            try {
                return open.open();
            } catch (PortInUseException held) {
                if (System.nanoTime() > deadline) throw held;
                inUseRetries.incrementAndGet();
                Thread.sleep(100);
            }
        }
    }

    /**
     * An open port and what its listener saw: the times of the events that tell the device went
     * (hang-ups for a plain port), the data events.
     */
    private static final class Listened {
        final SerialPort port;
        final List<Long> goneAt = new CopyOnWriteArrayList<>();
        final AtomicLong dataEvents = new AtomicLong();

        Listened(SerialPort port, SerialPortEvent.Type gone) throws IOException {
            this.port = port;
            port.addListener(e -> {
                if (e.type() == gone) goneAt.add(System.nanoTime());
                if (e.type() == SerialPortEvent.Type.DATA_AVAILABLE) {
                    synchronized (dataEvents) {
                        dataEvents.incrementAndGet();
                        dataEvents.notifyAll();
                    }
                }
            });
        }

        /** Waits up to {@code millis} for a data event after the first {@code seen}. */
        boolean awaitDataEvent(long seen, long millis) throws InterruptedException {
            long deadline = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(millis);
            synchronized (dataEvents) {
                while (dataEvents.get() <= seen) {
                    long left = TimeUnit.NANOSECONDS.toMillis(deadline - System.nanoTime());
                    if (left <= 0) return false;
                    dataEvents.wait(left);
                }
            }
            return true;
        }
    }

    /** One lane's ports in one cycle: the device's, and the gadget's end for the CDC-ACM device. */
    private final class Open implements AutoCloseable {
        final Lane lane;
        final Listened port;
        final Listened gadget;
        final String device;

        Open(Lane lane, int cycle) throws Exception {
            this.lane = lane;
            SerialPort far = null;
            SerialPort opened = null;
            try {
                if (lane.usb() == RigUsb.ACM) far = openRetrying(RigHost.device("gadget"));
                opened = lane.opener().open(lane.usb(), cycle);
                this.port = new Listened(opened, lane.gone());
                this.gadget = far == null ? null : new Listened(far, SerialPortEvent.Type.HANGUP);
            } catch (Exception | Error e) {
                if (opened != null) opened.close();
                if (far != null) far.close();
                throw e;
            }
            this.device = opened.getDevice();
        }

        /** The lane's ports: the device's, then the gadget's end if there is one. */
        List<Listened> ends() {
            return gadget == null ? List.of(port) : List.of(port, gadget);
        }

        /** Closes both ports; a failing close is a fault, and the other port still closes. */
        @Override
        public void close() {
            for (Listened l : ends()) {
                try {
                    l.port.close();
                } catch (IOException | RuntimeException e) {
                    faults.add(lane.name() + ": close of " + l.port.getName() + " failed: " + e);
                }
            }
        }
    }

    /**
     * Writes a counter stream into {@code from} and checks every byte {@code to} reads of it, with
     * reads under way while the bytes come; then a tail of {@link #TAIL_BYTES} that is read only
     * once {@code to}'s listener has told of it.
     */
    private Future<?> stream(ExecutorService pool, SerialPort from, Listened to, int length, long seed,
            String what) {
        CountDownLatch streamRead = new CountDownLatch(1);
        long total = length + TAIL_BYTES;
        Future<?> writer = pool.submit(() -> {
            byte[] chunk = new byte[4096];
            long at = 0;
            for (int k = 0; at < total; k++) {
                if (at == length && !streamRead.await(30, TimeUnit.SECONDS)) break;
                int n = (int) Math.min(CHUNKS[k % CHUNKS.length], (at < length ? length : total) - at);
                for (int i = 0; i < n; i++) chunk[i] = pattern(seed, at + i);
                from.write(chunk, 0, n);
                at += n;
            }
            return null;
        });
        return pool.submit(() -> {
            byte[] buffer = new byte[4096];
            long got = 0;
            String firstWrong = null;
            while (got < total) {
                if (got == length) {
                    long seen = to.dataEvents.get();
                    streamRead.countDown();
                    if (!to.awaitDataEvent(seen, 10_000)) {
                        faults.add(what + ": no data event within 10 s for bytes waiting unread");
                    }
                }
                int n = to.port.read(buffer, 0, (int) Math.min(buffer.length, (got < length ? length : total) - got),
                        10_000);
                if (n <= 0) break;  // nothing for 10 s, or the end of the stream
                for (int i = 0; i < n; i++) {
                    byte want = pattern(seed, got + i);
                    if (buffer[i] != want) {
                        wrongBytes.incrementAndGet();
                        if (firstWrong == null) {
                            firstWrong = String.format("first wrong byte at %d: 0x%02x where 0x%02x belongs", got + i,
                                    buffer[i] & 0xFF, want & 0xFF);
                        }
                    }
                }
                got += n;
            }
            streamRead.countDown();
            bytesChecked.addAndGet(got);
            missingBytes.addAndGet(total - got);
            if (firstWrong != null || got < total) {
                faults.add(what + ": " + got + " of " + total + " bytes came"
                        + (firstWrong == null ? "" : ", " + firstWrong));
            }
            try {
                writer.get(10, TimeUnit.SECONDS);
            } catch (Exception e) {
                faults.add(what + ": the writer did not finish: " + e);
            }
            return null;
        });
    }

    /** A read with no limit on the port; its result is its count, or the exception it threw. */
    private static Future<Object> blockedRead(ExecutorService pool, SerialPort port) {
        return pool.submit(() -> {
            try {
                return (Object) port.read(new byte[16], 0, 16, -1);
            } catch (IOException e) {
                return e;
            }
        });
    }

    /** A read blocked at the unplug must end, with end of stream or an IOException. */
    private void checkEnded(Future<Object> read, SerialPort port, String what) throws Exception {
        Object result;
        try {
            result = read.get(15, TimeUnit.SECONDS);
        } catch (TimeoutException hung) {
            faults.add(what + ": a read blocked at the unplug still waits 15 s later");
            port.close();
            return;
        }
        if (result instanceof IOException) {
            readsFailed.incrementAndGet();
        } else if (Integer.valueOf(-1).equals(result)) {
            readsAtEnd.incrementAndGet();
        } else {
            faults.add(what + ": a read blocked at the unplug returned " + result);
        }
    }

    /**
     * After the unplug, on one port: the read blocked there ended, one event came that tells the
     * device went (within
     * 10 s: the adapter's driver can hold the unplug about 5 s) and a write is refused.
     */
    private void checkUnplugged(Listened end, Future<Object> read, long start, String what) throws Exception {
        blockedReads.incrementAndGet();
        checkEnded(read, end.port, what);
        long deadline = start + TimeUnit.SECONDS.toNanos(10);
        while (end.goneAt.isEmpty() && System.nanoTime() < deadline) Thread.sleep(5);
        Thread.sleep(100);  // room for a second, wrong event
        if (end.goneAt.size() != 1) {
            faults.add(what + ": " + end.goneAt.size() + " events of the device's end within 10 s of the unplug");
        } else {
            hangups.incrementAndGet();
            long ms = TimeUnit.NANOSECONDS.toMillis(end.goneAt.get(0) - start);
            worstHangupMillis = Math.max(worstHangupMillis, ms);
            if (ms > SLOW_MILLIS) slowHangups.incrementAndGet();
        }
        try {
            end.port.write(new byte[] {1}, 0, 1);
            faults.add(what + ": a write after the unplug succeeded");
        } catch (IOException refused) {
            refusedWrites.incrementAndGet();
        }
    }

    private static long millisSince(long start) {
        return TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - start);
    }

    private void cycle(RigHost host, int cycle) throws Exception {
        ExecutorService pool = Executors.newCachedThreadPool();
        List<Open> open = new ArrayList<>();
        boolean unplugged = false;
        try {
            for (Lane lane : lanesOf(cycle)) open.add(new Open(lane, cycle));
            int length = STREAM_BYTES + (cycle % 5) * 1013;
            List<Future<?>> streams = new ArrayList<>();
            for (int l = 0; l < open.size(); l++) {
                Open o = open.get(l);
                long seed = ((long) cycle << 20) + ((long) l << 16);
                String what = "cycle " + cycle + ", " + o.lane.name();
                if (o.gadget == null) {
                    streams.add(stream(pool, o.port.port, o.port, length, seed, what + " there and back"));
                } else {
                    streams.add(stream(pool, o.port.port, o.gadget, length, seed, what + " to the gadget"));
                    streams.add(stream(pool, o.gadget.port, o.port, length, seed + 0x8000, what + " from the gadget"));
                }
            }
            for (Future<?> s : streams) s.get(120, TimeUnit.SECONDS);

            // A read waits on every port, the gadget's end too (unloading the gadget hangs it up).
            List<List<Future<Object>>> reads = new ArrayList<>();
            for (Open o : open) {
                List<Future<Object>> lane = new ArrayList<>();
                for (Listened end : o.ends()) lane.add(blockedRead(pool, end.port));
                reads.add(lane);
            }
            Thread.sleep(300);  // the reads wait
            long[] start = new long[open.size()];
            unplugged = true;
            for (int l = 0; l < open.size(); l++) {
                Open o = open.get(l);
                start[l] = System.nanoTime();
                if (o.lane.usb() == RigUsb.ADAPTER) {
                    worstUnplugMillis = Math.max(worstUnplugMillis, host.unplug(RigHost.USB_ADAPTER));
                } else {
                    o.lane.usb().unplug(host);
                }
            }
            for (int l = 0; l < open.size(); l++) {
                Open o = open.get(l);
                for (int e = 0; e < o.ends().size(); e++) {
                    Listened end = o.ends().get(e);
                    checkUnplugged(end, reads.get(l).get(e), start[l],
                            "cycle " + cycle + ", " + o.lane.name() + (end == o.gadget ? " (gadget's end)" : ""));
                }
            }
        } finally {
            for (Open o : open) o.close();
            for (Open o : open) {
                long closed = System.nanoTime();
                long deadline = closed + TimeUnit.SECONDS.toNanos(10);
                while (RigHost.descriptorsOn(o.device) > 0 && System.nanoTime() < deadline) Thread.sleep(10);
                if (RigHost.descriptorsOn(o.device) > 0) {
                    faults.add("cycle " + cycle + ", " + o.lane.name() + ": " + o.device + " held 10 s after close");
                } else if (millisSince(closed) > SLOW_MILLIS) {
                    slowReleases.incrementAndGet();
                }
            }
            pool.shutdownNow();
            if (!pool.awaitTermination(10, TimeUnit.SECONDS)) faults.add("cycle " + cycle + ": soak threads left");
            if (unplugged) {
                for (Open o : open) o.lane.usb().plug(host);
            }
        }
    }

    /** What the process holds between cycles (every port closed, both devices plugged in). */
    record Holdings(int descriptors, int libraryThreads, int tasks, long heapKiB, long rssKiB, List<String> open) {
        static Holdings sample() throws Exception {
            for (int i = 0; i < 3; i++) {
                System.gc();
                Thread.sleep(100);
            }
            // The library's threads end shortly after their port's close.
            int library = countLibraryThreads();
            for (long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(2);
                    library > 0 && System.nanoTime() < deadline; library = countLibraryThreads()) {
                Thread.sleep(20);
            }
            long heap = ManagementFactory.getMemoryMXBean().getHeapMemoryUsage().getUsed() >> 10;
            return new Holdings(count("/proc/self/fd"), library, count("/proc/self/task"), heap, readRssKiB(),
                    openFiles());
        }

        /** What each descriptor leads to, to name the ones a leak adds. */
        private static List<String> openFiles() throws IOException {
            List<String> open = new ArrayList<>();
            try (DirectoryStream<Path> entries = Files.newDirectoryStream(Path.of("/proc/self/fd"))) {
                for (Path fd : entries) {
                    try {
                        open.add(Files.readSymbolicLink(fd).toString());
                    } catch (IOException gone) {
                        // the directory stream's own descriptor, closed by now
                    }
                }
            }
            return open;
        }

        /** The descriptors open now that were not in {@code before}, by what they lead to. */
        List<String> addedSince(Holdings before) {
            List<String> added = new ArrayList<>(open);
            for (String was : before.open) added.remove(was);
            return added;
        }

        private static int countLibraryThreads() {
            return (int) Thread.getAllStackTraces().keySet().stream()
                    .filter(t -> t.getName().startsWith("halcyon-"))
                    .count();
        }

        private static int count(String dir) throws IOException {
            int n = 0;
            try (DirectoryStream<Path> entries = Files.newDirectoryStream(Path.of(dir))) {
                for (Path ignored : entries) n++;
            }
            return n;
        }

        static long readRssKiB() throws IOException {
            for (String line : Files.readAllLines(Path.of("/proc/self/status"))) {
                if (line.startsWith("VmRSS:")) return Long.parseLong(line.replaceAll("\\D", ""));
            }
            return -1;
        }
    }

    /** RSS after the first cycle, a quarter, half and three quarters of them, and the last. */
    private static String rssTrend(List<Long> rss) {
        if (rss.isEmpty()) return "-";
        List<String> at = new ArrayList<>();
        int last = rss.size() - 1;
        for (int q = 0; q <= 4; q++) at.add(mib(rss.get(q == 0 ? 0 : last * q / 4)));
        return String.join(", ", at);
    }

    private static String mib(long kib) {
        return String.format("%.1f", kib / 1024.0);
    }

    @Test
    void cyclesOfTrafficAndUnplugs() throws Exception {
        try (RigHost host = RigHost.connect()) {
            int asked = Integer.parseInt(host.setting("HALCYON_RIG_SOAK_CYCLES", String.valueOf(DEFAULT_CYCLES)));
            long seconds = Long.parseLong(host.setting("HALCYON_RIG_SOAK_SECONDS", String.valueOf(DEFAULT_SECONDS)));
            long started = System.nanoTime();
            host.clear(RigHost.USB_ADAPTER);
            host.echo(RigHost.USB_ADAPTER, true);
            Holdings before = null;
            Holdings after = null;
            List<Long> rssAfterCycle = new ArrayList<>();
            int cycles = 0;
            String stopped = "";
            try {
                for (; cycles < asked; cycles++) {
                    int left = host.secondsLeft();
                    if (cycles > 0 && left <= RESERVE_SECONDS) {
                        stopped = " (stopped by the rig's time limit, " + left + " s left)";
                        break;
                    }
                    if (cycles > 0 && millisSince(started) >= seconds * 1000) {
                        stopped = " (stopped by the soak's time, " + seconds + " s)";
                        break;
                    }
                    cycle(host, cycles);
                    // The baseline once every lane has run once: what a kind of port sets up for
                    // the process the first time (and keeps) is not a leak of the cycles after.
                    if (cycles == warmUpCycles() - 1) before = Holdings.sample();
                    rssAfterCycle.add(Holdings.readRssKiB());
                }
                after = Holdings.sample();
            } finally {
                host.echo(RigHost.USB_ADAPTER, false);
                host.clear(RigHost.USB_ADAPTER);
                Holdings b = before;
                Holdings a = after;
                String holdings = b == null || a == null ? "not sampled"
                        : "descriptors " + b.descriptors() + " -> " + a.descriptors()
                                + ", library threads " + b.libraryThreads() + " -> " + a.libraryThreads()
                                + ", process threads " + b.tasks() + " -> " + a.tasks()
                                + ", heap after GC " + mib(b.heapKiB()) + " -> " + mib(a.heapKiB()) + " MiB"
                                + ", RSS " + mib(b.rssKiB()) + " -> " + mib(a.rssKiB()) + " MiB";
                System.out.println("rig: soak: " + cycles + " cycles of " + asked + stopped + " in "
                        + TimeUnit.NANOSECONDS.toSeconds(System.nanoTime() - started) + " s, " + lanesOf(0).size()
                        + " devices unplugged each; bytes checked " + bytesChecked + ", wrong bytes " + wrongBytes
                        + ", missing bytes " + missingBytes + "; blocked reads at the unplug " + blockedReads
                        + " (end of stream " + readsAtEnd + ", IOException " + readsFailed + "), hang-up events "
                        + hangups + ", writes refused after the unplug " + refusedWrites + "; " + holdings
                        + " (first figure after " + warmUpCycles() + " cycles, every lane once, second at the end); worst adapter unplug " + worstUnplugMillis
                        + " ms; hang-up events later than 1 s " + slowHangups + ", worst " + worstHangupMillis
                        + " ms; devices released later than 1 s after close " + slowReleases
                        + "; opens retried while in use " + inUseRetries + "; RSS at cycle 1, 1/4, 1/2, 3/4, last "
                        + rssTrend(rssAfterCycle) + " MiB; faults " + faults.size());
                for (String fault : faults) System.out.println("rig: soak fault: " + fault);
            }
            assertTrue(faults.isEmpty(), faults::toString);
            if (before != null) {
                assertTrue(after.descriptors() <= before.descriptors(),
                        "descriptors " + before.descriptors() + " -> " + after.descriptors() + ", added: "
                                + after.addedSince(before));
                assertTrue(after.libraryThreads() <= before.libraryThreads(),
                        "library threads " + before.libraryThreads() + " -> " + after.libraryThreads());
                assertTrue(after.heapKiB() - before.heapKiB() < 16 * 1024,
                        "heap after GC grew from " + before.heapKiB() + " to " + after.heapKiB() + " KiB");
                assertTrue(after.rssKiB() - before.rssKiB() < 64 * 1024,
                        "RSS grew from " + before.rssKiB() + " to " + after.rssKiB() + " KiB");
            }
        }
    }
}
