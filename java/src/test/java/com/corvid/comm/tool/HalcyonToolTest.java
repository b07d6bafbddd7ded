// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.tool;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.corvid.comm.SerialPort;
import com.corvid.comm.testing.PtyPair;
import com.corvid.comm.testing.VirtualNullModem;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** The halcyon command: bad input, the terminal's keys, file transfer over a null-modem cable, list and selftest. */
class HalcyonToolTest {
    @TempDir
    Path dir;

    private VirtualNullModem cable;

    static final class Result {
        final int exit;
        final String out;
        final String err;

        Result(int exit, String out, String err) {
            this.exit = exit;
            this.out = out;
            this.err = err;
        }

        @Override
        public String toString() {
            return "exit " + exit + "\n--- out\n" + out + "--- err\n" + err;
        }
    }

    @BeforeEach
    void openCable() throws Exception {
        cable = VirtualNullModem.open();
    }

    @AfterEach
    void closeCable() {
        cable.close();
    }

    private static Result halcyon(String... args) {
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        ByteArrayOutputStream err = new ByteArrayOutputStream();
        int exit = Halcyon.run(args, new PrintStream(out, true, StandardCharsets.UTF_8),
                new PrintStream(err, true, StandardCharsets.UTF_8));
        return new Result(exit, out.toString(StandardCharsets.UTF_8), err.toString(StandardCharsets.UTF_8));
    }

    /** Every help page, the summary and each command's, fits a terminal of 80 columns. */
    @Test
    void everyHelpPageFitsEightyColumns() {
        for (String[] args : new String[][] {{"help"}, {"help", "list"}, {"help", "term"}, {"help", "send"},
                {"help", "recv"}, {"help", "serve"}, {"help", "spy"}, {"help", "selftest"}, {"help", "doctor"},
                {"help", "help"}}) {
            Result r = halcyon(args);
            assertEquals(0, r.exit, r.toString());
            for (String line : r.out.split("\n")) {
                assertTrue(line.length() <= 80, String.join(" ", args) + ": a line of " + line.length()
                        + " columns: " + line);
            }
        }
    }

