// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.corvid.comm.FaultingSerial.Kind;
import com.corvid.comm.FaultingSerial.Plan;
import com.corvid.comm.SerialPort.ReadMode;
import com.corvid.comm.testing.PtyPair;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.CopyOnWriteArrayList;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;

/**
 * The fault sweep of a local port's Java side: every native entry point the port reaches (found
 * by a clean run of each scenario) throws once at its first call, once at its last, and at every
 * call from the first on, as an IOException, a RuntimeException and an Error, while the port runs
 * a whole session on a pseudo-terminal. Each case must end (a watchdog calls a case that has not
 * ended after 20 s a hang), leave the port consistent (still carrying bytes both ways, or
 * visibly ended), close, leave no thread and no descriptor behind, and the next open of the
 * device must work. The failures reach the caller as they were thrown or as IOExceptions.
 *
 * <p>Each kind runs in a child JVM in which a stand-in gives the pseudo-terminal modem lines,
 * and (where a mount namespace of its own can be had) the port is opened through a path of its
 * own that the device is bound onto, so that it is taken for a serial device with lines that the
 * event thread polls. Prints the table of call sites, the
 * failures injected and the outcomes.
 */
class NativeFaultSweepTest {
    private static final long CASE_LIMIT_MILLIS = 20_000;
    private static final int WAIT_MILLIS = 1000;
    private static final byte[] BLOCK = "0123456789abcde\n".getBytes(StandardCharsets.US_ASCII);

    /** Who in the Java layer reaches each entry point. */
    private static final Map<String, String> CALLERS = Map.ofEntries(
            Map.entry("openNativePort", "SerialPort.open"),
            Map.entry("closeNativePort", "SerialPort.close (PortState)"),
            Map.entry("nReaderThread", "ReceiveThread"),
            Map.entry("nReceive", "PortReader"),
            Map.entry("nReceiveMarked", "PortReader (marked reads)"),
            Map.entry("available", "PortReader, PortEventDispatcher"),
            Map.entry("nDeviceEnd", "PortState"),
            Map.entry("nReleaseDevice", "PortState (ReceiveThread, PortReader)"),
            Map.entry("nSetFramingByte", "PortReader"),
            Map.entry("nClearFramingByte", "PortReader"),
            Map.entry("nSend", "PortWriter"),
            Map.entry("nDrainWoken", "PortWriter"),
            Map.entry("nAwaitEvent", "PortEventDispatcher"),
            Map.entry("nApplyLineMarks", "PortSettings"),
            Map.entry("nSetRs485", "PortSettings"),
            Map.entry("nApplyLineClose", "PortSettings"),
            Map.entry("nApplyOpenLines", "SerialPort.open, PortSettings"),
            Map.entry("nDropsLinesOnClose", "PortSettings, SerialPort.getSettings"),
            Map.entry("nGetLine", "PortSettings, SerialPort.getSettings"),
            Map.entry("nGetRs485", "PortSettings, SerialPort.getSettings"),
            Map.entry("nErrorMarks", "PortSettings, SerialPort.getSettings"),
            Map.entry("nInputQueue", "PortReader"),
            Map.entry("nOutputQueue", "SerialPortLines"),
            Map.entry("nPurge", "SerialPortLines"),
            Map.entry("nSendBreakMillis", "SerialPortLines"),
            Map.entry("nSetBreak", "SerialPortLines"),
            Map.entry("nSetLowLatency", "SerialPortLines"),
            Map.entry("nGetLowLatency", "SerialPortLines"),
            Map.entry("nativeSendBreak", "SerialPortLines"),
            Map.entry("nativeSetDTR", "SerialPortLines"),
            Map.entry("nativeSetRTS", "SerialPortLines"),
            Map.entry("nModemLines", "SerialPortLines, PortEventDispatcher"),
            Map.entry("nCheckBreak", "SerialPortLines, PortEventDispatcher"),
            Map.entry("nCheckParityErrors", "SerialPortLines, PortEventDispatcher"),
            Map.entry("nErrorCountsAvailable", "SerialPortLines"));

