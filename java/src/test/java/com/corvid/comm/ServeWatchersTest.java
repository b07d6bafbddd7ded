// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * Watchers of halcyon serve beside the owner, on a pty: in the log form a watcher sees both
 * directions marked, every byte value and runs of 0xFF, and notices of the owner's coming and
 * going; in the raw form it gets the device's bytes alone; what a watcher sends goes nowhere.
 * Both with the owner on raw TCP and on RFC 2217 (our own client); pyserial's raw client
 * watches as well.
 */
class ServeWatchersTest {
    @TempDir
    Path dir;

    /** Every byte value, then runs of 0xFF, which telnet doubles on the wire. */
    static byte[] allBytes() {
        byte[] b = new byte[256 + 64 + 3];
        for (int i = 0; i < 256; i++) {
            b[i] = (byte) i;
        }
        for (int i = 256; i < b.length; i++) {
            b[i] = (byte) 0xFF;
        }
        b[256 + 32] = 0x0D;
        return b;
    }

    /** The watcher's log-form lines, parsed: the bytes of each direction and the notices. */
    static final class Watched {
        final ByteArrayOutputStream fromDevice = new ByteArrayOutputStream();
        final ByteArrayOutputStream toDevice = new ByteArrayOutputStream();
        final List<String> notices = new ArrayList<>();

        /** Reads lines until {@code fromCount} and {@code toCount} bytes have been seen each way. */
        Watched(InputStream in, int fromCount, int toCount) throws IOException {
            while (fromDevice.size() < fromCount || toDevice.size() < toCount) {
                String line = ServeLimitsTest.readLine(in);
                assertTrue(line.endsWith("\r"), "CR LF: " + line);
                line = line.substring(0, line.length() - 1);
                if (line.startsWith("# ")) {
                    notices.add(line);
                    continue;
                }
                assertTrue(line.matches("[<>]( [0-9a-f]{2}){1,16}  \\|[\\x20-\\x7e]{1,16}\\|"), line);
                ByteArrayOutputStream to = line.charAt(0) == '<' ? fromDevice : toDevice;
                String[] hex = line.substring(2, line.indexOf("  |")).split(" ");
                String text = line.substring(line.indexOf("  |") + 3, line.length() - 1);
                assertEquals(hex.length, text.length(), line);
                for (int i = 0; i < hex.length; i++) {
                    int b = Integer.parseInt(hex[i], 16);
                    assertEquals(b >= 0x20 && b < 0x7F ? (char) b : '.', text.charAt(i), line);
                    to.write(b);
                }
            }
        }
    }

    /** The owner's end: a raw socket, or our RFC 2217 client as a port. */
    interface Owner extends AutoCloseable {
        void write(byte[] b) throws IOException;

        byte[] read(int n) throws IOException;

        @Override
        void close() throws IOException;
    }

    static Owner owner(boolean rfc2217, int port) throws IOException {
        if (rfc2217) {
            SerialPort p = SerialPort.open("rfc2217://127.0.0.1:" + port);
            return new Owner() {
                @Override
                public void write(byte[] b) throws IOException {
                    p.getOutputStream().write(b);
                }

                @Override
                public byte[] read(int n) throws IOException {
                    byte[] b = new byte[n];
                    assertEquals(n, p.read(b, 0, n, SerialPort.ReadMode.EXACTLY, 10_000));
                    return b;
                }

                @Override
                public void close() throws IOException {
                    p.close();
                }
            };
        }
        Socket s = new Socket("127.0.0.1", port);
        s.setSoTimeout(10_000);
        return new Owner() {
            @Override
            public void write(byte[] b) throws IOException {
                s.getOutputStream().write(b);
            }

            @Override
            public byte[] read(int n) throws IOException {
                return ServeClientsTest.readExactly(s.getInputStream(), n);
            }

            @Override
            public void close() throws IOException {
                s.close();
            }
        };
    }