    @Test
    void badInputGivesOneLineAndAFailingStatus() throws Exception {
        Path missing = dir.resolve("missing.bin");
        Path data = Files.write(dir.resolve("data.bin"), new byte[] {1, 2, 3});
        String port = cable.endA();
        Object[][] cases = {
            // arguments, exit status, text of the line
            {new String[] {}, 2, "no command given"},
            {new String[] {"frobnicate"}, 2, "unknown command 'frobnicate'"},
            {new String[] {"send"}, 2, "no port given"},
            {new String[] {"send", port}, 2, "no file given"},
            {new String[] {"send", port, data.toString(), "--parity", "bogus"}, 2, "unknown parity 'bogus'"},
            {new String[] {"send", port, data.toString(), "--stop", "3"}, 2, "unknown stop bits '3'"},
            {new String[] {"send", port, data.toString(), "--flow", "magic"}, 2, "unknown flow control 'magic'"},
            {new String[] {"send", port, data.toString(), "--baud", "fast"}, 2, "--baud needs a number"},
            {new String[] {"send", port, data.toString(), "--baud"}, 2, "--baud needs a value"},
            {new String[] {"send", port, data.toString(), "extra"}, 2, "unexpected argument 'extra'"},
            {new String[] {"recv", port, data.toString(), "--count", "0"}, 2, "--count must be at least 1"},
            {new String[] {"list", "--bogus"}, 2, "unknown option '--bogus'"},
            {new String[] {"list", "--watch", "--json"}, 2, "--watch goes with neither --json nor --map"},
            {new String[] {"list", "--map", data.toString(), "--watch"}, 2, "--watch goes with neither"},
            {new String[] {"recv", port, data.toString(), "--bogus", "1"}, 2, "unknown option '--bogus' for recv"},
            {new String[] {"send", dir.resolve("ttyNONE").toString(), data.toString()}, 1, "No such port: "},
            {new String[] {"send", port, data.toString(), "--baud", "0"}, 2, "--baud must be positive: 0"},
            {new String[] {"send", port, data.toString(), "--rs485"}, 1, "RS-485 not supported by the driver"},
            {new String[] {"recv", port, data.toString(), "--rs485"}, 1, "RS-485 not supported by the driver"},
            {new String[] {"term", port, "--rs485"}, 1, "RS-485 not supported by the driver"},
            {new String[] {"term", port, "--rs485", "--echo"}, 1, "RS-485 not supported by the driver"},
            {new String[] {"send", port, data.toString(), "--data", "9"}, 1, "databit value not supported"},
            {new String[] {"send", data.toString(), data.toString()}, 1, "is not a serial device"},
            {new String[] {"send", port, missing.toString()}, 1, "cannot read " + missing + ": no such file"},
            {new String[] {"send", port, dir.toString()}, 1, "cannot read " + dir},
            {new String[] {"recv", port, dir.toString()}, 1, "cannot write " + dir},
            {new String[] {"recv", port, dir.resolve("no/such/dir/out").toString()}, 1, "cannot write "},
            {new String[] {"list", "--map", missing.toString()}, 1, "cannot read port map " + missing},
        };
        for (Object[] c : cases) {
            String[] args = (String[]) c[0];
            Result r = halcyon(args);
            String what = String.join(" ", args) + "\n" + r;
            assertEquals((int) c[1], r.exit, what);
            assertEquals(1, r.err.lines().count(), "one line: " + what);
            assertTrue(r.err.startsWith("halcyon: ") && r.err.contains((String) c[2]), what);
            assertFalse(r.err.contains("Exception") || r.err.contains("\tat "), "no stack trace: " + what);
        }
        // A port in use by another program (here: this one) is refused.
        try (SerialPort held = SerialPort.open(cable.endA())) {
            assertTrue(held.isOpen());
            Result r = halcyon("send", cable.endA(), data.toString());
            assertEquals(1, r.exit, r.toString());
            // Without root, other users' processes cannot be searched: their count may follow.
            String unread = ProcessHandle.current().info().user().orElse("").equals("root") ? ""
                    : "(; [1-9][0-9]* process(es)? not readable)?";
            String refused = "halcyon: Port in use: " + cable.endA() + "; held by process " + ProcessHandle.current().pid()
                    + " (java: open, locked, this process)";
            assertTrue(r.err.matches(java.util.regex.Pattern.quote(refused) + unread + "\n"), r.err);
        }
        assertFalse(Files.exists(missing), "nothing created by the failed commands");
    }

    /**
     * One run of the command for the habits table: the arguments ($P the port, $D the
     * directory), standard input (null: an input that stays open and sends nothing), what the
     * far end writes once the port is open, then the exit status, a text standard output holds
     * and one standard error holds (either, after "!", one it must not hold), and the bytes the
     * far end must have received.
     */
    record Habit(String[] args, byte[] stdin, byte[] farWrites, int exit, String outHas, String errHas,
            byte[] farGets) {}

    private static Habit habit(String args, String stdin, String farWrites, int exit, String outHas, String errHas,
            String farGets) {
        return new Habit(args.split(" "), stdin == null ? null : stdin.getBytes(StandardCharsets.ISO_8859_1),
                farWrites == null ? null : farWrites.getBytes(StandardCharsets.ISO_8859_1), exit, outHas, errHas,
                farGets == null ? null : farGets.getBytes(StandardCharsets.ISO_8859_1));
    }