    @Test
    void everyNativeCallThrowingLeavesThePortConsistentAndTheNextOpenWorking() throws Exception {
        String standin = System.getProperty("halcyon.test.build") + "/standin/libmodem_lines_standin.so";
        FaultSweep.Table table = new FaultSweep.Table();
        List<String> faults = new ArrayList<>();
        // In a mount namespace of its own, a child can bind the pseudo-terminal onto a path of its own.
        boolean privateMounts = privateMounts();
        String[] launcher = privateMounts ? new String[] {"unshare", "-m", "--propagation", "private"}
                : new String[0];
        for (Kind kind : Kind.values()) {
            for (Scenario scenario : Scenario.values()) {
                ChildJvm.Result r = ChildJvm.builder().launcher(launcher)
                        .env(Map.of("LD_PRELOAD", standin, "HALCYON_FAKE_MODEM_LINES", "0x166"))
                        .run(NativeFaultSweepTest.class, kind.name(), scenario.name(), Boolean.toString(privateMounts));
                assertTrue(r.jniClean(), r.toString());
                assertEquals(0, r.exitCode, r.toString());
                for (String line : r.stdout.split("\n")) {
                    if (line.startsWith("FAULT\t")) {
                        faults.add(line.substring(6));
                    } else if (line.startsWith("NOTE\t")) {
                        System.out.println(line.substring(5));
                    } else {
                        table.addLine(line);
                    }
                }
            }
        }
        System.out.println(table.render("Local port, the Java side: natives that throw"));
        assertTrue(table.cases() > 150, "too few cases: " + table.cases());
        assertTrue(faults.isEmpty(), faults.size() + " faults:\n" + String.join("\n", faults));
    }

    /** A listener that throws an Error (a StackOverflowError) is logged, and the events go on. */
    @Test
    void aListenerThatThrowsAnErrorLeavesTheEventsGoing() throws Exception {
        try (PtyPair pty = PtyPair.open(); SerialPort port = SerialPort.open(pty.slavePath())) {
            List<Integer> seen = new CopyOnWriteArrayList<>();
            port.addListener(e -> {
                if (e.type() == SerialPortEvent.Type.DATA_AVAILABLE) {
                    seen.add(e.count());
                    if (seen.size() == 1) {
                        throw new StackOverflowError("a listener's own fault");
                    }
                }
            });
            byte[] buffer = new byte[8];
            pty.write(new byte[] {1});
            assertTrue(waitFor(() -> seen.size() == 1), "first event");
            assertEquals(1, port.read(buffer, 0, 8, 1000));
            pty.write(new byte[] {2});
            assertTrue(waitFor(() -> seen.size() == 2), "no event after the listener threw: " + seen);
            assertTrue(port.eventThread().isAlive());
        }
    }

    private static boolean privateMounts() throws IOException, InterruptedException {
        Process p = new ProcessBuilder("unshare", "-m", "--propagation", "private", "true")
                .redirectErrorStream(true).start();
        p.getInputStream().readAllBytes();
        return p.waitFor() == 0;
    }

    // ---- the child ----

    /** What a session runs through, and where it runs. */
    enum Scenario {
        /** Every call of an open port, on a device with modem lines. */
        SESSION,
        /** Input left unread when the device hangs up, read to the end, the device let go. */
        END
    }

    /** A pseudo-terminal and the device path the port opens: a node of its own where one can be made. */
    private static final class Device implements AutoCloseable {
        final PtyPair pty;
        final String path;
        private final Path node;

        Device(Path dir, boolean ownNode) throws IOException, InterruptedException {
            pty = PtyPair.open();
            node = ownNode ? bindNode(dir, pty.slavePath()) : null;
            path = node != null ? node.toString() : pty.slavePath();
        }

        /**
         * The slave bound onto a file of its own (in the child's private mount namespace), which
         * is then no pseudo-terminal by its path; null where it cannot be bound.
         */
        private static Path bindNode(Path dir, String slave) throws IOException, InterruptedException {
            Path node = dir.resolve("ttySWEEP" + slave.replaceAll("\\D", ""));
            Files.deleteIfExists(node);
            Files.createFile(node);
            if (command("mount", "--bind", slave, node.toString())) {
                return node;
            }
            Files.deleteIfExists(node);
            return null;
        }

