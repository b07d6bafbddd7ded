// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.corvid.comm.backend.PortBackend;
import com.corvid.comm.conformance.Backend;
import com.corvid.comm.conformance.ConformanceTable;
import com.corvid.comm.conformance.PortConnection;
import com.corvid.comm.spy.SpyBackend;
import com.corvid.comm.testing.PtyPair;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.logging.Handler;
import java.util.logging.LogRecord;
import java.util.logging.Logger;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import org.junit.jupiter.api.DynamicNode;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.TestFactory;
import org.junit.jupiter.api.io.TempDir;

/**
 * The traffic spy ({@code spy:} names): the log of a port on a pseudo-terminal as a table of
 * lines (direction, hex, text, events, settings), line events through a scripted backend, names
 * and messages that cannot forge a line, the options, a log that falls behind without holding
 * up the port, and the conformance table through the spy.
 */
class SpyTest {
    /** TIME PORT KIND [DETAIL]: UTC with microseconds, a name without spaces, an upper-case kind. */
    private static final Pattern LINE =
            Pattern.compile("(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{6}Z) (\\S+) ([A-Z]+)(?: (.*))?");

    @TempDir
    Path dir;

    /** One line of the log, taken apart; fails on a line that is not in the format. */
    static final class Entry {
        final String port;
        final String kind;
        final String detail;

        Entry(String line) {
            Matcher m = LINE.matcher(line);
            assertTrue(m.matches(), "not a log line: " + line);
            port = m.group(2);
            kind = m.group(3);
            detail = m.group(4) == null ? "" : m.group(4);
        }

        @Override
        public String toString() {
            return kind + " " + detail;
        }
    }

    static List<Entry> entries(Path log) throws IOException {
        return Files.readAllLines(log, StandardCharsets.UTF_8).stream().map(Entry::new).collect(Collectors.toList());
    }

    /** Asserts that the log has these lines ("KIND DETAIL", the detail's start) in this order, among others. */
    static void assertInOrder(List<Entry> log, String[][] rows) {
        int at = 0;
        for (String[] row : rows) {
            int from = at;
            while (at < log.size() && !(log.get(at).kind.equals(row[0]) && log.get(at).detail.startsWith(row[1]))) {
                at++;
            }
            assertTrue(at < log.size(), "no " + row[0] + " " + row[1] + " after line " + from + " of\n"
                    + log.stream().map(Entry::toString).collect(Collectors.joining("\n")));
            at++;
        }
    }

    @Test
    void logsBothDirectionsSettingsRefusalsAndTheHangUp() throws Exception {
        Path log = dir.resolve("port.log");
        PtyPair pty = PtyPair.open();
        String slave = pty.slavePath();
        try {
            try (SerialPort port = SerialPort.open("spy:[file=" + log + "]" + slave,
                    SerialPortSettings.DEFAULT.withBaudRate(9600))) {
                assertEquals("spy:[file=" + log + "]" + slave, port.getName());
                port.write("AT\r".getBytes(StandardCharsets.US_ASCII), 0, 3);
                assertEquals("AT\r", new String(pty.readExactly(3, 5000), StandardCharsets.US_ASCII));
                pty.write(new byte[] {'O', 'K', '\r', '\n', 0x00, (byte) 0xFF, 0x7F});
                byte[] got = new byte[7];
                assertEquals(7, port.read(got, 0, 7, SerialPort.ReadMode.EXACTLY, 5000));
                port.setSettings(port.getSettings().withBaudRate(19200));
                assertThrows(IOException.class, () -> port.setDTR(true)); // a pseudo-terminal has no modem lines
                port.setFramingByte('\n');
                port.purge(true, false);
                pty.close();
                assertEquals(-1, port.read(got, 0, 1, 5000));
            }
        } finally {
            pty.close();
        }
        List<Entry> entries = entries(log);
        for (Entry e : entries) {
            assertEquals("spy:[file=" + log + "]" + slave, "spy:[file=" + log + "]" + e.port, "the port as named");
        }
        String[][] rows = {
            // kind, detail
            {"EV", "open"},
            {"SET", "9600 8N1"},
            {"TX", "41 54 0d |AT.|"},
            {"RX", "4f 4b 0d 0a 00 ff 7f |OK.....|"},
            {"SET", "19200 8N1"},
            {"ERR", "DTR on: "},
            {"SET", "framing byte 0a"},
            {"EV", "purge input"},
            {"EV", "hang-up"},
            {"EV", "close"},
        };
        assertInOrder(entries, rows);
        assertEquals("close", entries.get(entries.size() - 1).detail, "the close is the last line");
        assertEquals(1, entries.stream().filter(e -> e.detail.equals("hang-up")).count(), "one hang-up");
        assertEquals("rw-------", PosixFilePermissions.toString(Files.getPosixFilePermissions(log)),
                "the log of the traffic is the owner's only");
    }