    @Test
    void theCommandLineFollowsCommonHabits() throws Exception {
        Files.write(dir.resolve("data.bin"), "abc".getBytes(StandardCharsets.US_ASCII));
        Path locked = Files.createDirectory(dir.resolve("locked"));
        locked.toFile().setWritable(false);
        boolean root = ProcessHandle.current().info().user().orElse("").equals("root");
        String big = "x".repeat(4 << 20);
        List<Habit> cases = new ArrayList<>(List.of(
            // options: --opt=value, -b, the rate as a word, help of each command
            habit("send $P $D/data.bin --baud=115200", null, null, 0, "", "", "abc"),
            habit("send $P $D/data.bin -b 115200", null, null, 0, "", "", "abc"),
            habit("send $P $D/data.bin 115200", null, null, 0, "", "", "abc"),
            habit("send $P $D/data.bin --baud=fast", null, null, 2, "", "--baud needs a number: fast", null),
            habit("send $P $D/data.bin -b fast", null, null, 2, "", "--baud needs a number: fast", null),
            habit("recv $P $D/out.bin --count=2", null, "hi", 0, "", "", null),
            habit("term $D/ttyNONE 115200", null, null, 1, "", "No such port: ", null),
            habit("term --help", null, null, 0, "usage: halcyon term", "", null),
            habit("list --help", null, null, 0, "usage: halcyon list", "", null),
            habit("send -h", null, null, 0, "usage: halcyon send", "", null),
            habit("recv $P --help", null, null, 0, "usage: halcyon recv", "", null),
            // standard input and output, time limits
            habit("send $P -", "hello\n", null, 0, "", "", "hello\n"),
            habit("recv $P - --count 5", null, "12345", 0, "12345", "", null),
            habit("send $P - --timeout 300", big, null, 1, "", "bytes sent in 300 ms", null),
            habit("send $P - --timeout 300", null, null, 1, "", ": 0 bytes sent in 300 ms", null),
            habit("recv $P $D/out.bin --timeout 300", null, null, 1, "", "nothing received in 300 ms", null),
            habit("recv $P $D/out.bin --idle 0.3", null, null, 1, "", "nothing received in 0.3 s", null),
            habit("recv $P $D/out.bin --count 100 --timeout 2000", null, "0123456789", 1, "",
                    "time is up: 10 of 100 bytes received in 2000 ms", null),
            // refusals name the value and the reason; usage 2, failure 1, both in the help
            habit("send $P $D/data.bin --data 9", null, null, 1, "", "databit value not supported: 9", null),
            habit("send $P $D/data.bin --baud 99999999999", null, null, 2, "", "--baud 99999999999 is too high", null),
            habit("recv $P /nonexistent/dir/out.bin", null, null, 1, "",
                    "cannot write /nonexistent/dir/out.bin: no such directory /nonexistent/dir", null),
            habit("help", null, null, 0, "exit status: 0 done, 1 failed (port, file, device), 2 usage error",
                    "", null),
            // list filters, JSON nulls, progress only on a terminal
            habit("list no-such-port*", null, null, 0, "serial ports: none", "", null),
            habit("list -v --usb 0403:6001", null, null, 0, "!uart", "", null),
            habit("list --usb 0403", null, null, 2, "", "--usb needs VID:PID in hex: 0403", null),
            habit("list --json", null, null, 0, "", "", null),
            habit("send $P $D/data.bin", null, null, 0, "", "!\r", "abc")));
        if (!root) {
            cases.add(habit("recv $P $D/locked/out.bin", null, null, 1, "",
                    "cannot write $D/locked/out.bin: permission denied", null));
        }
        List<String> failures = new ArrayList<>();
        InputStream savedIn = System.in;
        try {
            for (Habit c : cases) {
                try { runHabit(c); } catch (AssertionError e) { failures.add(e.getMessage()); }
            }
        } finally {
            System.setIn(savedIn);
            locked.toFile().setWritable(true);
        }
        assertEquals(List.of(), failures, String.join("\n=====\n", failures));
        // Fields the system does not know are null in JSON, not empty strings.
        assertEquals("\"driver\": null", PortTable.field(new StringBuilder(), "driver", "").toString());
        assertEquals("\"driver\": \"pl2303\"", PortTable.field(new StringBuilder(), "driver", "pl2303").toString());
    }