        private static boolean command(String... command) throws IOException, InterruptedException {
            Process p = new ProcessBuilder(command).redirectErrorStream(true).start();
            p.getInputStream().readAllBytes();
            return p.waitFor() == 0;
        }

        boolean ownNode() {
            return node != null;
        }

        @Override
        public void close() throws IOException {
            pty.close();
            if (node != null) {
                try {
                    command("umount", "-l", node.toString());
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                }
                Files.deleteIfExists(node);
            }
        }
    }

    /** One run of a scenario: the port, what each step gave, and what went wrong. */
    private static final class Run {
        final Device device;
        final FaultingSerial serial;
        final Map<String, String> results = new LinkedHashMap<>();
        final List<String> untyped = new ArrayList<>();
        final List<SerialPortEvent.Type> events = new CopyOnWriteArrayList<>();
        volatile SerialPort port;
        /** The step during which the planned failure was first thrown. */
        String failedIn;

        Run(Device device, FaultingSerial serial) {
            this.device = device;
            this.serial = serial;
        }
    }

    private interface Step {
        Object run(Run r) throws Exception;
    }

    private static Map<String, Step> steps(Scenario scenario) {
        Map<String, Step> steps = new LinkedHashMap<>();
        steps.put("open", r -> {
            r.port = SerialPort.open(r.device.path, NativePortBackend.open(r.device.path, r.serial),
                    SerialPortSettings.DEFAULT);
            return "ok";
        });
        steps.put("addListener", r -> {
            r.port.addListener(e -> r.events.add(e.type()));
            return "ok";
        });
        if (scenario == Scenario.END) {
            steps.put("read before the end", r -> {
                r.device.pty.write(BLOCK);
                // The hang-up of a pseudo-terminal discards what its driver holds: the port takes the bytes first.
                waitFor(() -> {
                    try {
                        return r.port.available() == BLOCK.length;
                    } catch (IOException | RuntimeException | Error e) {
                        return false; // the failure the sweep made: asked again
                    }
                });
                r.device.pty.close();
                return r.port.read(new byte[BLOCK.length], 0, BLOCK.length, ReadMode.EXACTLY, 2 * WAIT_MILLIS);
            });
            steps.put("read at the end", r -> r.port.read(new byte[4], 0, 4, ReadMode.FIRST_BYTES, WAIT_MILLIS));
            steps.put("available", r -> r.port.available());
            steps.put("isOpen", r -> r.port.isOpen());
            steps.put("hang-up event", r -> waitFor(() -> r.events.contains(SerialPortEvent.Type.HANGUP)));
            steps.put("close", NativeFaultSweepTest::close);
            return steps;
        }
        steps.put("read", r -> {
            r.device.pty.write(BLOCK);
            return r.port.read(new byte[BLOCK.length], 0, BLOCK.length, ReadMode.EXACTLY, WAIT_MILLIS);
        });
        steps.put("write", r -> {
            r.port.write(BLOCK, 0, BLOCK.length);
            r.device.pty.readExactly(BLOCK.length, WAIT_MILLIS);
            return "ok";
        });
        steps.put("drain", r -> r.port.drain(WAIT_MILLIS));
        steps.put("setSettings", r -> {
            r.port.setSettings(SerialPortSettings.DEFAULT.withBaudRate(115200));
            return "ok";
        });
        steps.put("getSettings", r -> r.port.getSettings().baudRate());
        steps.put("setDTR", r -> {
            r.port.setDTR(false);
            return "ok";
        });
        steps.put("setRTS", r -> {
            r.port.setRTS(true);
            return "ok";
        });
        steps.put("getModemStatus", r -> r.port.getModemStatus().toString());
        steps.put("setFramingByte", r -> {
            r.port.setFramingByte('\n');
            return "ok";
        });
        steps.put("read to the framing byte", r -> {
            r.device.pty.write("xy\nz".getBytes(StandardCharsets.US_ASCII));
            return r.port.read(new byte[16], 0, 16, ReadMode.UNTIL_FRAMING_BYTE, WAIT_MILLIS);
        });
        steps.put("clearFramingByte", r -> {
            r.port.clearFramingByte();
            return "ok";
        });
        steps.put("read the rest", r -> r.port.read(new byte[16], 0, 16, ReadMode.FIRST_BYTES, WAIT_MILLIS));
        steps.put("available", r -> r.port.available());
        steps.put("getInputQueueSize", r -> r.port.getInputQueueSize());
        steps.put("getOutputQueueSize", r -> r.port.getOutputQueueSize());
        steps.put("purge", r -> {
            r.port.purge(true, true);
            return "ok";
        });
        steps.put("sendBreak", r -> {
            r.port.sendBreak();
            return "ok";
        });
        steps.put("sendBreak(ms)", r -> {
            r.port.sendBreak(20);
            return "ok";
        });
        steps.put("setBreak", r -> {
            r.port.setBreak(false);
            return "ok";
        });
        steps.put("setLowLatency", r -> {
            r.port.setLowLatency(true);
            return "ok";
        });
        steps.put("isLowLatency", r -> r.port.isLowLatency());
        steps.put("takeBreakCount", r -> r.port.takeBreakCount());
        steps.put("takeParityErrorCount", r -> r.port.takeParityErrorCount());
        steps.put("errorCountsAvailable", r -> r.port.errorCountsAvailable());
        steps.put("consistent", NativeFaultSweepTest::consistent);
        steps.put("close", NativeFaultSweepTest::close);
        return steps;
    }

