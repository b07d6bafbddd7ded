// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import static org.junit.jupiter.api.Assertions.assertTrue;

import com.corvid.comm.FaultProxy.Direction;
import com.corvid.comm.FaultProxy.Fault;
import com.corvid.comm.SerialPort.ReadMode;
import com.corvid.comm.remote.StubServer;
import java.io.IOException;
import java.net.URI;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.CopyOnWriteArrayList;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;

/**
 * The fault sweep of remote ports: a scripted session (connect, the negotiation at open,
 * settings, data both ways, modem lines, purge, close) runs through a {@link FaultProxy} in
 * front of an RFC 2217 server and a raw TCP peer in this process ({@link StubServer}); at each
 * step, each way, the connection is refused, stalled, reset, half-closed or cut mid-message.
 * Every call must end (a watchdog calls a case that has not ended after 30 s a hang) with its
 * result or an IOException; afterwards no library thread and no descriptor is left, and the next
 * open, to a server without faults, carries bytes both ways. Prints the table of steps, the
 * faults injected and the outcomes.
 */
class RemoteFaultSweepTest {
    private static final long CASE_LIMIT_MILLIS = 30_000;
    private static final int WAIT_MILLIS = 1000;
    /** The step that arms its fault itself, once flow control holds the output. */
    private static final String HELD_WRITE = "held write";
    private static final byte[] BLOCK = "0123456789abcde\n".getBytes(StandardCharsets.US_ASCII);

    /** Where a fault meets the session: before a step, on the connect or on the next chunk going one way. */
    private record Target(String step, Direction way) {
        String describe(boolean telnet) {
            return (telnet ? "rfc2217 " : "socket ") + step
                    + (way == null ? " (connect)" : way == Direction.TO_SERVER ? " (to server)" : " (to client)");
        }
    }

    /** One run of the session: the server, the proxy, the port and what each step gave. */
    private static final class Run {
        final StubServer server;
        final FaultProxy proxy;
        final boolean telnet;
        final Map<String, String> results = new LinkedHashMap<>();
        final List<String> untyped = new ArrayList<>();
        final List<SerialPortEvent.Type> events = new CopyOnWriteArrayList<>();
        volatile SerialPort port;
        Boolean openAfter;
        Target target;
        Fault fault;
        /** The step during which a chunk met the fault. */
        String firedIn;

        /** Arms the case's fault if it is for {@code step}. */
        void arm(String step) throws IOException {
            if (target != null && target.step.equals(step)) {
                if (target.way == null) {
                    proxy.armConnect(fault);
                } else {
                    proxy.arm(fault, target.way);
                }
            }
        }

        Run(StubServer server, FaultProxy proxy, boolean telnet) {
            this.server = server;
            this.proxy = proxy;
            this.telnet = telnet;
        }

        String url() {
            return (telnet ? "rfc2217" : "socket") + "://127.0.0.1:" + proxy.port() + "?connect=1500"
                    + (telnet ? "&timeout=700" : "");
        }
    }

    private interface Step {
        Object run(Run r) throws Exception;
    }

    private static Map<String, Step> steps(boolean telnet) {
        Map<String, Step> steps = new LinkedHashMap<>();
        steps.put("open", r -> {
            r.port = SerialPort.open(r.url(), SerialPortSettings.DEFAULT);
            r.port.addListener(e -> r.events.add(e.type()));
            return "ok";
        });
        if (telnet) {
            steps.put("settings", r -> {
                r.port.setSettings(SerialPortSettings.DEFAULT.withBaudRate(115200));
                return "ok";
            });
        }
        steps.put("data to server", r -> {
            int before = r.server.received().length;
            r.port.write(BLOCK, 0, BLOCK.length);
            return (r.server.awaitReceived(before + BLOCK.length, WAIT_MILLIS).length - before) + " bytes";
        });
        steps.put("data to client", r -> {
            if (!serverSends(r, BLOCK, 0)) {
                return "server could not send";
            }
            return r.port.read(new byte[BLOCK.length], 0, BLOCK.length, ReadMode.EXACTLY, WAIT_MILLIS) + " bytes";
        });
        // A read that waits when the fault comes: the server's bytes come a moment after it began.
        steps.put("waiting read", r -> {
            serverSends(r, BLOCK, 300);
            return r.port.read(new byte[BLOCK.length], 0, BLOCK.length, ReadMode.EXACTLY, 2 * WAIT_MILLIS) + " bytes";
        });
        if (telnet) {
            steps.put("modem lines", r -> {
                r.port.setDTR(false);
                return r.port.getModemStatus().toString();
            });
            // A write that flow control holds when the fault comes (on the server's next bytes).
            steps.put(HELD_WRITE, r -> {
                try {
                    r.server.holdClientOutput(true);
                } catch (IOException | RuntimeException e) {
                    return "server could not hold";
                }
                Thread.sleep(200); // the hold reaches the client before the write begins
                r.arm(HELD_WRITE);
                r.port.setWriteTimeout(2 * WAIT_MILLIS);
                serverSends(r, new byte[] {'h'}, 300);
                try {
                    r.port.write(BLOCK, 0, BLOCK.length);
                    return "ok";
                } finally {
                    r.port.setWriteTimeout(SerialPort.NO_TIMEOUT);
                    try {
                        r.server.holdClientOutput(false);
                    } catch (IOException | RuntimeException e) {
                        // the connection is gone
                    }
                }
            });
            steps.put("purge", r -> {
                r.port.purge(true, true);
                return "ok";
            });
        }
        steps.put("close", r -> {
            r.openAfter = r.port.isOpen();
            if (!r.openAfter && !hangUpReported(r)) {
                r.untyped.add("the port ended without a hang-up event: " + r.events);
            }
            r.port.close();
            return "ok";
        });
        return steps;
    }