    private void runHabit(Habit c) throws Exception {
        PtyPair pair = PtyPair.open();
        try {
            java.io.PipedOutputStream openInput = new java.io.PipedOutputStream(); // never written
            String[] args = new String[c.args().length];
            for (int i = 0; i < args.length; i++) {
                args[i] = c.args()[i].replace("$P", pair.slavePath()).replace("$D", dir.toString());
            }
            String what = String.join(" ", c.args());
            System.setIn(c.stdin() == null ? new java.io.PipedInputStream(openInput)
                    : new java.io.ByteArrayInputStream(c.stdin()));
            CompletableFuture<Result> run = CompletableFuture.supplyAsync(() -> halcyon(args));
            if (c.farWrites() != null) {
                waitUntilInUse(pair.slavePath());
                pair.write(c.farWrites());
            }
            Result r;
            try {
                r = run.get(20, TimeUnit.SECONDS);
            } catch (java.util.concurrent.TimeoutException e) {
                pair.close(); // the hang-up ends a command that waits without end
                r = run.get(20, TimeUnit.SECONDS);
                throw new AssertionError(what + ": still running after 20 s\n" + r);
            }
            what += "\n" + r;
            assertEquals(c.exit(), r.exit, what);
            assertHas(r.out, c.outHas(), what);
            assertHas(r.err, c.errHas().replace("$D", dir.toString()), what);
            assertFalse(r.out.contains("\"\"") || r.err.contains("Exception"), what);
            if (c.farGets() != null) {
                assertArrayEquals(c.farGets(), pair.readExactly(c.farGets().length, 10_000), what);
            }
        } finally {
            pair.close();
        }
    }

    private static void assertHas(String text, String expected, String what) {
        if (expected.startsWith("!")) {
            assertFalse(text.contains(expected.substring(1)), what);
        } else {
            assertTrue(text.contains(expected), what);
        }
    }

    @Test
    void listSelectsPortsByNamePattern() throws Exception {
        Object[][] cases = {
            // patterns, name, shown
            {new String[] {}, "/dev/ttyUSB0", true},
            {new String[] {"ttyUSB*"}, "/dev/ttyUSB0", true},
            {new String[] {"/dev/ttyS?"}, "/dev/ttyS0", true},
            {new String[] {"/dev/ttyS?"}, "/dev/ttyS10", false},
            {new String[] {"ttyACM*"}, "/dev/ttyUSB0", false},
            {new String[] {"ttyACM*", "ttyUSB[0-3]"}, "/dev/ttyUSB2", true},
            {new String[] {"COM?"}, "COM1", true},
        };
        for (Object[] c : cases) {
            PortTable.Filter filter = new PortTable.Filter();
            for (String pattern : (String[]) c[0]) {
                filter.pattern(pattern);
            }
            assertEquals(c[2], filter.nameMatches((String) c[1]), String.join(" ", (String[]) c[0]) + " " + c[1]);
        }
    }