    /** Starts a read that waits without limit, closes the port under it, and waits for the read to fail. */
    static void closeUnderABlockedRead(SerialPort port) throws Exception {
        CompletableFuture<Integer> read = CompletableFuture.supplyAsync(() -> {
            try {
                return port.read(new byte[1], 0, 1, SerialPort.NO_TIMEOUT);
            } catch (IOException e) {
                return -2;
            }
        });
        Thread.sleep(200); // the read is waiting by now; if not, it fails at once on the closed port
        port.close();
        assertEquals(-2, read.get(10, TimeUnit.SECONDS), "the read ends with an IOException");
    }

    @Test
    void aCloseEndingABlockedReadIsNoFailure() throws Exception {
        Path log = dir.resolve("close.log");
        try (PtyPair pty = PtyPair.open()) {
            closeUnderABlockedRead(SerialPort.open("spy:[file=" + log + "]" + pty.slavePath()));
        }
        List<Entry> entries = entries(log);
        assertEquals(List.of(), entries.stream().filter(e -> e.kind.equals("ERR")).collect(Collectors.toList()));
        assertEquals("close", entries.get(entries.size() - 1).detail);
    }

    @Test
    void longDataTakesSeveralLinesOfSixteenBytes() throws Exception {
        Path log = dir.resolve("long.log");
        byte[] data = new byte[40];
        for (int i = 0; i < data.length; i++) {
            data[i] = (byte) (0x20 + i * 3);
        }
        try (PtyPair pty = PtyPair.open();
                SerialPort port = SerialPort.open("spy:[file=" + log + "]" + pty.slavePath())) {
            port.write(data, 0, data.length);
            pty.readExactly(data.length, 5000);
        }
        List<String> tx = entries(log).stream().filter(e -> e.kind.equals("TX")).map(e -> e.detail)
                .collect(Collectors.toList());
        assertEquals(List.of(
                "20 23 26 29 2c 2f 32 35 38 3b 3e 41 44 47 4a 4d | #&),/258;>ADGJM|",
                "50 53 56 59 5c 5f 62 65 68 6b 6e 71 74 77 7a 7d |PSVY\\_behknqtwz}|",
                "80 83 86 89 8c 8f 92 95 |........|"), tx);
    }

    /** A backend whose device plays line events: lines that change, breaks, errors, marks, a removal. */
    static final class ScriptedDevice implements PortBackend {
        final AtomicInteger lines = new AtomicInteger();
        volatile int end;

        @Override
        public int runReceiveLoop() {
            return 0;
        }

        @Override
        public long receive(byte[] buffer, int offset, int length, int minimum, int stopByte, int timeoutMillis) {
            return PortBackend.result(0, TIMED_OUT);
        }

        @Override
        public long receiveMarked(byte[] buffer, int offset, int length, int minimum, int timeoutMillis, int[] marks,
                long[] counts) {
            buffer[offset] = 0;
            buffer[offset + 1] = 'x';
            marks[0] = (0 << 8) | MARK_BREAK;
            marks[1] = (1 << 8) | MARK_ERROR;
            counts[0] = 2;
            counts[1] = 3;
            return PortBackend.result(2, ENOUGH);
        }

        @Override
        public void setFramingByte(int value) {}

        @Override
        public int available() {
            return 0;
        }

        @Override
        public int deviceEnd() {
            return end;
        }

        @Override
        public void releaseDevice() {}

        @Override
        public Object waitToken() {
            return this;
        }

        @Override
        public void wake(Object token) {}

        @Override
        public int send(byte[] data, int offset, int length, int timeoutMillis) {
            return length;
        }

        @Override
        public boolean drain(int timeoutMillis) {
            return true;
        }

        @Override
        public void applySettings(SerialPortSettings settings) {}

        @Override
        public SerialPortSettings querySettings() {
            return SerialPortSettings.DEFAULT;
        }

        @Override
        public boolean isPseudoTerminal() {
            return false;
        }

        @Override
        public void setDTR(boolean on) {}

        @Override
        public void setRTS(boolean on) {}

