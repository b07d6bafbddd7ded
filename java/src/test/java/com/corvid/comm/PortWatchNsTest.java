// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import static com.corvid.comm.DiscoveryFixture.charDevice;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.Set;
import java.util.TreeSet;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.CopyOnWriteArrayList;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.logging.Handler;
import java.util.logging.Level;
import java.util.logging.LogRecord;
import java.util.logging.Logger;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.EnumSource;
import org.junit.jupiter.params.provider.MethodSource;

/** The port watch over real device nodes created and removed in the private /dev. */
class PortWatchNsTest {
    private static final long WAIT_SECONDS = 5;

    /** Records each report as "+name" or "-name"; the ports it believes present in {@link #present}. */
    static class Recorder implements PortWatch.Listener {
        final BlockingQueue<String> reports = new LinkedBlockingQueue<>();
        final Set<String> present = ConcurrentHashMap.newKeySet();
        final List<PortDescriptor> removed = new ArrayList<>();
        volatile Thread caller;

        @Override
        public void portAdded(PortDescriptor port) {
            caller = Thread.currentThread();
            assertTrue(present.add(port.device()), "reported twice: " + port);
            reports.add("+" + port.device());
        }

        @Override
        public synchronized void portRemoved(PortDescriptor port) {
            assertTrue(present.remove(port.device()), "removal of a port never reported: " + port);
            removed.add(port);
            reports.add("-" + port.device());
        }

        String next() throws InterruptedException {
            String report = reports.poll(WAIT_SECONDS, TimeUnit.SECONDS);
            assertNotNull(report, "no report within " + WAIT_SECONDS + " s");
            return report;
        }
    }

    @BeforeEach
    @AfterEach
    void reset() throws IOException {
        DiscoveryFixture.reset();
    }

    private static Set<String> describedNow() throws IOException {
        Set<String> names = new TreeSet<>();
        for (PortDescriptor d : PortDiscovery.describeSerialPorts()) names.add(d.device());
        return names;
    }

    @Test
    void arrivalsAndRemovalsAsDirectoriesComeAndGo() throws Exception {
        charDevice("/dev/term/a", 240, 0);
        Recorder recorder = new Recorder();
        try (PortWatch watch = PortDiscovery.watch(recorder)) {
            assertTrue(watch.initialPorts().stream().anyMatch(d -> d.device().equals("/dev/term/a")));
            recorder.present.addAll(describedNow());
            // A directory created after the watch started is watched too.
            charDevice("/dev/cua/b", 240, 1);
            assertEquals("+/dev/cua/b", recorder.next());
            charDevice("/dev/term/c", 240, 2);
            assertEquals("+/dev/term/c", recorder.next());
            Files.delete(Paths.get("/dev/term/a"));
            assertEquals("-/dev/term/a", recorder.next());
            assertEquals("/dev/term/a", recorder.removed.get(0).device());
            // The whole directory goes and comes back.
            DiscoveryFixture.shell("rm -rf /dev/term");
            assertEquals("-/dev/term/c", recorder.next());
            charDevice("/dev/term/d", 240, 3);
            assertEquals("+/dev/term/d", recorder.next());
            // Entries that are not serial ports are passed over.
            DiscoveryFixture.file("/dev/fixture/notes", "x");
            assertNull(recorder.reports.poll(300, TimeUnit.MILLISECONDS));
            assertEquals(PortWatch.THREAD_NAME, recorder.caller.getName());
            assertTrue(recorder.caller.isDaemon());
        }
    }

    private static boolean watchThreadAlive() {
        return Thread.getAllStackTraces().keySet().stream()
                .anyMatch(t -> t.getName().equals(PortWatch.THREAD_NAME) && t.isAlive());
    }

    @Test
    void closeEndsTheThreadAndTheReports() throws Exception {
        Recorder recorder = new Recorder();
        PortWatch watch = PortDiscovery.watch(recorder);
        assertTrue(watchThreadAlive());
        watch.close();
        assertFalse(watchThreadAlive());
        watch.close();
        charDevice("/dev/term/late", 240, 9);
        assertNull(recorder.reports.poll(500, TimeUnit.MILLISECONDS));
    }