    @Test
    void termKeysSendTypedBytesRunCommandKeysAndQuit() {
        String quit = "(quits)";
        Object[][] cases = {
            // device's line end, the reads of the keyboard, what each read sends, the command keys run
            {TermDisplay.Eol.NONE, new String[] {"abc\r"}, new String[] {"abc\r"}, ""},
            {TermDisplay.Eol.CRLF, new String[] {"AT\r"}, new String[] {"AT\r\n"}, ""},
            {TermDisplay.Eol.LF, new String[] {"x\ry"}, new String[] {"x\ny"}, ""},
            {TermDisplay.Eol.CRLF, new String[] {"a\nb"}, new String[] {"a\nb"}, ""}, // only Enter (CR) is a line end
            {TermDisplay.Eol.NONE, new String[] {"\u0003\u001a\u001c"}, new String[] {"\u0003\u001a\u001c"}, ""},
            {TermDisplay.Eol.NONE, new String[] {"a\u0001\u0001b"}, new String[] {"a\u0001b"}, ""},
            {TermDisplay.Eol.NONE, new String[] {"a\u0001bc"}, new String[] {"ac"}, "b"},
            // A Ctrl-A at the end of one read commands with the first key of the next.
            {TermDisplay.Eol.NONE, new String[] {"a\u0001", "dc"}, new String[] {"a", "c"}, "d"},
            {TermDisplay.Eol.NONE, new String[] {"\u0001", "\u0001"}, new String[] {"", "\u0001"}, ""},
            // Quitting drops the keys before it in the same read; later reads are never looked at.
            {TermDisplay.Eol.NONE, new String[] {"ab\u001dcd", "ef"}, new String[] {quit}, ""},
            {TermDisplay.Eol.NONE, new String[] {"x", "a\u0001q"}, new String[] {"x", quit}, "q"},
            // After Ctrl-A, Ctrl-] is a command key (the help), not the exit key.
            {TermDisplay.Eol.NONE, new String[] {"\u0001\u001dz"}, new String[] {"z"}, "\u001d"},
            // A command that asks for a line (c here): the keys edit it, none goes to the device,
            // Enter gives it (the text in brackets); Escape, Ctrl-C or Ctrl-] drops it (null)
            // and the session goes on; the line lasts across reads.
            {TermDisplay.Eol.CRLF, new String[] {"a\u0001c12\u007f3\rb"}, new String[] {"ab"}, "c[13]"},
            {TermDisplay.Eol.NONE, new String[] {"\u0001c9", "6\u001bz"}, new String[] {"", "z"}, "c[null]"},
            {TermDisplay.Eol.NONE, new String[] {"\u0001cx\u0003y\u0001c\u001d", "w"}, new String[] {"y", "w"},
                "c[null]c[null]"},
        };
        for (Object[] c : cases) {
            StringBuilder commands = new StringBuilder();
            TermKeys[] holder = new TermKeys[1];
            TermKeys keys = new TermKeys(new TermDisplay((TermDisplay.Eol) c[0], false, false), new TermKeys.Commands() {
                @Override
                public boolean run(int key) {
                    commands.append((char) key);
                    if (key == 'c') {
                        holder[0].ask("rate");
                    }
                    return key != 'q';
                }

                @Override
                public void typing(String question, String text) {}

                @Override
                public void answered(String question, String text) {
                    commands.append('[').append(text).append(']');
                }
            });
            holder[0] = keys;
            List<String> sent = new ArrayList<>();
            for (String read : (String[]) c[1]) {
                byte[] typed = (read + "unread").getBytes(StandardCharsets.ISO_8859_1);
                byte[] bytes = keys.feed(typed, read.length());
                sent.add(bytes == null ? quit : new String(bytes, StandardCharsets.ISO_8859_1));
                if (bytes == null) {
                    break;
                }
            }
            String what = c[0] + " " + String.join("|", (String[]) c[1]);
            assertEquals(List.of((String[]) c[2]), sent, what);
            assertEquals(c[3], commands.toString(), what);
        }
    }

    /** The halcyon command in a JVM of its own, standard error merged into standard output. */
    private static Process startTool(String... args) throws Exception {
        List<String> command = new ArrayList<>();
        command.add(Paths.get(System.getProperty("java.home"), "bin", "java").toString());
        command.add("-Xcheck:jni");
        command.add("-Djava.library.path=" + System.getProperty("java.library.path"));
        command.add("-jar");
        command.add(Paths.get(System.getProperty("halcyon.test.build"), "java", "halcyon-comm.jar").toString());
        command.addAll(List.of(args));
        return new ProcessBuilder(command).redirectErrorStream(true).start();
    }