    /** A close, and a close that threw tried again, as its documentation offers. */
    private static String close(Run r) throws IOException {
        try {
            r.port.close();
        } catch (IOException | RuntimeException | Error e) {
            r.port.close();
            throw e;
        }
        return "ok";
    }

    /**
     * After the session: an open port carries bytes both ways and still has its event thread;
     * a port that is not open says so on a read.
     */
    private static String consistent(Run r) throws Exception {
        SerialPort port = r.port;
        if (!port.isOpen()) {
            try {
                int n = port.read(new byte[4], 0, 4, ReadMode.FIRST_BYTES, WAIT_MILLIS);
                return n < 0 ? "ended" : "not open, yet a read gave " + n;
            } catch (IOException e) {
                return "ended";
            }
        }
        r.device.pty.write(BLOCK);
        int n = port.read(new byte[BLOCK.length], 0, BLOCK.length, ReadMode.EXACTLY, WAIT_MILLIS);
        if (n != BLOCK.length) {
            return "open, yet a read took " + n + " of " + BLOCK.length + " bytes sent";
        }
        port.write(BLOCK, 0, BLOCK.length);
        r.device.pty.readExactly(BLOCK.length, WAIT_MILLIS);
        Thread events = port.eventThread();
        if ((events == null || !events.isAlive()) && port.isOpen()) {
            return "open, yet no event thread calls its listener";
        }
        return "carries bytes";
    }

    private interface Condition {
        boolean holds() throws IOException;
    }

    /** Whether {@code condition} comes true within two seconds. */
    private static boolean waitFor(Condition condition) throws IOException, InterruptedException {
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(2);
        while (!condition.holds()) {
            if (System.nanoTime() > deadline) {
                return false;
            }
            Thread.sleep(5);
        }
        return true;
    }

    /** A refusal the API documents that a failure earlier in the session may lead to (no framing byte set). */
    private static boolean documentedRefusal(Throwable t) {
        return t instanceof IllegalStateException && String.valueOf(t.getMessage()).startsWith("no framing byte set");
    }