    /** Records what the port watch logs, by its logger. */
    static final class LogCapture extends Handler implements AutoCloseable {
        /** Held here: the logging system keeps loggers only weakly. */
        private final Logger logger = Logger.getLogger(PortWatch.class.getName());
        final List<LogRecord> records = new CopyOnWriteArrayList<>();

        LogCapture() {
            logger.addHandler(this);
        }

        @Override
        public void publish(LogRecord record) {
            records.add(record);
        }

        @Override
        public void flush() {}

        @Override
        public void close() {
            logger.removeHandler(this);
        }
    }

    private static int recurse(int depth) {
        return recurse(depth + 1) + 1;
    }

    @SuppressWarnings("unchecked")
    private static <T extends Throwable> void sneakyThrow(Throwable t) throws T {
        throw (T) t;
    }

    /** What a listener throws, and the class the log must show. */
    record Fault(String name, Runnable thrower, Class<? extends Throwable> logged) {
        @Override
        public String toString() {
            return name;
        }
    }

    static Stream<Fault> listenerFaults() {
        return Stream.of(
                new Fault("runtime exception", () -> {
                    throw new IllegalStateException("listener fault");
                }, IllegalStateException.class),
                new Fault("stack overflow", () -> recurse(0), StackOverflowError.class),
                new Fault("out of memory", () -> {
                    throw new OutOfMemoryError("listener fault");
                }, OutOfMemoryError.class),
                new Fault("assertion error", () -> {
                    throw new AssertionError("listener fault");
                }, AssertionError.class),
                new Fault("undeclared checked exception", () -> sneakyThrow(new IOException("listener fault")),
                        IOException.class));
    }

    /** Whatever a listener throws is logged with the port it was about, and the watch goes on. */
    @ParameterizedTest
    @MethodSource("listenerFaults")
    void aThrowingListenerDoesNotEndTheWatch(Fault fault) throws Exception {
        Recorder recorder = new Recorder() {
            @Override
            public void portAdded(PortDescriptor port) {
                super.portAdded(port);
                if (port.device().endsWith("/first")) fault.thrower().run();
            }
        };
        try (LogCapture log = new LogCapture(); PortWatch watch = PortDiscovery.watch(recorder)) {
            assertTrue(watch.initialPorts().isEmpty());
            charDevice("/dev/term/first", 240, 0);
            assertEquals("+/dev/term/first", recorder.next());
            charDevice("/dev/term/second", 240, 1);
            assertEquals("+/dev/term/second", recorder.next());
            assertTrue(watchThreadAlive());
            assertTrue(log.records.stream().anyMatch(r -> r.getLevel() == Level.WARNING
                            && fault.logged().isInstance(r.getThrown())
                            && r.getMessage().contains("/dev/term/first")),
                    "logged: " + log.records.stream().map(r -> r.getMessage() + " " + r.getThrown()).toList());
        }
    }

    /** How a listener call blocks until the test lets it go. */
    enum Block {
        /** In a wait that an interrupt ends (the listener then returns). */
        INTERRUPTIBLE,
        /** In a wait that goes on through interrupts. */
        UNINTERRUPTIBLE
    }

    /** A listener whose first call blocks as {@link Block} says until {@link #release}. */
    static final class BlockingListener extends Recorder {
        final CountDownLatch entered = new CountDownLatch(1);
        final CountDownLatch release = new CountDownLatch(1);
        final Block block;
        volatile boolean sawInterrupt;
        volatile boolean returned;

        BlockingListener(Block block) {
            this.block = block;
        }

        @Override
        public void portAdded(PortDescriptor port) {
            super.portAdded(port);
            if (entered.getCount() == 0) return;
            entered.countDown();
            try {
                for (;;) {
                    try {
                        release.await();
                        break;
                    } catch (InterruptedException e) {
                        sawInterrupt = true;
                        if (block == Block.INTERRUPTIBLE) break;
                    }
                }
            } finally {
                returned = true;
            }
        }
    }

    private static void awaitWatchThreadEnd() throws InterruptedException {
        for (int i = 0; i < 200 && watchThreadAlive(); i++) Thread.sleep(50);
        assertFalse(watchThreadAlive(), "the watch thread still runs");
    }

