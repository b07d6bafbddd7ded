// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.corvid.comm.testing.PtyPair;
import java.io.IOException;
import java.io.InputStream;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * halcyon serve and its clients, one after another on a pty: the device's bytes that arrive as
 * a client connects reach it, a silent client is dropped at the idle limit while one that talks
 * or listens is kept, and a second client is told who holds the port and since when.
 */
class ServeClientsTest {
    @TempDir
    Path dir;

    static byte[] readExactly(InputStream in, int length) throws IOException {
        byte[] out = in.readNBytes(length);
        if (out.length < length) {
            throw new IOException("got " + out.length + " of " + length + " bytes: " + Arrays.toString(out));
        }
        return out;
    }

    /** Waits up to 10 s for {@code text} to be in the server's log {@code count} times. */
    static String awaitLog(RemoteServers.Server server, String text, int count) throws Exception {
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(10);
        String log = server.log();
        while (log.split(text, -1).length - 1 < count && System.nanoTime() < deadline) {
            Thread.sleep(10);
            log = server.log();
        }
        return log;
    }

    @Test
    void bytesTheDeviceSendsRightAfterAClientConnectsReachIt() throws Exception {
        int rounds = 100;
        try (PtyPair pty = PtyPair.open();
                RemoteServers.Server server = RemoteServers.halcyonServe(dir, pty.slavePath())) {
            for (int i = 0; i < rounds; i++) {
                byte[] mark = ("round " + i + "\n").getBytes(StandardCharsets.US_ASCII);
                try (Socket socket = new Socket("127.0.0.1", server.port)) {
                    socket.setSoTimeout(10_000);
                    pty.write(mark); // the connection is made; the server may not have taken it yet
                    assertArrayEquals(mark, readExactly(socket.getInputStream(), mark.length), "round " + i);
                }
                awaitLog(server, "disconnected", i + 1);
            }
        }
    }

    @Test
    void aSilentClientIsDroppedAtTheIdleLimitAndOneThatTalksOrListensIsKept() throws Exception {
        try (PtyPair pty = PtyPair.open();
                RemoteServers.Server server = RemoteServers.halcyonServe(dir, pty.slavePath(), "--idle-timeout", "1")) {
            try (Socket silent = new Socket("127.0.0.1", server.port)) {
                silent.setSoTimeout(20_000);
                assertEquals(-1, silent.getInputStream().read(), "a silent client is let go");
            }
            String log = awaitLog(server, "dropped", 1);
            assertTrue(log.contains("dropped: nothing sent either way for 1 s (--idle-timeout)"), log);
            // A client that sends, then one that only listens to a device that talks, past the limit.
            for (boolean clientTalks : new boolean[] {true, false}) {
                try (Socket socket = new Socket("127.0.0.1", server.port)) {
                    socket.setSoTimeout(10_000);
                    byte[] one = {(byte) 0xA5};
                    for (int i = 0; i < 40; i++) { // 2 s, twice the limit
                        if (clientTalks) {
                            socket.getOutputStream().write(one);
                            assertArrayEquals(one, pty.readExactly(1, 10_000));
                        } else {
                            pty.write(one);
                            assertArrayEquals(one, readExactly(socket.getInputStream(), 1));
                        }
                        Thread.sleep(50);
                    }
                }
                log = awaitLog(server, "disconnected", clientTalks ? 1 : 2);
                assertEquals(1, log.split("dropped", -1).length - 1, log);
            }
        }
    }

    @Test
    void anIdleLimitThatIsNotWholeSecondsIsAUsageError() throws Exception {
        for (String value : new String[] {"-1", "1.5", "soon", "99999999999"}) {
            Process p = new ProcessBuilder(RemoteServers.halcyon("serve", "/dev/null", "--idle-timeout", value))
                    .redirectErrorStream(true).start();
            String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
            assertTrue(p.waitFor(30, TimeUnit.SECONDS), value);
            assertEquals(2, p.exitValue(), value + ": " + out);
            assertTrue(out.contains("--idle-timeout needs whole seconds, 0 (none) to 2147483: " + value), out);
        }
    }

    @Test
    void aSecondClientIsToldWhoHoldsThePortAndSinceWhen() throws Exception {
        try (PtyPair pty = PtyPair.open();
                RemoteServers.Server server = RemoteServers.halcyonServe(dir, pty.slavePath(), "--rfc2217");
                Socket first = new Socket("127.0.0.1", server.port)) {
            awaitLog(server, "connected", 1);
            try (Socket second = new Socket("127.0.0.1", server.port)) {
                second.setSoTimeout(10_000);
                String text = new String(second.getInputStream().readAllBytes(), StandardCharsets.US_ASCII);
                String holder = "127.0.0.1:" + first.getLocalPort();
                assertTrue(text.matches("halcyon serve: the port is in use by another client \\(" + holder
                        + ", since \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\\)\r\n"), text);
                String log = awaitLog(server, "refused", 1);
                assertTrue(log.contains("is in use by " + holder + ", since "), log);
            }
        }
    }
}