        @Override
        public int modemStatusFlags() {
            return lines.get();
        }

        @Override
        public int takeBreakCount() {
            return 2;
        }

        @Override
        public int takeParityErrorCount() {
            return 5;
        }

        @Override
        public long awaitEvent(long seen, int timeoutMillis) {
            return seen;
        }

        @Override
        public void sendBreak(int millis) {}

        @Override
        public void setBreak(boolean on) {}

        @Override
        public void purge(boolean input, boolean output) {}

        @Override
        public void close() {}
    }

    /**
     * The decorators under every port pass each call of the port contract on: a method they did
     * not override would run the contract's default (often a refusal) instead of the backend's own.
     */
    @Test
    void theDecoratorsForwardEveryMethodOfTheContract() throws Exception {
        Class<?> forwarding = Class.forName("com.corvid.comm.spy.ForwardingBackend");
        List<String> missing = new ArrayList<>();
        for (java.lang.reflect.Method m : PortBackend.class.getMethods()) {
            if (java.lang.reflect.Modifier.isStatic(m.getModifiers())) {
                continue;
            }
            try {
                forwarding.getDeclaredMethod(m.getName(), m.getParameterTypes());
            } catch (NoSuchMethodException e) {
                missing.add(m.getName() + Arrays.toString(m.getParameterTypes()));
            }
        }
        assertEquals(List.of(), missing, "methods of PortBackend that ForwardingBackend does not pass on");
    }

    @Test
    void lineEventsOfTheDeviceAndOfTheProgram() throws Exception {
        Path log = dir.resolve("lines.log");
        ScriptedDevice device = new ScriptedDevice();
        List<String> opened = new ArrayList<>();
        PortBackend spy = SpyBackend.open("spy:[file=" + log + "]/dev/ttyX9", name -> {
            opened.add(name);
            return device;
        });
        assertEquals(List.of("/dev/ttyX9"), opened, "the target as named after the options");
        spy.setDTR(true);
        spy.setRTS(false);
        device.lines.set(SerialConstants.STATUS_DTR | SerialConstants.STATUS_CTS);
        spy.modemStatusFlags();
        spy.modemStatusFlags(); // unchanged: no line
        device.lines.set(SerialConstants.STATUS_DTR | SerialConstants.STATUS_CD);
        spy.modemStatusFlags();
        spy.takeBreakCount();
        spy.takeParityErrorCount();
        spy.receiveMarked(new byte[8], 0, 8, 1, 100, new int[8], new long[2]);
        java.nio.ByteBuffer direct = java.nio.ByteBuffer.allocateDirect(8).put(new byte[] {'o', 'k'}).flip();
        assertEquals(2, spy.send(direct, 0));
        assertEquals(2, direct.position(), "the buffer moved as the backend moved it");
        spy.sendBreak(100);
        spy.setBreak(true);
        spy.setBreak(false);
        spy.purge(true, true);
        device.end = 2;
        spy.deviceEnd();
        spy.deviceEnd(); // told once
        spy.close();
        String[][] rows = {
            {"EV", "open"},
            {"EV", "DTR on"},
            {"EV", "RTS off"},
            {"EV", "lines DTR+ RTS- CTS+ DSR- CD- RI-"},
            {"EV", "lines DTR+ RTS- CTS- DSR- CD+ RI-"},
            {"EV", "breaks received 2"},
            {"EV", "errors received 5"},
            {"RX", "00 78 |.x|"},
            {"EV", "break at received byte 0"},
            {"EV", "error at received byte 1"},
            {"EV", "overrun 3"},
            {"TX", "6f 6b |ok|"},
            {"EV", "break sent 100 ms"},
            {"EV", "break on"},
            {"EV", "break off"},
            {"EV", "purge input output"},
            {"EV", "removed"},
            {"EV", "close"},
        };
        List<Entry> entries = entries(log);
        assertEquals(rows.length, entries.size(), entries.toString());
        assertInOrder(entries, rows);
    }