    /**
     * close() while a listener call blocks: it tells the call to stop (an interrupt of the watch
     * thread) and returns; a call that does not stop is left to finish, and none follows it.
     */
    @ParameterizedTest
    @EnumSource(Block.class)
    void closeReturnsWhileAListenerCallBlocks(Block block) throws Exception {
        BlockingListener listener = new BlockingListener(block);
        PortWatch watch = PortDiscovery.watch(listener);
        try {
            // Two arrivals, in one pass as a rule: the second one's call must not follow the close.
            DiscoveryFixture.shell("mkdir -p /dev/term && mknod /dev/term/first c 240 0"
                    + " && mknod /dev/term/next c 240 1");
            assertTrue(listener.entered.await(WAIT_SECONDS, TimeUnit.SECONDS), "no listener call");
            Thread closer = new Thread(watch::close, "closer");
            closer.start();
            closer.join(TimeUnit.SECONDS.toMillis(30));
            assertFalse(closer.isAlive(), "close() still waits for the blocked listener call");
            assertTrue(listener.sawInterrupt, "the listener call was told to stop");
            if (block == Block.INTERRUPTIBLE) {
                awaitWatchThreadEnd();
            } else {
                assertFalse(listener.returned, "the listener ignores interrupts: still in its call");
                listener.release.countDown();
                awaitWatchThreadEnd();
                assertEquals(1, listener.reports.size(), "listener calls after close(): " + listener.reports);
            }
        } finally {
            listener.release.countDown();
            watch.close();
        }
    }

    /** A close() that waits for a listener call ends on an interrupt and keeps the interrupt status. */
    @Test
    void anInterruptedCloseReturnsAndKeepsItsInterruptStatus() throws Exception {
        BlockingListener listener = new BlockingListener(Block.UNINTERRUPTIBLE);
        PortWatch watch = PortDiscovery.watch(listener);
        try {
            charDevice("/dev/term/first", 240, 0);
            assertTrue(listener.entered.await(WAIT_SECONDS, TimeUnit.SECONDS), "no listener call");
            AtomicBoolean interruptedAfter = new AtomicBoolean();
            Thread closer = new Thread(() -> {
                watch.close();
                interruptedAfter.set(Thread.currentThread().isInterrupted());
            }, "closer");
            closer.start();
            while (closer.getState() != Thread.State.TIMED_WAITING && closer.getState() != Thread.State.WAITING
                    && closer.isAlive()) {
                Thread.sleep(1);
            }
            closer.interrupt();
            closer.join(TimeUnit.SECONDS.toMillis(30));
            assertFalse(closer.isAlive(), "an interrupted close() still waits");
            assertTrue(interruptedAfter.get(), "close() cleared the caller's interrupt status");
        } finally {
            listener.release.countDown();
            watch.close();
        }
        awaitWatchThreadEnd();
    }

    /**
     * Entries of the port directories that are not character devices are listed by name but
     * neither described nor reported: links to directories, regular files (thousands of them),
     * directories, links to regular files, block devices.
     */
    @Test
    void entriesThatAreNotCharacterDevicesAreNotPorts() throws Exception {
        List<String> reports = new CopyOnWriteArrayList<>();
        BlockingQueue<String> real = new LinkedBlockingQueue<>();
        PortWatch.Listener listener = new PortWatch.Listener() {
            @Override
            public void portAdded(PortDescriptor port) {
                report("+" + port.device());
            }

            @Override
            public void portRemoved(PortDescriptor port) {
                report("-" + port.device());
            }

            private void report(String report) {
                reports.add(report);
                if (report.endsWith("/dev/term/real")) real.add(report);
            }
        };
        try (PortWatch watch = PortDiscovery.watch(listener)) {
            assertTrue(watch.initialPorts().isEmpty());
            DiscoveryFixture.link(".", "/dev/term/self");
            DiscoveryFixture.link("../term", "/dev/term/up");
            DiscoveryFixture.file("/dev/term/plain", "");
            DiscoveryFixture.dir("/dev/term/sub");
            DiscoveryFixture.link("/dev/term/plain", "/dev/term/tofile");
            DiscoveryFixture.shell("mknod /dev/term/disk b 242 0");
            DiscoveryFixture.shell("mkdir -p /dev/cua && cd /dev/cua && seq 1 5000 | sed 's/^/f/' | xargs touch");
            assertEquals(5006, PortDiscovery.serialPorts().size(), "the name listing lists every entry");
            // The pass that reports this port has seen every entry above; the removal's pass
            // comes after it, so once the removal is in every report of those entries would be too.
            charDevice("/dev/term/real", 240, 0);
            assertEquals("+/dev/term/real", real.poll(30, TimeUnit.SECONDS));
            Files.delete(Paths.get("/dev/term/real"));
            assertEquals("-/dev/term/real", real.poll(30, TimeUnit.SECONDS));
            long others = reports.stream().filter(r -> !r.endsWith("/dev/term/real")).count();
            assertEquals(0, others, "reports of entries that are no ports, the first: "
                    + reports.stream().filter(r -> !r.endsWith("/dev/term/real")).limit(5).toList());
            Set<String> described = describedNow();
            assertEquals(0, described.size(), "described, the first: " + described.stream().limit(5).toList());
        }
    }