    @ParameterizedTest(name = "rfc2217: {0}")
    @ValueSource(booleans = {false, true})
    void aWatcherInTheLogFormSeesBothDirectionsMarked(boolean rfc2217) throws Exception {
        byte[] bytes = allBytes();
        try (ServeLimitsTest.Served s = new ServeLimitsTest.Served(dir, rfc2217 ? new String[] {"--rfc2217"}
                : new String[0]);
                Socket watcher = new Socket("127.0.0.1", s.watchPort)) {
            watcher.setSoTimeout(10_000);
            InputStream in = watcher.getInputStream();
            String greeting = ServeLimitsTest.readLine(in);
            assertTrue(greeting.matches("# \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ watching .*, no owner\r"), greeting);
            watcher.getOutputStream().write("a watcher's bytes go nowhere".getBytes(StandardCharsets.US_ASCII));
            try (Owner owner = owner(rfc2217, s.server.port)) {
                owner.write(bytes);
                assertArrayEquals(bytes, s.pty.readExactly(bytes.length, 10_000), "the owner's bytes alone");
                s.pty.write(bytes);
                assertArrayEquals(bytes, owner.read(bytes.length));
                Watched w = new Watched(in, bytes.length, bytes.length);
                assertArrayEquals(bytes, w.fromDevice.toByteArray(), "< from the device");
                assertArrayEquals(bytes, w.toDevice.toByteArray(), "> to the device");
                assertTrue(w.notices.get(0).matches("# .* owner 127\\.0\\.0\\.1:\\d+ connected"), w.notices.toString());
            }
            String left = ServeLimitsTest.readLine(in);
            assertTrue(left.matches("# .* owner 127\\.0\\.0\\.1:\\d+ disconnected.*\r"), left);
        }
    }

    /** pyserial's raw client as a watcher in the raw form: the device's bytes, every value. */
    @Test
    void pyserialsSocketClientWatches() throws Exception {
        assumeTrue(RemoteServers.hasPyserial(), "python3-serial is not installed");
        byte[] bytes = allBytes();
        String program = String.join("\n",
                "import serial, sys",
                "port = serial.serial_for_url(sys.argv[1], timeout=10)",
                "print('open', flush=True)",
                "got = port.read(int(sys.argv[2]))",
                "print(got.hex(), flush=True)");
        try (ServeLimitsTest.Served s = new ServeLimitsTest.Served(dir, "--watch-form", "raw");
                Socket owner = new Socket("127.0.0.1", s.server.port)) {
            Process python = new ProcessBuilder(RemoteServers.PYTHON, "-c", program,
                    "socket://127.0.0.1:" + s.watchPort, Integer.toString(bytes.length)).redirectErrorStream(true)
                    .start();
            try {
                java.io.BufferedReader out = new java.io.BufferedReader(
                        new java.io.InputStreamReader(python.getInputStream(), StandardCharsets.US_ASCII));
                assertEquals("open", out.readLine());
                ServeClientsTest.awaitLog(s.server, "watcher 127.0.0.1", 1);
                s.pty.write(bytes);
                owner.setSoTimeout(10_000);
                assertArrayEquals(bytes, ServeClientsTest.readExactly(owner.getInputStream(), bytes.length));
                assertEquals(java.util.HexFormat.of().formatHex(bytes), out.readLine());
            } finally {
                python.destroyForcibly();
            }
        }
    }

    @ParameterizedTest(name = "rfc2217: {0}")
    @ValueSource(booleans = {false, true})
    void aWatcherInTheRawFormGetsTheDevicesBytesAlone(boolean rfc2217) throws Exception {
        byte[] bytes = allBytes();
        try (ServeLimitsTest.Served s = new ServeLimitsTest.Served(dir, rfc2217
                ? new String[] {"--watch-form", "raw", "--rfc2217"} : new String[] {"--watch-form", "raw"});
                Socket watcher = new Socket("127.0.0.1", s.watchPort)) {
            watcher.setSoTimeout(10_000);
            ServeClientsTest.awaitLog(s.server, "watcher 127.0.0.1", 1);
            try (Owner owner = owner(rfc2217, s.server.port)) {
                owner.write(bytes);
                assertArrayEquals(bytes, s.pty.readExactly(bytes.length, 10_000));
                s.pty.write(bytes);
                assertArrayEquals(bytes, owner.read(bytes.length));
                assertArrayEquals(bytes, ServeClientsTest.readExactly(watcher.getInputStream(), bytes.length));
            }
            ServeClientsTest.awaitLog(s.server, "disconnected", 1);
            byte[] more = "no owner".getBytes(StandardCharsets.US_ASCII);
            s.pty.write(more);
            assertArrayEquals(more, ServeClientsTest.readExactly(watcher.getInputStream(), more.length),
                    "a watcher sees the device without an owner too");
        }
    }
}