    @Test
    void namesAndMessagesCannotForgeLines() throws Exception {
        Path log = dir.resolve("odd.log");
        String odd = "a b\n2027-01-01T00:00:00.000000Z x EV hang-up\\";
        try (PtyPair pty = PtyPair.open()) {
            Path link = Files.createSymbolicLink(dir.resolve(odd), Paths.get(pty.slavePath()));
            try (SerialPort port = SerialPort.open("spy:[file=" + log + "]" + link)) {
                port.write(new byte[] {'\n', 'E', 'V'}, 0, 3);
                pty.readExactly(3, 5000);
            }
            String missing = dir + "/gone\r\nERR\u00e9\u2028";
            assertThrows(NoSuchPortException.class, () -> SerialPort.open("spy:[file=" + log + "]" + missing));
        }
        List<Entry> entries = entries(log); // every line in the format
        String escaped = link(dir) + "/a\\x20b\\x0a2027-01-01T00:00:00.000000Z\\x20x\\x20EV\\x20hang-up\\x5c";
        assertEquals(escaped, entries.get(0).port);
        assertEquals(List.of("open", "close"), entries.stream().filter(e -> e.kind.equals("EV")).map(e -> e.detail)
                .collect(Collectors.toList()), "no forged event: " + entries);
        Entry failed = entries.get(entries.size() - 1);
        assertEquals("ERR", failed.kind);
        assertEquals(link(dir) + "/gone\\x0d\\x0aERR\\xe9\\u2028", failed.port);
        assertTrue(failed.detail.startsWith("open: ") && failed.detail.contains("gone\\x0d\\x0aERR\\xe9\\u2028"),
                failed.detail);
    }

    /** The directory as the log writes it: printable ASCII stays. */
    private static String link(Path dir) {
        return dir.toString().replace(" ", "\\x20");
    }

    @Test
    void optionsAndTheirRefusals() throws Exception {
        try (PtyPair pty = PtyPair.open()) {
            String slave = pty.slavePath();
            Object[][] refused = {
                // name, what the refusal says
                {"spy:", "no port given"},
                {"spy:[file=" + dir.resolve("x.log") + "]", "no port given"},
                {"spy:[file=" + dir.resolve("x.log") + slave, "no closing bracket"},
                {"spy:[bogus=1]" + slave, "unknown option 'bogus' (file, logger or queue)"},
                {"spy:[queue=0]" + slave, "queue needs a positive number: 0"},
                {"spy:[queue=many]" + slave, "queue needs a positive number: many"},
                {"spy:[file=]" + slave, "file needs a value"},
                {"spy:[file=%zz]" + slave, "a bad % escape"},
                {"spy:[file=a%00b]" + slave, "not a file name: a\\x00b"},
                {"spy:[file=" + dir.resolve("no/such/dir/x.log") + "]" + slave,
                    "cannot write the log " + dir.resolve("no/such/dir/x.log") + ": no such directory"},
            };
            for (Object[] c : refused) {
                IOException e = assertThrows(IOException.class, () -> SerialPort.open((String) c[0]).close(),
                        (String) c[0]);
                assertTrue(e.getMessage().contains((String) c[1]), c[0] + ": " + e.getMessage());
            }
            // A comma, a bracket and a percent sign in a file name, escaped.
            Path named = dir.resolve("a,b]c%d.log");
            try (SerialPort port = SerialPort.open("spy:[ file=" + dir.resolve("a%2Cb%5Dc%25d.log") + " ,queue=16]"
                    + slave)) {
                port.write(new byte[] {1}, 0, 1);
                pty.readExactly(1, 5000);
            }
            assertInOrder(entries(named), new String[][] {{"TX", "01 |.|"}});
        }
    }

    @Test
    void logsToTheSystemLogger() throws Exception {
        List<String> records = new java.util.concurrent.CopyOnWriteArrayList<>();
        Handler handler = new Handler() {
            @Override
            public void publish(LogRecord record) {
                records.add(record.getLevel() + " " + record.getMessage());
            }

            @Override
            public void flush() {}

            @Override
            public void close() {}
        };
        Object[][] cases = {
            // prefix, logger
            {"spy:", SpyBackend.LOGGER},
            {"spy:[logger=spy.test.own]", "spy.test.own"},
        };
        for (Object[] c : cases) {
            Logger logger = Logger.getLogger((String) c[1]);
            logger.addHandler(handler);
            logger.setUseParentHandlers(false); // not on the console too
            records.clear();
            try (PtyPair pty = PtyPair.open()) {
                try (SerialPort port = SerialPort.open(c[0] + pty.slavePath())) {
                    port.write(new byte[] {'h', 'i'}, 0, 2);
                    pty.readExactly(2, 5000);
                }
            } finally {
                logger.removeHandler(handler);
                logger.setUseParentHandlers(true);
            }
            assertTrue(records.stream().anyMatch(r -> r.startsWith("INFO ") && r.endsWith(" TX 68 69 |hi|")),
                    c[1] + ": " + records);
            assertTrue(records.get(records.size() - 1).endsWith(" EV close"), records.toString());
        }
    }