    /** Thousands of creates and deletes end with the reports matching what discovery lists. */
    @Test
    void aFloodEndsConsistent() throws Exception {
        Recorder recorder = new Recorder();
        try (PortWatch watch = PortDiscovery.watch(recorder)) {
            watch.initialPorts().forEach(d -> recorder.present.add(d.device()));
            DiscoveryFixture.shell("mkdir -p /dev/term && cd /dev/term"
                    + " && for i in $(seq 1 2000); do mknod f$i c 240 $((i % 256)); done"
                    + " && for i in $(seq 1 2000); do [ $((i % 3)) -eq 0 ] || rm f$i; done");
            Set<String> expected = describedNow();
            assertEquals(666, expected.stream().filter(n -> n.startsWith("/dev/term/f")).count());
            long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(30);
            while (!new TreeSet<>(recorder.present).equals(expected) && System.nanoTime() < deadline) {
                Thread.sleep(50);
            }
            assertEquals(expected, new TreeSet<>(recorder.present));
            // Still watching afterwards.
            recorder.reports.clear();
            charDevice("/dev/cua/after", 240, 1);
            assertEquals("+/dev/cua/after", recorder.next());
        }
        assertFalse(watchThreadAlive());
    }

    /**
     * `halcyon list --watch` in a child JVM: the table, then + and - lines; its input ending
     * (as in the background of a script) does not end it, SIGTERM does.
     */
    @Test
    void toolListWatch() throws Exception {
        List<String> command = List.of(System.getProperty("java.home") + "/bin/java", "-Xcheck:jni",
                "-Djava.library.path=" + System.getProperty("java.library.path"),
                "-cp", System.getProperty("halcyon.test.classpath"), "com.corvid.comm.tool.Halcyon", "list", "--watch");
        Process child = new ProcessBuilder(command).redirectErrorStream(true).start();
        try (BufferedReader out = new BufferedReader(
                     new InputStreamReader(child.getInputStream(), StandardCharsets.UTF_8))) {
            child.getOutputStream().close();
            BlockingQueue<String> lines = new LinkedBlockingQueue<>();
            Thread reader = new Thread(() -> out.lines().forEach(lines::add));
            reader.setDaemon(true);
            reader.start();
            String header = lines.poll(60, TimeUnit.SECONDS);
            assertNotNull(header, "no table");
            assertTrue(header.startsWith("NAME"), header);
            charDevice("/dev/term/tool", 240, 5);
            assertEquals("+ /dev/term/tool  other", lines.poll(WAIT_SECONDS, TimeUnit.SECONDS));
            Files.delete(Paths.get("/dev/term/tool"));
            assertEquals("- /dev/term/tool", lines.poll(WAIT_SECONDS, TimeUnit.SECONDS));
            assertTrue(child.isAlive());
            child.destroy();
            assertTrue(child.waitFor(10, TimeUnit.SECONDS), "still running after SIGTERM");
            assertNull(lines.poll(100, TimeUnit.MILLISECONDS), "output after the reports");
        } finally {
            child.destroyForcibly();
        }
    }
}
