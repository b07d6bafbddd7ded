// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.corvid.comm.testing.PtyPair;
import java.io.IOException;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * halcyon serve --config FILE: many ports in one server, each with its own listener, mode and
 * line, following its device across unplugs (a pty behind a link); a mistake in the file is a
 * usage error that names the file, the line and the value; listening off loopback without TLS
 * needs the flag that says so.
 */
class ServeConfigTest {
    @TempDir
    Path dir;

    /** The tool's output and exit status, run to its end. */
    static String[] runTool(String... args) throws Exception {
        Process p = new ProcessBuilder(RemoteServers.halcyon(args)).redirectErrorStream(true).start();
        String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        assertTrue(p.waitFor(60, TimeUnit.SECONDS), "the tool did not end: " + out);
        return new String[] {Integer.toString(p.exitValue()), out};
    }

    static Stream<Arguments> mistakes() {
        return Stream.of(
                Arguments.of("[port a]\ndevice = /dev/null\nlisten = 1\nspeed = 9600\n", 4, "unknown key 'speed'"),
                Arguments.of("[port a]\ndevice = /dev/null\nwatchers = many\n", 3,
                        "watchers needs a whole number from 1 to 10000: 'many'"),
                Arguments.of("mode = telnet\n[port a]\ndevice = /dev/null\n", 1, "mode needs raw or rfc2217: 'telnet'"),
                Arguments.of("[a]\n", 1, "a section is [port NAME]: [a]"),
                Arguments.of("[port a]\ndevice /dev/null\n", 2, "expected KEY = VALUE or [port NAME]: device /dev/null"),
                Arguments.of("# nothing\n", 0, "no [port NAME] section"),
                Arguments.of("\n[port a]\nlisten = 4000\n", 2, "port a: no device given"),
                Arguments.of("[port a]\ndevice = /dev/null\nidle-timeout = 1.5\n", 3,
                        "idle-timeout needs whole seconds, 0 (none) to 2147483: 1.5"),
                Arguments.of("[port a]\ndevice = /dev/null\nbaud = fast\n", 1, "port a: --baud needs a number: fast"),
                Arguments.of("[port a]\ndevice = /dev/null\nrs485 = maybe\n", 3, "rs485 needs no or yes: 'maybe'"),
                Arguments.of("[port a]\ndevice = /dev/null\nparity =\n", 3, "parity has no value"),
                Arguments.of("[port a]\ndevice = /dev/null\nlisten = 0.0.0.0:4000\n", 1,
                        "port a: 0.0.0.0:4000 is not loopback: listening there without TLS needs --unencrypted-network"),
                Arguments.of("[port a]\ndevice = /dev/null\nlisten = 4000\n[port b]\ndevice = /dev/zero\nlisten = "
                        + "127.0.0.1:4000\n", 4, "port b: 127.0.0.1:4000 is taken by port a"),
                Arguments.of("[port a]\ndevice = /dev/null\n[port a]\n", 3, "port a is named twice"),
                Arguments.of("[port a]\ndevice = /dev/null\ntls-keystore = k.p12\n", 1,
                        "port a: tls-keystore needs its password from tls-password-file or tls-password-env"),
                Arguments.of("[port a]\ndevice = /dev/null\ntls-client-auth = require\ntls-keystore = k.p12\n"
                        + "tls-password-env = X\n", 1, "port a: tls-client-auth require needs tls-truststore"));
    }

    @ParameterizedTest(name = "line {1}: {2}")
    @MethodSource("mistakes")
    void aMistakeInTheFileIsAUsageErrorNamingFileLineAndValue(String text, int line, String message) throws Exception {
        Path file = dir.resolve("serve.conf");
        Files.writeString(file, text);
        String[] r = runTool("serve", "--config", file.toString());
        assertEquals("2", r[0], r[1]);
        String where = line == 0 ? file + ": " : file + ":" + line + ": ";
        assertTrue(r[1].contains("halcyon: " + where + message), r[1]);
    }

    @Test
    void aMissingFileAndAnAddressOffLoopbackOnTheCommandLineAreUsageErrors() throws Exception {
        String[] r = runTool("serve", "--config", dir.resolve("none.conf").toString());
        assertEquals("2", r[0], r[1]);
        assertTrue(r[1].contains("cannot read the configuration " + dir.resolve("none.conf") + ": no such file"), r[1]);
        r = runTool("serve", "/dev/null", "--listen", "0.0.0.0:4000");
        assertEquals("2", r[0], r[1]);
        assertTrue(r[1].contains("halcyon: 0.0.0.0:4000 is not loopback: listening there without TLS needs "
                + "--unencrypted-network"), r[1]);
    }

    /** The example beside the systemd unit is read without a mistake: it fails only on its TLS files, absent here. */
    @Test
    void theExampleConfigurationIsWellFormed() throws Exception {
        Path example = Path.of(System.getProperty("halcyon.test.source"), "packaging", "serve.conf.example");
        String[] r = runTool("serve", "--config", example.toString());
        assertEquals("1", r[0], r[1]);
        assertTrue(r[1].matches("(?s)halcyon: " + java.util.regex.Pattern.quote(example.toString()) + ":\\d+: port scope: "
                + "TLS: cannot read the password file /run/credentials/halcyon-serve.service/tls-password\n"), r[1]);
    }

    @Test
    void theFlagThatSaysItIsUnencryptedLetsAServerListenOffLoopback() throws Exception {
        try (PtyPair pty = PtyPair.open()) {
            int watch = RemoteServers.freePort();
            try (RemoteServers.Server server = RemoteServers.halcyonServe(dir, pty.slavePath(), "--watch",
                    "0.0.0.0:" + watch, "--unencrypted-network")) {
                assertTrue(server.awaitLog("watchers").contains("on 0.0.0.0:" + watch), server.log());
            }
        }
    }

