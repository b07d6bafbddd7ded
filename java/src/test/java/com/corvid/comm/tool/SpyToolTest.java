// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.tool;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.corvid.comm.SerialPort;
import com.corvid.comm.testing.PtyPair;
import java.io.ByteArrayOutputStream;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import java.util.function.BooleanSupplier;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** {@code halcyon spy}: listening to a port, standing between a port and a program, and its refusals. */
class SpyToolTest {
    @TempDir
    Path dir;

    /** A run of the tool on a thread of its own, with its output as it comes. */
    static final class Run {
        final ByteArrayOutputStream out = new ByteArrayOutputStream();
        final ByteArrayOutputStream err = new ByteArrayOutputStream();
        final CompletableFuture<Integer> exit;

        Run(String... args) {
            PrintStream o = new PrintStream(out, true, StandardCharsets.UTF_8);
            PrintStream e = new PrintStream(err, true, StandardCharsets.UTF_8);
            exit = CompletableFuture.supplyAsync(() -> Halcyon.run(args, o, e));
        }

        String out() {
            synchronized (out) {
                return out.toString(StandardCharsets.UTF_8);
            }
        }

        String err() {
            synchronized (err) {
                return err.toString(StandardCharsets.UTF_8);
            }
        }

        /** Waits until {@code condition} holds, or fails after ten seconds with the output. */
        void await(String what, BooleanSupplier condition) throws InterruptedException {
            long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(10);
            while (!condition.getAsBoolean()) {
                assertTrue(System.nanoTime() < end, "no " + what + " in ten seconds\n" + this);
                assertFalse(exit.isDone(), "ended before " + what + "\n" + this);
                Thread.sleep(20);
            }
        }

        int end() throws Exception {
            return exit.get(20, TimeUnit.SECONDS);
        }

        @Override
        public String toString() {
            return "--- out\n" + out() + "--- err\n" + err();
        }
    }

    @Test
    void listensAndPrintsWhatComesUntilTheHangUp() throws Exception {
        PtyPair device = PtyPair.open();
        try {
            Run spy = new Run("spy", device.slavePath(), "115200");
            spy.await("the settings line", () -> spy.out().contains(" SET 115200 8N1"));
            device.write("hello\r\n".getBytes(StandardCharsets.US_ASCII));
            spy.await("the bytes", () -> spy.out().contains(" RX 68 65 6c 6c 6f 0d 0a |hello..|"));
            device.close();
            assertEquals(0, spy.end(), spy.toString());
            assertTrue(spy.out().contains(" EV hang-up\n"), spy.toString());
            assertTrue(spy.out().endsWith(" EV close\n"), spy.toString());
            assertFalse(spy.out().contains(" TX "), "a listener sends nothing: " + spy);
            assertTrue(spy.err().contains(device.slavePath() + " hung up"), spy.toString());
        } finally {
            device.close();
        }
    }

    @Test
    void standsBetweenAProgramAndThePortOnAPseudoTerminal() throws Exception {
        Path link = dir.resolve("spied-port");
        Path log = dir.resolve("spy.log");
        PtyPair device = PtyPair.open();
        try {
            Run spy = new Run("spy", device.slavePath(), "--link=" + link, "--log", log.toString(), "-b", "19200");
            spy.await("the link", () -> Files.isSymbolicLink(link));
            spy.await("the message naming the terminal", () -> spy.err().contains(link.toString()));
            // The program opens the link as its port; what it sends reaches the device, and back.
            for (int session = 0; session < 2; session++) {
                try (SerialPort program = SerialPort.open(link.toString())) {
                    byte[] ping = ("ping" + session).getBytes(StandardCharsets.US_ASCII);
                    program.write(ping, 0, ping.length);
                    assertEquals("ping" + session, new String(device.readExactly(5, 5000), StandardCharsets.US_ASCII));
                    device.write(("pong" + session).getBytes(StandardCharsets.US_ASCII));
                    byte[] got = new byte[5];
                    assertEquals(5, program.read(got, 0, 5, SerialPort.ReadMode.EXACTLY, 5000));
                    assertEquals("pong" + session, new String(got, StandardCharsets.US_ASCII));
                }
            }
            device.close();
            assertEquals(0, spy.end(), spy.toString());
            assertFalse(Files.exists(link, java.nio.file.LinkOption.NOFOLLOW_LINKS), "the link goes at the end");
            String text = Files.readString(log);
            String[] lines = {
                " SET 19200 8N1",
                " TX 70 69 6e 67 30 |ping0|",
                " RX 70 6f 6e 67 30 |pong0|",
                " TX 70 69 6e 67 31 |ping1|",
                " RX 70 6f 6e 67 31 |pong1|",
                " EV hang-up",
                " EV close",
            };
            int at = 0;
            for (String line : lines) {
                int found = text.indexOf(line + "\n", at);
                assertTrue(found >= 0, "no '" + line + "' after " + at + " in\n" + text);
                at = found;
            }
            assertEquals("", spy.out(), "with --log the lines go to the file only");
        } finally {
            device.close();
        }
    }

    @Test
    void helpAndRefusals() throws Exception {
        Object[][] cases = {
            // arguments, exit status, what standard output starts with, what standard error has
            {new String[] {"spy", "--help"}, 0, "usage: halcyon spy PORT", ""},
            {new String[] {"help", "spy"}, 0, "usage: halcyon spy PORT", ""},
            {new String[] {"spy"}, 2, "", "no port given"},
            {new String[] {"spy", "/dev/null", "--bogus"}, 2, "", "unknown option '--bogus' for spy"},
            {new String[] {"spy", "/dev/null", "--link"}, 2, "", "--link needs a value"},
            {new String[] {"spy", "/dev/null", "--log"}, 2, "", "--log needs a value"},
            {new String[] {"spy", "/dev/null", "9600", "extra"}, 2, "", "unexpected argument 'extra'"},
            {new String[] {"spy", dir.resolve("ttyNONE").toString()}, 1, "", "No such port: "},
            {new String[] {"spy", "/dev/null", "--log", dir.resolve("no/dir/x.log").toString()}, 1, "",
                "cannot write the log " + dir.resolve("no/dir/x.log") + ": no such directory"},
        };
        for (Object[] c : cases) {
            ByteArrayOutputStream out = new ByteArrayOutputStream();
            ByteArrayOutputStream err = new ByteArrayOutputStream();
            String[] args = (String[]) c[0];
            int exit = Halcyon.run(args, new PrintStream(out, true, StandardCharsets.UTF_8),
                    new PrintStream(err, true, StandardCharsets.UTF_8));
            String o = out.toString(StandardCharsets.UTF_8);
            String e = err.toString(StandardCharsets.UTF_8);
            String what = String.join(" ", args) + "\n--- out\n" + o + "--- err\n" + e;
            assertEquals((int) c[1], exit, what);
            assertTrue(o.startsWith((String) c[2]), what);
            assertTrue(e.contains((String) c[3]), what);
            if (exit != 0) {
                assertEquals(1, e.lines().count(), "one line: " + what);
            }
        }
        for (String line : Spy.USAGE.split("\n")) {
            assertTrue(line.length() <= 80, "fits 80 columns: " + line);
        }
    }
}
