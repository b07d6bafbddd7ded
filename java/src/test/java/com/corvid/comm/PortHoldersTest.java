// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.corvid.comm.testing.PtyPair;
import java.io.File;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.TreeMap;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Assumptions;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * Who holds a port: real processes hold a pseudo-terminal (a second JVM with the port open and
 * locked, copies of sleep renamed as the known port-grabbers), and the holder search and the
 * refused open's message must name each of them by pid and command.
 */
class PortHoldersTest {
    @TempDir
    Path dir;
    private PtyPair pty;
    private final List<Process> children = new ArrayList<>();

    @BeforeEach
    void openPty() throws IOException {
        pty = PtyPair.open();
    }

    @AfterEach
    void endChildren() throws InterruptedException {
        for (Process p : children) {
            p.destroyForcibly().waitFor();
        }
        pty.close();
    }

    /** A copy of sleep under {@code name}, its standard input the pseudo-terminal: it holds it open, unlocked. */
    private Process sleeperNamed(String name) throws IOException, InterruptedException {
        Path program = dir.resolve(name);
        if (!Files.exists(program)) {
            Files.copy(Paths.get("/bin/sleep"), program);
            assertTrue(program.toFile().setExecutable(true));
        }
        Process p = new ProcessBuilder(program.toString(), "600")
                .redirectInput(new File(pty.slavePath()))
                .start();
        children.add(p);
        awaitCommand(p.pid(), name);
        return p;
    }

    private static final boolean ROOT = ProcessHandle.current().info().user().orElse("").equals("root");

    /**
     * The search's text is {@code expected}; without root, other users' processes cannot be read,
     * and their count may follow.
     */
    private static void assertFound(String expected, String actual) {
        String unread = ROOT ? "" : "(; [1-9][0-9]* process(es)? not readable)?";
        assertTrue(actual.matches(Pattern.quote(expected) + unread), "expected <" + expected + "> but was <" + actual + ">");
    }

    /** Waits until the process runs the program named {@code name} (its exec is done). */
    private static void awaitCommand(long pid, String name) throws InterruptedException {
        for (int i = 0; i < 2000 && !PortHolders.Search.command(Paths.get("/proc"), pid).equals(name); i++) {
            Thread.sleep(5);
        }
    }

    @Test
    void aRefusedOpenNamesTheOtherJvmThatHoldsAndLocksThePort() throws Exception {
        try (ChildJvm child = ChildJvm.builder().start(HolderChild.class, "hold", pty.slavePath())) {
            child.awaitLine("held");
            PortInUseException e = assertThrows(PortInUseException.class, () -> SerialPort.open(pty.slavePath()));
            assertFound("Port in use: " + pty.slavePath() + "; held by process " + child.pid() + " (java: open, locked)",
                    e.getMessage());
            assertEquals(1, e.holders().size(), e.getMessage());
            PortHolders.Holder h = e.holders().get(0);
            assertEquals(child.pid(), h.pid());
            assertEquals("java", h.command());
            assertTrue(h.open() && h.locked() && !h.thisProcess() && h.knownGrabber().isEmpty(), h.toString());
            assertEquals(0, child.finish().exitCode);
        }
        // Once the other JVM has let go, the port opens.
        SerialPort.open(pty.slavePath()).close();
    }

    @Test
    void aSecondOpenInThisProgramNamesThisProcess() throws Exception {
        try (SerialPort first = SerialPort.open(pty.slavePath())) {
            assertTrue(first.isOpen());
            PortInUseException e = assertThrows(PortInUseException.class, () -> SerialPort.open(pty.slavePath()));
            assertFound("Port in use: " + pty.slavePath() + "; held by process " + ProcessHandle.current().pid()
                    + " (java: open, locked, this process)", e.getMessage());
        }
    }

    @Test
    void aRefusedParallelOpenNamesTheHolderOfItsDevice() throws Exception {
        Path device = ParallelFixture.fifo(dir, "lp0");
        try (ParallelPort first = ParallelPort.open(device.toString())) {
            assertTrue(first.isOpen());
            PortInUseException e = assertThrows(PortInUseException.class, () -> ParallelPort.open(device.toString()));
            assertFound("Port in use: " + device + "; held by process " + ProcessHandle.current().pid()
                    + " (java: open, locked, this process)", e.getMessage());
        }
    }

