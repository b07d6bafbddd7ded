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
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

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

    @Test
    void aThrowingListenerDoesNotEndTheWatch() throws Exception {
        Recorder recorder = new Recorder() {
            @Override
            public void portAdded(PortDescriptor port) {
                super.portAdded(port);
                if (port.device().endsWith("/first")) throw new IllegalStateException("listener fault");
            }
        };
        try (PortWatch watch = PortDiscovery.watch(recorder)) {
            assertTrue(watch.initialPorts().isEmpty());
            charDevice("/dev/term/first", 240, 0);
            assertEquals("+/dev/term/first", recorder.next());
            charDevice("/dev/term/second", 240, 1);
            assertEquals("+/dev/term/second", recorder.next());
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