    @Test
    void theRealCommandExitsWithTheStatusAndNoStackTrace() throws Exception {
        Process process = startTool("term", dir.resolve("ttyNONE").toString());
        process.getOutputStream().close();
        String output;
        try (InputStream in = process.getInputStream()) {
            output = new String(in.readAllBytes(), StandardCharsets.UTF_8);
        }
        assertTrue(process.waitFor(60, TimeUnit.SECONDS));
        assertEquals(1, process.exitValue(), output);
        assertEquals("halcyon: No such port: " + dir.resolve("ttyNONE") + "\n", output);
    }

    @Test
    void theRealCommandWritesItsProgressOnceIntoAPipe() throws Exception {
        Path data = Files.write(dir.resolve("data.bin"), new byte[5000]);
        PtyPair pair = PtyPair.open();
        try {
            Process process = startTool("send", pair.slavePath(), data.toString(), "-b", "115200");
            process.getOutputStream().close();
            assertEquals(5000, pair.readExactly(5000, 30_000).length);
            String output = new String(process.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
            assertTrue(process.waitFor(60, TimeUnit.SECONDS));
            assertEquals(0, process.exitValue(), output);
            // Standard error is a pipe here: the final line only, no carriage returns.
            assertTrue(output.matches("\\[#{30}\\] 100% 4\\.9 KiB of 4\\.9 KiB sent, [^\r\n]*/s\n"), output);
        } finally {
            pair.close();
        }
    }

    @Test
    void termEndsAtOnceWhenTheDeviceHangsUpWhileItsInputIsStillOpen() throws Exception {
        PtyPair pair = PtyPair.open();
        Process process = null;
        try {
            // Any rate and mark parity are taken (a pty holds no frame).
            process = startTool("term", pair.slavePath(), "--baud", "250000", "--parity", "mark");
            // Standard input stays open: only the hang-up can end the bridge.
            process.getOutputStream().write("AT\n".getBytes(StandardCharsets.US_ASCII));
            process.getOutputStream().flush();
            assertArrayEquals("AT\n".getBytes(StandardCharsets.US_ASCII), pair.readExactly(3, 30_000));
            pair.close();
            assertTrue(process.waitFor(30, TimeUnit.SECONDS), "term still runs after the hang-up");
            String output = new String(process.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
            assertEquals(1, process.exitValue(), output);
            assertTrue(output.contains("halcyon: " + pair.slavePath() + " hung up"), output);
        } finally {
            pair.close();
            if (process != null) {
                process.destroyForcibly();
            }
        }
    }

    @Test
    void sendAndReceiveCarryAFileOverTheCable() throws Exception {
        byte[] content = new byte[200_000];
        for (int i = 0; i < content.length; i++) {
            content[i] = (byte) (i * 31 + (i >> 8));
        }
        Path source = Files.write(dir.resolve("source.bin"), content);
        Path target = dir.resolve("target.bin");
        CompletableFuture<Result> receiver = CompletableFuture.supplyAsync(() -> halcyon("recv", cable.endB(),
                target.toString(), "--baud", "115200", "--count", String.valueOf(content.length)));
        // The receiver must hold its port before the sender starts, or the first bytes go nowhere.
        waitUntilInUse(cable.endB());
        Result sent = halcyon("send", cable.endA(), source.toString(), "--baud", "115200");
        assertEquals(0, sent.exit, sent.toString());
        Result received = receiver.get(60, TimeUnit.SECONDS);
        assertEquals(0, received.exit, received.toString());
        assertArrayEquals(content, Files.readAllBytes(target));
        assertTrue(sent.err.contains("100%") && sent.err.contains("/s"), "progress and rate: " + sent.err);
        assertTrue(received.err.contains("received") && received.err.contains("/s"), received.err);

        // Without a count, recv stops once the line has been idle for the given time.
        Path idle = dir.resolve("idle.bin");
        CompletableFuture<Result> idleReceiver = CompletableFuture.supplyAsync(
                () -> halcyon("recv", cable.endB(), idle.toString(), "--idle", "0.5", "--baud", "250000",
                        "--parity", "mark"));
        waitUntilInUse(cable.endB());
        // Any rate and mark or space parity (a pty holds no frame, so both ends still agree).
        assertEquals(0, halcyon("send", cable.endA(), source.toString(), "--baud", "74880", "--parity", "space").exit);
        Result idleResult = idleReceiver.get(60, TimeUnit.SECONDS);
        assertEquals(0, idleResult.exit, idleResult.toString());
        assertArrayEquals(content, Files.readAllBytes(idle));
    }

    @Test
    void recvFailsWhenItStopsShortOfTheCountOrTheDeviceHangsUp() throws Exception {
        Path target = dir.resolve("short.bin");
        CompletableFuture<Result> receiver = CompletableFuture.supplyAsync(
                () -> halcyon("recv", cable.endB(), target.toString(), "--count", "100", "--idle", "0.3"));
        waitUntilInUse(cable.endB());
        try (SerialPort sender = SerialPort.open(cable.endA())) {
            sender.write(new byte[10], 0, 10);
            Result r = receiver.get(60, TimeUnit.SECONDS);
            assertEquals(1, r.exit, r.toString());
            assertTrue(r.err.contains("received 10 of 100 bytes"), r.toString());
        }
        assertEquals(10, Files.size(target), "what came is kept");

        PtyPair pair = PtyPair.open();
        try {
            Path hung = dir.resolve("hung.bin");
            CompletableFuture<Result> hungReceiver = CompletableFuture.supplyAsync(
                    () -> halcyon("recv", pair.slavePath(), hung.toString(), "--count", "100"));
            waitUntilInUse(pair.slavePath());
            pair.write(new byte[5]);
            Thread.sleep(300);
            pair.close();
            Result r = hungReceiver.get(60, TimeUnit.SECONDS);
            assertEquals(1, r.exit, r.toString());
            assertTrue(r.err.contains("device hung up after 5 bytes"), r.toString());
        } finally {
            pair.close();
        }
    }

    /**
     * Waits until this JVM has {@code port} open (a descriptor of it in /proc/self/fd); from then
     * on the bytes sent to it stay in the driver for the port, whether or not its receive loop
     * has had its first turn.
     */
    private static void waitUntilInUse(String port) throws Exception {
        Path device = Paths.get(port).toRealPath();
        for (int i = 0; i < 2000; i++) {
            try (java.nio.file.DirectoryStream<Path> fds = Files.newDirectoryStream(Paths.get("/proc/self/fd"))) {
                for (Path fd : fds) {
                    try {
                        if (Files.readSymbolicLink(fd).equals(device)) {
                            return;
                        }
                    } catch (IOException e) {
                        // closed meanwhile
                    }
                }
            }
            Thread.sleep(10);
        }
        throw new AssertionError(port + " was never opened");
    }

    @Test
    void listAndSelftestRun() {
        Result list = halcyon("list");
        assertEquals(0, list.exit, list.toString());
        assertTrue(list.out.contains("serial ports:") && list.out.contains("parallel ports:"), list.out);

        Result help = halcyon("help");
        assertEquals(0, help.exit);
        assertTrue(help.out.startsWith("usage: halcyon"));

        Result selftest = halcyon("selftest", "--bytes", "65536");
        assertEquals(0, selftest.exit, selftest.toString());
        assertTrue(selftest.out.contains("9600 8N1") && selftest.out.contains("19200 7E1"), selftest.out);
        assertTrue(selftest.out.contains("every byte checked") && selftest.out.contains("MiB/s"), selftest.out);
        assertTrue(selftest.out.contains("round trip  1 byte") && selftest.out.contains("median"), selftest.out);
        assertTrue(selftest.out.endsWith("selftest passed\n"), selftest.out);
    }
}