    /** Runs the steps in order, recording each result; stops when the port could not be opened. */
    private static Void runSteps(Scenario scenario, Run r) {
        for (Map.Entry<String, Step> step : steps(scenario).entrySet()) {
            String result;
            try {
                result = String.valueOf(step.getValue().run(r));
            } catch (Throwable t) {
                boolean injected = r.serial.injected(t);
                if (!(t instanceof IOException) && !injected && !documentedRefusal(t)) {
                    r.untyped.add(step.getKey() + ": " + t);
                }
                result = FaultSweep.label(t, injected);
            }
            r.results.put(step.getKey(), result);
            if (r.failedIn == null && r.serial.thrown() != null) {
                r.failedIn = step.getKey();
            }
            if (r.port == null) {
                break;
            }
        }
        return null;
    }

    /** One case; null plan: the clean run. Returns the run, and adds what went wrong to {@code faults}. */
    /** Whether the session runs through a path of its own (in a private mount namespace). */
    private static boolean ownNodes;

    private static final FaultSweep.Watchdog WATCHDOG = new FaultSweep.Watchdog("sweep-case", CASE_LIMIT_MILLIS);

    private static Run runCase(Scenario scenario, Path dir, Plan plan, List<String> faults) throws Exception {
        FaultSweep.Snapshot before = FaultSweep.Snapshot.now();
        Run r;
        try (Device device = new Device(dir, ownNodes && scenario == Scenario.SESSION)) {
            r = new Run(device, new FaultingSerial(plan));
            Run run = r;
            FaultSweep.Watched<Void> watched = WATCHDOG.run(() -> runSteps(scenario, run));
            if (watched.hung()) {
                faults.add("HANG in " + watched.hang());
                SerialPort port = r.port;
                if (port != null) {
                    WATCHDOG.run(() -> {
                        port.close();
                        return null;
                    });
                }
            }
            faults.addAll(r.untyped);
            if (scenario == Scenario.SESSION) {
                reopen(device, faults);
            }
        }
        if (scenario == Scenario.END) {
            try (Device fresh = new Device(dir, false)) {
                reopen(fresh, faults);
            }
        }
        before.addLeftBehind(faults, 2000);
        return r;
    }

    /** The next open of the device, through the real binding: bytes both ways, then a close. */
    private static void reopen(Device device, List<String> faults) {
        try (SerialPort port = SerialPort.open(device.path)) {
            device.pty.write(BLOCK);
            int n = port.read(new byte[BLOCK.length], 0, BLOCK.length, ReadMode.EXACTLY, WAIT_MILLIS);
            port.write(BLOCK, 0, BLOCK.length);
            device.pty.readExactly(BLOCK.length, WAIT_MILLIS);
            if (n != BLOCK.length) {
                faults.add("the next open read " + n + " of " + BLOCK.length + " bytes");
            }
        } catch (IOException | RuntimeException e) {
            faults.add("the next open failed: " + e);
        }
    }

    /** Sweeps one kind of failure through one scenario; prints table rows, notes and faults. */
    public static void main(String[] args) throws Exception {
        Kind kind = Kind.valueOf(args[0]);
        Scenario scenario = Scenario.valueOf(args[1]);
        // A bind mount only in a mount namespace of this process's own, which ends with it.
        ownNodes = args.length > 2 && Boolean.parseBoolean(args[2]);
        Path dir = Files.createTempDirectory("halcyon-sweep");
        try {
            // The first run loads the library and the classes (and opens their files); the second is the baseline.
            runCase(scenario, dir, null, new ArrayList<>());
            List<String> cleanFaults = new ArrayList<>();
            Run clean = runCase(scenario, dir, null, cleanFaults);
            Map<String, String> baseline = clean.results;
            String expected = scenario == Scenario.SESSION ? "carries bytes" : "true";
            String last = scenario == Scenario.SESSION ? baseline.get("consistent") : baseline.get("hang-up event");
            if (!cleanFaults.isEmpty() || !expected.equals(last)) {
                System.out.println("FAULT\tclean " + scenario + " run: " + baseline + " " + cleanFaults);
                return;
            }
            if (kind == Kind.IO_EXCEPTION) {
                System.out.println("NOTE\t" + scenario + " clean run on "
                        + (clean.device.ownNode() ? "a device node of its own" : "the pseudo-terminal's path")
                        + ": " + baseline);
            }
            for (Map.Entry<String, Integer> site : clean.serial.calls().entrySet()) {
                int calls = site.getValue();
                List<Plan> plans = new ArrayList<>();
                plans.add(new Plan(site.getKey(), 1, false, kind));
                if (calls > 1) {
                    plans.add(new Plan(site.getKey(), calls, false, kind));
                    plans.add(new Plan(site.getKey(), 1, true, kind));
                }
                for (Plan plan : plans) {
                    sweepOne(scenario, dir, plan, baseline);
                }
            }
        } finally {
            try (var files = Files.list(dir)) {
                for (Path p : (Iterable<Path>) files::iterator) {
                    Files.deleteIfExists(p);
                }
            }
            Files.deleteIfExists(dir);
        }
        System.out.flush();
        System.exit(0);
    }