    /** Starts {@code halcyon serve --config FILE}; returns once every port given listens. */
    static RemoteServers.Server serveConfig(Path dir, String config, int... ports) throws Exception {
        Path file = dir.resolve("serve-" + ports[0] + ".conf");
        Files.writeString(file, config);
        Path log = dir.resolve("serve-" + ports[0] + ".log");
        Process p = new ProcessBuilder(RemoteServers.halcyon("serve", "--config", file.toString()))
                .redirectErrorStream(true).redirectOutput(log.toFile()).start();
        RemoteServers.Server server = new RemoteServers.Server(p, ports[0], log);
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(20);
        for (int port : ports) {
            while (!RemoteServers.listening(port)) {
                if (!p.isAlive() || System.nanoTime() > deadline) {
                    server.close();
                    throw new IOException("serve did not start listening on " + port + ":\n" + server.log());
                }
                Thread.sleep(20);
            }
        }
        return server;
    }

    static void roundTrip(Socket client, PtyPair pty, String there, String back) throws IOException {
        client.getOutputStream().write(there.getBytes(StandardCharsets.US_ASCII));
        assertArrayEquals(there.getBytes(StandardCharsets.US_ASCII), pty.readExactly(there.length(), 10_000));
        pty.write(back.getBytes(StandardCharsets.US_ASCII));
        assertArrayEquals(back.getBytes(StandardCharsets.US_ASCII),
                ServeClientsTest.readExactly(client.getInputStream(), back.length()));
    }

    @Test
    void twoPortsInOneServerEachWithItsLineAndModeAndOneSurvivesAnUnplug() throws Exception {
        int rawPort = RemoteServers.freePort();
        int telnetPort = RemoteServers.freePort();
        int watchPort = RemoteServers.freePort();
        try (PtyPair bench = PtyPair.open(); FollowingPortTest.Plug plug = new FollowingPortTest.Plug(dir)) {
            String config = String.join("\n",
                    "# two instruments",
                    "idle-timeout = 0",
                    "",
                    "[port bench]",
                    "device = " + bench.slavePath(),
                    "listen = 127.0.0.1:" + rawPort,
                    "baud = 57600",
                    "",
                    "[port meter]",
                    "device = " + plug.identity(),
                    "listen = 127.0.0.1:" + telnetPort,
                    "mode = rfc2217",
                    "watch = 127.0.0.1:" + watchPort,
                    "watch-form = raw",
                    "baud = 19200",
                    "");
            try (RemoteServers.Server server = serveConfig(dir, config, rawPort, telnetPort, watchPort)) {
                String log = server.log();
                assertTrue(log.contains("serving bench (" + bench.slavePath() + ") (57600 8N1) on 127.0.0.1:" + rawPort
                        + " as raw TCP"), log);
                assertTrue(log.contains("serving meter (" + plug.identity() + ") (19200 8N1) on 127.0.0.1:"
                        + telnetPort + " with RFC 2217, watchers (at most 4, raw)"), log);
                assertEquals(57600, RemoteServers.speed(bench.slavePath()));
                assertEquals(19200, RemoteServers.speed(plug.pty.slavePath()));
                try (Socket raw = new Socket("127.0.0.1", rawPort);
                        SerialPort meter = SerialPort.open("rfc2217://127.0.0.1:" + telnetPort);
                        Socket watcher = new Socket("127.0.0.1", watchPort)) {
                    raw.setSoTimeout(10_000);
                    watcher.setSoTimeout(10_000);
                    roundTrip(raw, bench, "to bench", "from bench");
                    ServeClientsTest.awaitLog(server, "watcher 127.0.0.1", 1);
                    meterRoundTrip(meter, plug.pty, "to meter", "from meter");
                    assertArrayEquals("from meter".getBytes(StandardCharsets.US_ASCII),
                            ServeClientsTest.readExactly(watcher.getInputStream(), 10));

                    plug.unplug();
                    assertTrue(ServeClientsTest.awaitLog(server, "meter: the device went away", 1)
                            .contains("waiting for it to come back"), server.log());
                    roundTrip(raw, bench, "in the gap", "bench works"); // the other port is untouched
                    plug.plug();
                    ServeClientsTest.awaitLog(server, "meter: the device is back", 1);
                    // The same owner and watcher go on with the device that came back, at its line.
                    meterRoundTrip(meter, plug.pty, "after", "back again");
                    assertArrayEquals("back again".getBytes(StandardCharsets.US_ASCII),
                            ServeClientsTest.readExactly(watcher.getInputStream(), 10));
                    // The line the owner set (at its open) is put back on the device that came back.
                    assertEquals(meter.getSettings().baudRate(), RemoteServers.speed(plug.pty.slavePath()));
                }
                assertTrue(server.process.isAlive(), server.log());
            }
        }
    }

    static void meterRoundTrip(SerialPort meter, PtyPair pty, String there, String back) throws IOException {
        meter.getOutputStream().write(there.getBytes(StandardCharsets.US_ASCII));
        assertArrayEquals(there.getBytes(StandardCharsets.US_ASCII), pty.readExactly(there.length(), 10_000));
        pty.write(back.getBytes(StandardCharsets.US_ASCII));
        byte[] got = new byte[back.length()];
        assertEquals(got.length, meter.read(got, 0, got.length, SerialPort.ReadMode.EXACTLY, 10_000));
        assertArrayEquals(back.getBytes(StandardCharsets.US_ASCII), got);
    }
}
