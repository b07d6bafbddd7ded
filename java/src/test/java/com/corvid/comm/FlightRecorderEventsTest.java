// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.corvid.comm.spy.FlightEvents;
import com.corvid.comm.testing.PtyPair;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.stream.Collectors;
import jdk.jfr.Recording;
import jdk.jfr.consumer.RecordedEvent;
import jdk.jfr.consumer.RecordingFile;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * The flight recorder's port events: a recording of a port's life on a pseudo-terminal has each
 * kind with its fields; a port records nothing while no recording asks for the events; and the
 * library runs on a runtime without the recorder's module.
 */
class FlightRecorderEventsTest {
    private static final String[] KINDS = {"Open", "Settings", "Write", "Read", "Error", "HangUp", "Close"};

    @TempDir
    Path dir;

    private static Recording recording() {
        Recording r = new Recording();
        for (String kind : KINDS) {
            r.enable("com.corvid.comm." + kind).withoutThreshold();
        }
        return r;
    }

    /**
     * Opens, writes, reads, changes a setting, is refused DTR, hangs up and closes a port on a
     * pseudo-terminal; fails on the first step that goes otherwise (with no test library: a child
     * JVM runs it too).
     */
    static String portLife() throws IOException {
        PtyPair pty = PtyPair.open();
        try (SerialPort port = SerialPort.open(pty.slavePath(), SerialPortSettings.DEFAULT.withBaudRate(9600))) {
            port.write("hello".getBytes(StandardCharsets.US_ASCII), 0, 5);
            pty.readExactly(5, 5000);
            pty.write("world!".getBytes(StandardCharsets.US_ASCII));
            byte[] got = new byte[6];
            check(port.read(got, 0, 6, SerialPort.ReadMode.EXACTLY, 5000) == 6, "six bytes read");
            port.setSettings(port.getSettings().withBaudRate(19200));
            try {
                port.setDTR(true);
                check(false, "DTR refused: a pseudo-terminal has no modem lines");
            } catch (IOException expected) {
                // an Error event
            }
            pty.close();
            check(port.read(got, 0, 1, 5000) == -1, "the end after the hang-up");
        } finally {
            pty.close();
        }
        return pty.slavePath();
    }

    private static void check(boolean ok, String what) {
        if (!ok) {
            throw new IllegalStateException("not so: " + what);
        }
    }

    @Test
    void eachKindIsRecordedWithItsFields() throws Exception {
        assertTrue(FlightEvents.available(), "the recorder's module is there on the class path");
        Path file = dir.resolve("port.jfr");
        String name;
        try (Recording r = recording()) {
            r.start();
            name = portLife();
            r.stop();
            r.dump(file);
        }
        String port = name;
        Map<String, List<RecordedEvent>> byKind = RecordingFile.readAllEvents(file).stream()
                .filter(e -> port.equals(e.getString("port")))
                .collect(Collectors.groupingBy(e -> e.getEventType().getName().replace("com.corvid.comm.", "")));
        Object[][] rows = {
            // kind, field, value (a String: the value starts with it; an Integer: equal)
            {"Open", "port", name},
            {"Settings", "settings", "9600 8N1"},
            {"Settings", "settings", "19200 8N1"},
            {"Write", "bytes", 5},
            {"Write", "asked", 5},
            {"Read", "bytes", 6},
            {"Read", "end", "enough"},
            {"Error", "operation", "DTR"},
            {"HangUp", "how", "hung up"},
            {"Close", "port", name},
        };
        for (Object[] row : rows) {
            String kind = (String) row[0];
            List<RecordedEvent> events = byKind.getOrDefault(kind, List.of());
            assertFalse(events.isEmpty(), "no " + kind + " event among " + byKind.keySet());
            String field = (String) row[1];
            assertTrue(events.stream().anyMatch(e -> row[2] instanceof Integer
                            ? e.getInt(field) == (Integer) row[2] : e.getString(field).startsWith((String) row[2])),
                    kind + "." + field + " " + row[2] + " in " + events);
            events.forEach(e -> assertFalse(e.getDuration().isNegative(), e.toString()));
        }
        assertEquals(1, byKind.get("Open").size());
        assertEquals(1, byKind.get("HangUp").size(), "the end once");
        assertEquals(1, byKind.get("Close").size());
        assertFalse(byKind.get("Error").get(0).getString("message").isEmpty());
        assertEquals(byKind.keySet(), Set.of(KINDS));
    }