    @Test
    void aLogThatFallsBehindDropsLinesAndCountsThemWithoutHoldingUpThePort() throws Exception {
        Path fifo = dir.resolve("fifo");
        assertEquals(0, new ProcessBuilder("mkfifo", fifo.toString()).inheritIO().start().waitFor());
        // A reader that opens the pipe and takes nothing until the traffic is through: the log
        // writer blocks once the pipe is full.
        CompletableFuture<InputStream> reader = CompletableFuture.supplyAsync(() -> {
            try {
                return Files.newInputStream(fifo);
            } catch (IOException e) {
                throw new java.io.UncheckedIOException(e);
            }
        });
        byte[] chunk = new byte[4096];
        Arrays.fill(chunk, (byte) 'z');
        int chunks = 64;
        ByteArrayOutputStream logged = new ByteArrayOutputStream();
        try (PtyPair pty = PtyPair.open()) {
            SerialPort port = SerialPort.open("spy:[file=" + fifo + ",queue=4]" + pty.slavePath());
            try {
                InputStream in = reader.get(10, TimeUnit.SECONDS);
                CompletableFuture<Integer> device = CompletableFuture.supplyAsync(() -> {
                    try {
                        return pty.readExactly(chunk.length * chunks, 10000).length;
                    } catch (IOException e) {
                        throw new java.io.UncheckedIOException(e);
                    }
                });
                for (int i = 0; i < chunks; i++) {
                    port.write(chunk, 0, chunk.length);
                }
                assertEquals(chunk.length * chunks, device.get(30, TimeUnit.SECONDS), "every byte reached the device");
                // Now the log is read, and the close writes out what stayed queued.
                CompletableFuture<Void> drain = CompletableFuture.runAsync(() -> {
                    try (in) {
                        in.transferTo(logged);
                    } catch (IOException e) {
                        throw new java.io.UncheckedIOException(e);
                    }
                });
                port.close(); // writes out what stayed queued, then the close
                drain.get(30, TimeUnit.SECONDS);
            } finally {
                port.close();
            }
        }
        List<Entry> entries = Arrays.stream(logged.toString(StandardCharsets.UTF_8).split("\n")).map(Entry::new)
                .collect(Collectors.toList());
        long txBytes = entries.stream().filter(e -> e.kind.equals("TX"))
                .mapToLong(e -> e.detail.substring(0, e.detail.indexOf('|')).trim().split(" ").length).sum();
        long dropped = entries.stream().filter(e -> e.kind.equals("LOG"))
                .map(e -> e.detail.replaceAll("dropped (\\d+) entries: the log fell behind the port", "$1"))
                .mapToLong(Long::parseLong).sum();
        assertTrue(dropped > 0, "some entries dropped: " + entries.size() + " lines");
        assertTrue(txBytes > 0 && txBytes < chunks * (long) chunk.length, "some logged, not all: " + txBytes);
        assertEquals("close", entries.get(entries.size() - 1).detail,
                entries.size() + " " + entries.stream().filter(e -> !e.kind.equals("TX")).collect(Collectors.toList()));
        assertTrue(entries.stream().filter(e -> e.kind.equals("LOG")).count() > 0);
    }

    /** The port contract through the spy: the conformance table on a pseudo-terminal opened with spy:. */
    enum SpiedBackends implements Backend {
        SPY_PTY("spy: native pty");

        private final String label;

        SpiedBackends(String label) {
            this.label = label;
        }

        @Override
        public String label() {
            return label;
        }

        @Override
        public Traits traits() {
            return ConformanceBackends.NATIVE_PTY.traits();
        }

        @Override
        public Connection connect(Path dir) throws Exception {
            PtyPair pty = PtyPair.open();
            Path log = Files.createTempFile(dir, "spy", ".log");
            return new PortConnection(new ConformanceBackends.PtyDevice(pty)) {
                {
                    start();
                }

                @Override
                protected SerialPort open() throws IOException {
                    return SerialPort.open("spy:[file=" + log + "]" + pty.slavePath(), SerialPortSettings.DEFAULT);
                }

                @Override
                protected void release() {
                    pty.close();
                }
            };
        }
    }

    @TestFactory
    Stream<DynamicNode> conformanceThroughTheSpy() {
        return ConformanceTable.tests(List.of(SpiedBackends.values()), dir);
    }
}