    /**
     * A case's outcome in short: the first call that did otherwise than in the clean run and
     * what it did, and how the port came out of it.
     */
    private static String outcome(Scenario scenario, Run r, Map<String, String> baseline) {
        if (r.serial.thrown() == null) {
            return "not reached";
        }
        String first = "no call saw it";
        for (Map.Entry<String, String> step : r.results.entrySet()) {
            String value = step.getValue();
            if (!value.equals(baseline.get(step.getKey()))) {
                first = step.getKey() + (value.matches("[A-Z]\\w*(Exception|Error)\\b.*")
                        ? " threw " + value.replaceAll(" \\(.*", "") : " gave " + value);
                break;
            }
        }
        String end;
        if (scenario == Scenario.SESSION) {
            String consistent = r.results.get("consistent");
            end = consistent == null ? "not opened"
                    : consistent.equals("carries bytes") ? "the port carries on"
                    : consistent.equals("ended") ? "the port ended"
                    : consistent.matches("[A-Z]\\w*(Exception|Error)") ? "its calls throw it on" : consistent;
        } else {
            String event = r.results.get("hang-up event");
            end = event == null ? "not opened" : event.equals("true") ? "hang-up reported" : "no hang-up event";
        }
        return first + ", then " + end;
    }

    /** A step's count, or 0 where it gave none. */
    private static int count(String result) {
        return result != null && result.matches("\\d+") ? Integer.parseInt(result) : 0;
    }

    private static void sweepOne(Scenario scenario, Path dir, Plan plan, Map<String, String> baseline)
            throws Exception {
        List<String> faults = new ArrayList<>();
        Run r = runCase(scenario, dir, plan, faults);
        // A failure that came before the check of consistency must have left the port consistent.
        if (!plan.always() && r.failedIn != null && !r.failedIn.equals("consistent") && !r.failedIn.equals("close")) {
            String end = r.results.getOrDefault("consistent", "carries bytes");
            if (!end.equals("carries bytes") && !end.equals("ended")) {
                faults.add("inconsistent after the failure: " + end);
            }
        }
        if (scenario == Scenario.END) {
            String before = r.results.get("read before the end");
            String after = r.results.get("read at the end");
            if ("-1".equals(before) && (count(after) > 0 || count(r.results.get("available")) > 0)
                    || "-1".equals(after) && count(r.results.get("available")) > 0) {
                faults.add("end of stream while received bytes were unread");
            }
        }
        List<String> differences = new ArrayList<>();
        for (Map.Entry<String, String> step : r.results.entrySet()) {
            if (!step.getValue().equals(baseline.get(step.getKey()))) {
                differences.add(step.getKey() + ": " + step.getValue());
            }
        }
        String outcome = outcome(scenario, r, baseline);
        if (!faults.isEmpty()) {
            outcome = "FAULT " + String.join(", ", faults) + " (" + outcome + ")";
        }
        String site = plan.site() + " (" + CALLERS.getOrDefault(plan.site(), "?") + ")";
        System.out.println(FaultSweep.Table.line(site, plan.kind().label, outcome));
        for (String fault : faults) {
            System.out.println("FAULT\t" + site + ", " + scenario + ", " + plan.describe() + ": " + fault
                    + " [steps: " + String.join(", ", differences) + "]");
        }
        System.out.flush();
    }
}