    @Test
    void theEventsAreOnInADefaultRecordingAndOffWhereARecordingTurnsThemOff() throws Exception {
        Object[][] cases = {
            // file, the port events turned off, whether an Open is recorded
            {"default.jfr", false, true},
            {"off.jfr", true, false},
        };
        for (Object[] c : cases) {
            Path file = dir.resolve((String) c[0]);
            String name;
            try (Recording r = new Recording()) {
                if ((Boolean) c[1]) {
                    for (String kind : KINDS) {
                        r.disable("com.corvid.comm." + kind);
                    }
                }
                r.start();
                name = portLife();
                r.stop();
                r.dump(file);
            }
            List<String> recorded = RecordingFile.readAllEvents(file).stream()
                    .filter(e -> e.getEventType().getName().startsWith("com.corvid.comm."))
                    .filter(e -> name.equals(e.getString("port")))
                    .map(e -> e.getEventType().getName()).collect(Collectors.toList());
            assertEquals((Boolean) c[2], recorded.contains("com.corvid.comm.Open"), c[0] + ": " + recorded);
            if ((Boolean) c[1]) {
                assertEquals(List.of(), recorded);
            }
        }
    }

    @Test
    void aCloseEndingABlockedReadIsNoError() throws Exception {
        Path file = dir.resolve("close.jfr");
        String name;
        try (Recording r = recording(); PtyPair pty = PtyPair.open()) {
            r.start();
            name = pty.slavePath();
            SpyTest.closeUnderABlockedRead(SerialPort.open(name));
            r.stop();
            r.dump(file);
        }
        List<String> recorded = RecordingFile.readAllEvents(file).stream()
                .filter(e -> name.equals(e.getString("port")))
                .map(e -> e.getEventType().getName()).collect(Collectors.toList());
        assertTrue(recorded.contains("com.corvid.comm.Close"), recorded.toString());
        assertFalse(recorded.contains("com.corvid.comm.Error"), recorded.toString());
    }

    /** A port opened before the recorder came up, then used while a recording runs. */
    public static final class LateRecordingChild {
        public static void main(String[] args) throws Exception {
            PtyPair pty = PtyPair.open();
            // The port is closed inside the recording (its Close event is recorded), and again,
            // which does nothing, should the recording fail first.
            SerialPort port = SerialPort.open(pty.slavePath());
            try (Recording r = recording()) {
                r.start();
                port.write(new byte[] {1, 2, 3}, 0, 3);
                pty.readExactly(3, 5000);
                pty.write(new byte[] {4, 5});
                check(port.read(new byte[2], 0, 2, SerialPort.ReadMode.EXACTLY, 5000) == 2, "two bytes read");
                port.close();
                r.stop();
                r.dump(Path.of(args[0]));
            } finally {
                port.close();
                pty.close();
            }
        }
    }

    @Test
    void aRecordingStartedAfterThePortOpenedHasItsEvents() throws Exception {
        Path file = dir.resolve("late.jfr");
        ChildJvm.Result r = new ChildJvm.Builder().run(LateRecordingChild.class, file.toString());
        assertEquals(0, r.exitCode, r.toString());
        List<String> recorded = RecordingFile.readAllEvents(file).stream().map(e -> e.getEventType().getName())
                .filter(n -> n.startsWith("com.corvid.comm.")).sorted().distinct().collect(Collectors.toList());
        assertEquals(List.of("com.corvid.comm.Close", "com.corvid.comm.Read", "com.corvid.comm.Write"), recorded);
    }

    /** A port's life in a runtime without the recorder's module. */
    public static final class WithoutRecorderChild {
        public static void main(String[] args) throws Exception {
            System.out.println("recorder module: " + ModuleLayer.boot().findModule("jdk.jfr").isPresent());
            System.out.println("events: " + FlightEvents.available());
            portLife();
            System.out.println("port life done");
        }
    }

    @Test
    void portsWorkWithoutTheRecordersModule() throws Exception {
        ChildJvm.Result r = new ChildJvm.Builder().jvmOption("--limit-modules=java.base,java.logging")
                .run(WithoutRecorderChild.class);
        assertEquals(0, r.exitCode, r.toString());
        assertTrue(r.stdout.contains("recorder module: false\nevents: false\nport life done"), r.toString());
        assertTrue(r.jniClean(), r.toString());
    }
}