    /**
     * The server sends {@code data} to the client, after {@code delayMillis} on a thread of its
     * own when that is positive; false when it could not (no client, or the connection is gone).
     */
    private static boolean serverSends(Run r, byte[] data, long delayMillis) {
        if (delayMillis <= 0) {
            try {
                r.server.send(data);
                return true;
            } catch (IOException | RuntimeException e) {
                return false;
            }
        }
        Thread later = new Thread(() -> {
            try {
                Thread.sleep(delayMillis);
                r.server.send(data);
            } catch (IOException | RuntimeException | InterruptedException e) {
                // the connection is gone
            }
        }, "sweep-server-send");
        later.setDaemon(true);
        later.start();
        return true;
    }

    /** Whether the listener heard the hang-up, within two seconds. */
    private static boolean hangUpReported(Run r) throws InterruptedException {
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(2);
        while (!r.events.contains(SerialPortEvent.Type.HANGUP)) {
            if (System.nanoTime() > deadline) {
                return false;
            }
            Thread.sleep(5);
        }
        return true;
    }

    /** The ways bytes go during each step that sends any (a close sends nothing; every case ends with one). */
    private static final Map<String, List<Direction>> WAYS = Map.of(
            "open", List.of(Direction.TO_SERVER, Direction.TO_CLIENT),
            "settings", List.of(Direction.TO_SERVER, Direction.TO_CLIENT),
            "data to server", List.of(Direction.TO_SERVER),
            "data to client", List.of(Direction.TO_CLIENT),
            "waiting read", List.of(Direction.TO_CLIENT),
            "modem lines", List.of(Direction.TO_SERVER, Direction.TO_CLIENT),
            HELD_WRITE, List.of(Direction.TO_CLIENT),
            "purge", List.of(Direction.TO_SERVER, Direction.TO_CLIENT));

    private static List<Target> targets(boolean telnet) {
        List<Target> targets = new ArrayList<>();
        targets.add(new Target("open", null));
        for (String step : steps(telnet).keySet()) {
            for (Direction way : WAYS.getOrDefault(step, List.of())) {
                // A raw TCP port sends nothing at open and nothing comes back for data.
                if (telnet || !step.equals("open")) {
                    targets.add(new Target(step, way));
                }
            }
        }
        return targets;
    }

    private static final FaultSweep.Watchdog WATCHDOG = new FaultSweep.Watchdog("sweep-case", CASE_LIMIT_MILLIS);

    /** Runs the session with {@code fault} at {@code target} (null: none); adds what went wrong to {@code faults}. */
    private static Run runCase(boolean telnet, Target target, Fault fault, List<String> faults) throws Exception {
        FaultSweep.Snapshot before = FaultSweep.Snapshot.now();
        Run r;
        StubServer server = new StubServer(telnet, 1 << 16);
        FaultProxy proxy = new FaultProxy(port(server));
        try {
            r = new Run(server, proxy, telnet);
            Run run = r;
            FaultSweep.Watched<Void> watched = WATCHDOG.run(() -> runSteps(run, target, fault));
            if (watched.hung()) {
                faults.add("HANG in " + watched.hang());
            } else if (watched.failure() != null) {
                faults.add("sweep failed: " + watched.failure());
            }
            faults.addAll(r.untyped);
            SerialPort port = r.port;
            if (port != null && watched.hung()) {
                WATCHDOG.run(() -> {
                    port.close();
                    return null;
                });
            }
        } finally {
            proxy.close();
            server.close();
        }
        reopen(telnet, faults);
        before.addLeftBehind(faults, 3000);
        return r;
    }

    private static int port(StubServer server) {
        return URI.create(server.url()).getPort();
    }

