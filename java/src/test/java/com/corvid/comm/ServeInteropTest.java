// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import com.corvid.comm.testing.PtyPair;
import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * pyserial's client, as its users open it, against halcyon serve on a pty: with and without its
 * options for servers that fall short, and over raw TCP; every byte value both ways, a settings
 * change, DTR and RTS set, and the modem lines read.
 */
class ServeInteropTest {
    private static final int TIOCM_CTS = 0x020;
    private static final int TIOCM_DSR = 0x100;

    @TempDir
    Path dir;

    /**
     * pyserial's client, step by step, one line of output per step: opens, reads the modem
     * lines, sends the payload, reads it back, changes the settings, sets DTR and RTS, and
     * waits for its standard input to end before it closes.
     */
    private static final String CLIENT = String.join("\n",
            "import serial, sys, traceback",
            "def say(*a): print(*a, flush=True)",
            "try:",
            "    data = bytes(range(256)) + b'\\xff' * 4096 + bytes(reversed(range(256)))",
            "    s = serial.serial_for_url(sys.argv[1], baudrate=115200, timeout=10)",
            "    say('open')",
            "    say('lines', int(s.cts), int(s.dsr), int(s.ri), int(s.cd))",
            "    s.write(data)",
            "    got = s.read(len(data))",
            "    say('back', 'same' if got == data else 'differs: %d bytes' % len(got))",
            "    s.baudrate = 57600",
            "    s.parity = serial.PARITY_EVEN",
            "    s.stopbits = serial.STOPBITS_TWO",
            "    say('settings')",
            "    s.dtr = False; s.rts = False; s.dtr = True; s.rts = True",
            "    say('control')",
            "    say('lines', int(s.cts), int(s.dsr), int(s.ri), int(s.cd))",
            "    sys.stdin.read()",
            "    s.close()",
            "except Exception:",
            "    say('failed: ' + traceback.format_exc().strip().splitlines()[-1])",
            "");

    /** A child's output line by line, the child killed when a line is long in coming. */
    private static final class Child implements AutoCloseable {
        final Process process;
        final BufferedReader out;
        final StringBuilder seen = new StringBuilder();

        Child(String url) throws IOException {
            process = new ProcessBuilder(RemoteServers.PYTHON, "-c", CLIENT, url).redirectErrorStream(true).start();
            out = new BufferedReader(new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8));
        }

        String line() throws IOException {
            Thread watchdog = new Thread(() -> {
                try {
                    Thread.sleep(30_000);
                    process.destroyForcibly();
                } catch (InterruptedException e) {
                    // the line came
                }
            });
            watchdog.setDaemon(true);
            watchdog.start();
            try {
                String line = out.readLine();
                seen.append(line).append('\n');
                return line;
            } finally {
                watchdog.interrupt();
            }
        }

        @Override
        public void close() {
            process.destroyForcibly();
            try {
                process.waitFor(10, TimeUnit.SECONDS);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        }
    }

    @Test
    void pyserialClientOpensReadsTheLinesAndCarriesEveryByteWithAndWithoutItsOptions() throws Exception {
        assumeTrue(RemoteServers.hasPyserial(), "python3-serial is not installed");
        // {the URL's scheme and options, the device's modem lines (-1: a bare pty), the lines read}
        Object[][] cases = {
            {"rfc2217://%s", -1, "lines 0 0 0 0"},
            {"rfc2217://%s?poll_modem", -1, "lines 0 0 0 0"},
            {"rfc2217://%s", TIOCM_CTS | TIOCM_DSR, "lines 1 1 0 0"},
            {"rfc2217://%s?poll_modem", TIOCM_CTS | TIOCM_DSR, "lines 1 1 0 0"},
            {"rfc2217://%s?ign_set_control&poll_modem", TIOCM_DSR, "lines 0 1 0 0"},
            {"socket://%s", -1, "lines 1 1 0 1"}, // pyserial's raw client reports these lines itself
        };
        for (Object[] c : cases) {
            String url = (String) c[0];
            int lines = (Integer) c[1];
            boolean telnet = url.startsWith("rfc2217");
            String name = url + (lines < 0 ? " on a pty" : " on a pty with modem lines " + lines);
            Map<String, String> env = lines < 0 ? Map.of() : RemoteServers.modemLinesStandin(lines);
            try (PtyPair pty = PtyPair.open();
                    RemoteServers.Server server = RemoteServers.halcyonServe(dir, env, pty.slavePath(),
                            telnet ? new String[] {"--rfc2217"} : new String[0]);
                    Child client = new Child(String.format(url, "127.0.0.1:" + server.port))) {
                assertEquals("open", client.line(), name + "\n" + server.log());
                assertEquals(c[2], client.line(), name);
                byte[] data = RemotePortTest.payload();
                assertArrayEquals(data, pty.readExactly(data.length, 10000), name + ": pyserial to the pty");
                pty.write(data);
                assertEquals("back same", client.line(), name + ": the pty to pyserial");
                assertEquals("settings", client.line(), name);
                assertEquals(telnet ? 57600 : 9600, RemoteServers.speed(pty.slavePath()), name);
                assertEquals("control", client.line(), name + "\n" + server.log());
                assertEquals(c[2], client.line(), name + ": the lines after DTR and RTS were set");
                client.process.getOutputStream().close();
                assertTrue(client.process.waitFor(20, TimeUnit.SECONDS), client.seen.toString());
                assertEquals(0, client.process.exitValue(), client.seen.toString());
            }
        }
    }
}