    @Test
    void knownPortGrabbersAreFlaggedAndOthersAreNot() throws Exception {
        String[][] cases = {
            {"ModemManager", "; a known port-grabber, it probes new serial ports for modems"},
            {"brltty", "; a known port-grabber, it claims USB serial adapters it takes for braille displays"},
            {"gpsd", "; a known port-grabber, it opens serial ports it takes for GPS receivers"},
            {"fieldlogger", ""},
        };
        TreeMap<Long, String> expected = new TreeMap<>();
        for (String[] c : cases) {
            Process p = sleeperNamed(c[0]);
            expected.put(p.pid(), "process " + p.pid() + " (" + c[0] + ": open" + c[1] + ")");
        }
        PortHolders found = PortHolders.find(pty.slavePath());
        assertFound("; held by " + String.join(", ", expected.values()), found.describe());
        for (PortHolders.Holder h : found.holders()) {
            assertTrue(h.open() && !h.locked(), h.toString());
            assertEquals(!h.command().equals("fieldlogger"), h.knownGrabber().isPresent(), h.toString());
        }
    }

    @Test
    void aLockFileNamesItsRunningProcessAndAStaleOneNoOne() throws Exception {
        // A process that has the port's lock file but not the device itself.
        Process owner = new ProcessBuilder(Paths.get("/bin/sleep").toString(), "600").start();
        children.add(owner);
        awaitCommand(owner.pid(), "sleep");
        Path lockDir = Files.createDirectory(dir.resolve("lock"));
        String name = Paths.get(pty.slavePath()).getFileName().toString();
        Path lockFile = Files.writeString(lockDir.resolve("LCK.." + name), String.format("%10d%n", owner.pid()));
        PortHolders found = PortHolders.find(pty.slavePath(), Paths.get("/proc"), lockDir, 2000);
        assertFound("; held by process " + owner.pid() + " (sleep: lock file " + lockFile + ")", found.describe());
        // A lock file whose process is gone names no one.
        Files.writeString(lockFile, "  99999999\n");
        assertFound("; no holder found", PortHolders.find(pty.slavePath(), Paths.get("/proc"), lockDir, 2000).describe());
        Files.writeString(lockFile, "not a pid\n");
        assertFound("; no holder found", PortHolders.find(pty.slavePath(), Paths.get("/proc"), lockDir, 2000).describe());
    }

    @Test
    void whatCannotBeSearchedIsSaidAndNothingThrows() throws Exception {
        sleeperNamed("fieldlogger");
        Path lockDir = dir.resolve("no-lock-dir");
        String[][] cases = {
            // device, /proc, time limit in ms, the description
            {pty.slavePath(), "/proc", "0", "; no holder found; the search stopped at its time limit"},
            {pty.slavePath(), dir.resolve("no-proc").toString(), "2000", "; no holder found"},
            {dir.resolve("missing").toString(), "/proc", "2000", ""},
            {"COM1", "/proc", "2000", ""},
            {Files.writeString(dir.resolve("file"), "x").toString(), "/proc", "2000", "; no holder found"},
        };
        for (String[] c : cases) {
            PortHolders found = PortHolders.find(c[0], Paths.get(c[1]), lockDir, Long.parseLong(c[2]));
            assertFound(c[3], found.describe());
            assertTrue(found.holders().isEmpty(), String.join(" ", c));
        }
    }

    @Test
    void anUnprivilegedSearchCountsWhatItCannotReadAndStillNamesTheLockHolder() throws Exception {
        Assumptions.assumeTrue(ROOT, "needs root to drop to nobody");
        Assumptions.assumeTrue(Files.isExecutable(Paths.get("/usr/bin/setpriv")), "needs setpriv");
        try (ChildJvm holder = ChildJvm.builder().start(HolderChild.class, "hold", pty.slavePath())) {
            holder.awaitLine("held");
            ChildJvm.Result r = ChildJvm.builder()
                    .launcher("/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups")
                    .jvmOption("-XX:-UsePerfData")
                    .run(HolderChild.class, "search", pty.slavePath());
            assertEquals(0, r.exitCode, r.toString());
            // The holder's descriptors are closed to nobody; its flock in /proc/locks is not.
            Matcher m = Pattern.compile("; held by process " + holder.pid() + " \\(java: locked\\); (\\d+) processes not readable\n"
                    + holder.pid() + " java open=false locked=true\n").matcher(r.stdout);
            assertTrue(m.matches(), r.toString());
            assertTrue(Integer.parseInt(m.group(1)) > 0, r.stdout);
            assertFalse(r.stdout.contains(" open=true"), r.stdout);
        }
    }
}