    private static Void runSteps(Run r, Target target, Fault fault) throws IOException {
        r.target = target;
        r.fault = fault;
        for (Map.Entry<String, Step> step : steps(r.telnet).entrySet()) {
            if (!step.getKey().equals(HELD_WRITE)) {
                r.arm(step.getKey());
            }
            String result;
            try {
                result = String.valueOf(step.getValue().run(r));
            } catch (Throwable t) {
                if (!(t instanceof IOException)) {
                    r.untyped.add(step.getKey() + ": " + t);
                }
                result = t.getClass().getSimpleName();
            }
            r.results.put(step.getKey(), result);
            if (r.firedIn == null && r.proxy.fired()) {
                r.firedIn = step.getKey();
            }
            if (r.port == null) {
                break;
            }
        }
        return null;
    }

    /** The next open, to a server without faults: bytes both ways, then a close. */
    private static void reopen(boolean telnet, List<String> faults) {
        try (StubServer server = new StubServer(telnet, 1 << 16);
                SerialPort port = SerialPort.open(server.url(), SerialPortSettings.DEFAULT)) {
            port.write(BLOCK, 0, BLOCK.length);
            byte[] got = server.awaitReceived(BLOCK.length, WAIT_MILLIS);
            server.send(BLOCK);
            byte[] back = new byte[BLOCK.length];
            int n = port.read(back, 0, BLOCK.length, ReadMode.EXACTLY, WAIT_MILLIS);
            if (!Arrays.equals(got, BLOCK) || n != BLOCK.length || !Arrays.equals(back, BLOCK)) {
                faults.add("the next open carried " + got.length + " and " + n + " of " + BLOCK.length + " bytes");
            }
        } catch (IOException | RuntimeException | InterruptedException e) {
            faults.add("the next open failed: " + e);
        }
    }

    /** The step that met the fault and what it gave, and how the port came out of it. */
    private static String outcome(Run r, Target target, Map<String, String> baseline) {
        if (target.way != null && !target.step.equals(r.firedIn)) {
            return r.firedIn == null ? "not reached" : "met at " + r.firedIn + " instead";
        }
        String at = r.results.get(target.step);
        String first = target.step + (at == null ? " not run" : at.equals(baseline.get(target.step)) ? " unaffected"
                : at.matches("[A-Z]\\w*(Exception|Error)") ? " threw " + at : " gave " + at);
        if (r.port == null) {
            return first + ", not opened";
        }
        // The later calls that did otherwise than in the clean run, by what they did.
        Map<String, Integer> later = new LinkedHashMap<>();
        boolean after = false;
        for (Map.Entry<String, String> step : r.results.entrySet()) {
            String value = step.getValue();
            if (after && !step.getKey().equals("close") && !value.equals(baseline.get(step.getKey()))) {
                later.merge(value.startsWith("server ") ? "the server's send failed" : value, 1, Integer::sum);
            }
            after |= step.getKey().equals(target.step);
        }
        StringBuilder out = new StringBuilder(first);
        if (!later.isEmpty()) {
            out.append("; later calls: ");
            later.forEach((what, n) -> out.append(n).append(" ").append(what).append(", "));
            out.setLength(out.length() - 2);
        }
        return out.append(Boolean.FALSE.equals(r.openAfter) ? "; the port ended" : "; the port stayed open").toString();
    }

    @Test
    void everyStepOfARemoteSessionMeetingEachFaultEndsTypedAndLeavesNothing() throws Exception {
        FaultSweep.Table table = new FaultSweep.Table();
        List<String> allFaults = new ArrayList<>();
        for (boolean telnet : new boolean[] {true, false}) {
            // The first run loads the classes; the second is the baseline.
            runCase(telnet, null, null, new ArrayList<>());
            List<String> cleanFaults = new ArrayList<>();
            Map<String, String> baseline = runCase(telnet, null, null, cleanFaults).results;
            assertTrue(cleanFaults.isEmpty() && !baseline.containsValue("IOException"),
                    "clean run: " + baseline + " " + cleanFaults);
            for (Target target : targets(telnet)) {
                // -Dsweep.only=TEXT runs the rows whose step names contain it (for looking into one).
                if (!target.describe(telnet).contains(System.getProperty("sweep.only", ""))) {
                    continue;
                }
                for (Fault fault : Fault.values()) {
                    List<String> faults = new ArrayList<>();
                    Run r = runCase(telnet, target, fault, faults);
                    String outcome = outcome(r, target, baseline);
                    String site = target.describe(telnet);
                    if (System.getProperty("sweep.only") != null) {
                        System.out.println(site + " " + fault + ": " + r.results + " events " + r.events);
                    }
                    for (String f : faults) {
                        allFaults.add(site + ", " + fault + ": " + f + " [" + r.results + "]");
                    }
                    table.add(site, fault.name().toLowerCase().replace('_', '-'),
                            faults.isEmpty() ? outcome : "FAULT " + String.join(", ", faults) + " (" + outcome + ")");
                }
            }
        }
        System.out.println(table.render("Remote ports: faults on the connection (TLS not covered: the server has none yet)"));
        assertTrue(allFaults.isEmpty(), allFaults.size() + " faults:\n" + String.join("\n", allFaults));
    }
}
