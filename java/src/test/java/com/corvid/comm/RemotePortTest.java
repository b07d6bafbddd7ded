// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import com.corvid.comm.remote.StubServer;
import com.corvid.comm.testing.PtyPair;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.InterruptedIOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HexFormat;
import java.util.List;
import java.util.concurrent.Callable;
import java.util.concurrent.CopyOnWriteArrayList;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * Remote ports against real programs on loopback: our client with ser2net and with pyserial's
 * example server, pyserial's client and ours with halcyon serve, servers killed mid-stream, and
 * servers that misbehave; and writes that a peer or a server holds up, against a server in this
 * process ({@link StubServer}) that stops reading or suspends our output on demand. Cases whose
 * program is not installed are skipped.
 */
class RemotePortTest {
    private static final int ANSWER_MILLIS = 700;
    private static final int TIOCM_CTS = 0x020;
    private static final int TIOCM_DSR = 0x100;

    @TempDir
    Path dir;

    /** Every byte value, then a long run of 0xFF, then every value backwards. */
    static byte[] payload() {
        byte[] data = new byte[256 + 4096 + 256];
        for (int i = 0; i < 256; i++) {
            data[i] = (byte) i;
            data[data.length - 1 - i] = (byte) i;
        }
        Arrays.fill(data, 256, 256 + 4096, (byte) 0xFF);
        return data;
    }

    static byte[] readFully(SerialPort port, int length) throws IOException {
        byte[] out = new byte[length];
        int done = 0;
        while (done < length) {
            int n = port.read(out, done, length - done, 5000);
            if (n <= 0) {
                throw new IOException("port: got " + done + " of " + length + " bytes (" + n + ")");
            }
            done += n;
        }
        return out;
    }

    /** The payload from the port to the pty and back, byte for byte. */
    static void exchange(SerialPort port, PtyPair pty) throws IOException {
        byte[] data = payload();
        port.write(data, 0, data.length);
        assertArrayEquals(data, pty.readExactly(data.length, 5000), "port to pty");
        pty.write(data);
        assertArrayEquals(data, readFully(port, data.length), "pty to port");
    }

    /** Waits up to 2 s for every thread of remote ports to end. */
    static void assertNoPortThreadsLeft() throws InterruptedException {
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(2);
        List<String> left;
        do {
            left = new ArrayList<>();
            for (Thread t : Thread.getAllStackTraces().keySet()) {
                if (t.isAlive() && t.getName().startsWith("halcyon-")) {
                    left.add(t.getName());
                }
            }
            if (left.isEmpty()) {
                return;
            }
            Thread.sleep(20);
        } while (System.nanoTime() < deadline);
        throw new AssertionError("threads left: " + left);
    }

    static String url(String scheme, int port) {
        return scheme + "://127.0.0.1:" + port + (scheme.equals("rfc2217") ? "?timeout=" + ANSWER_MILLIS : "");
    }

    @Test
    void ser2netCarriesEveryByteAndTheSpeedAndStaysSilentOnDtr() throws Exception {
        assumeTrue(RemoteServers.hasSer2net(), "ser2net is not installed");
        try (PtyPair pty = PtyPair.open();
                RemoteServers.Server server = RemoteServers.ser2net(dir, "telnet(rfc2217),tcp,127.0.0.1,PORT",
                        pty.slavePath());
                SerialPort port = SerialPort.open(url("rfc2217", server.port), SerialPortSettings.DEFAULT)) {
            exchange(port, pty);
            port.setSettings(SerialPortSettings.DEFAULT.withBaudRate(115200));
            assertEquals(115200, RemoteServers.speed(pty.slavePath()));
            assertEquals(115200, port.getSettings().baudRate());
            exchange(port, pty);
            // ser2net does not answer DTR on a device without modem lines: a clear failure, no hang.
            long start = System.nanoTime();
            IOException e = assertThrows(IOException.class, () -> port.setDTR(false));
            assertTrue(e.getMessage().contains("did not answer"), e.getMessage());
            assertTrue(System.nanoTime() - start < TimeUnit.SECONDS.toNanos(3));
            exchange(port, pty);
        }
        assertNoPortThreadsLeft();
    }

    @Test
    void rawSocketCarriesBytesAndSettingsHaveNoEffectOnTheFarSide() throws Exception {
        assumeTrue(RemoteServers.hasSer2net(), "ser2net is not installed");
        try (PtyPair pty = PtyPair.open();
                RemoteServers.Server server = RemoteServers.ser2net(dir, "tcp,127.0.0.1,PORT", pty.slavePath());
                SerialPort port = SerialPort.open(url("socket", server.port), SerialPortSettings.DEFAULT)) {
            exchange(port, pty);
            port.setSettings(SerialPortSettings.DEFAULT.withBaudRate(115200));
            port.setDTR(false);
            port.sendBreak();
            assertEquals(9600, RemoteServers.speed(pty.slavePath()));
            assertEquals(115200, port.getSettings().baudRate());
            exchange(port, pty);
        }
        assertNoPortThreadsLeft();
    }

    @Test
    void pyserialServerCarriesEveryByteAndTheSpeed() throws Exception {
        assumeTrue(RemoteServers.hasPyserial(), "python3-serial is not installed");
        assumeTrue(java.nio.file.Files.exists(Path.of(RemoteServers.PYSERIAL_SERVER)),
                "pyserial's example server is not installed");
        try (PtyPair pty = PtyPair.open();
                RemoteServers.Server server = RemoteServers.pyserialServer(dir, pty.slavePath(),
                        TIOCM_CTS | TIOCM_DSR);
                SerialPort port = SerialPort.open(url("rfc2217", server.port),
                        SerialPortSettings.DEFAULT.withBaudRate(19200))) {
            assertEquals(19200, RemoteServers.speed(pty.slavePath()));
            exchange(port, pty);
            // The server's modem state notifications reach the port's status.
            long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(5);
            while (!port.getModemStatus().cts() && System.nanoTime() < deadline) {
                Thread.sleep(20);
            }
            ModemStatus status = port.getModemStatus();
            assertTrue(status.cts() && status.dsr() && !status.cd() && !status.ri(), status.toString());
            port.setDTR(false);
            assertFalse(port.getModemStatus().dtr());
            // Speed only: this server fails on a pty's refusal of parity changes and drops the client.
            port.setSettings(SerialPortSettings.DEFAULT.withBaudRate(57600));
            assertEquals(57600, RemoteServers.speed(pty.slavePath()));
            assertEquals(57600, port.getSettings().baudRate());
        }
        assertNoPortThreadsLeft();
    }

    /** pyserial's client: speed 115200, sends the payload, then reads it back and prints it. */
    private static final String PYSERIAL_CLIENT = String.join("\n",
            "import serial, sys",
            "n = int(sys.argv[2])",
            "s = serial.serial_for_url(sys.argv[1], baudrate=115200, timeout=10)",
            "data = bytes(range(256)) + b'\\xff' * 4096 + bytes(reversed(range(256)))",
            "s.write(data)",
            "got = s.read(n)",
            "print(got.hex())",
            "s.close()",
            "");

    @Test
    void pyserialClientWorksWithHalcyonServe() throws Exception {
        assumeTrue(RemoteServers.hasPyserial(), "python3-serial is not installed");
        try (PtyPair pty = PtyPair.open();
                RemoteServers.Server server = RemoteServers.halcyonServe(dir, pty.slavePath(), "--rfc2217")) {
            byte[] data = payload();
            Process client = new ProcessBuilder(RemoteServers.PYTHON, "-c", PYSERIAL_CLIENT,
                    "rfc2217://127.0.0.1:" + server.port + "?ign_set_control", Integer.toString(data.length))
                    .redirectErrorStream(true).start();
            try {
                assertArrayEquals(data, pty.readExactly(data.length, 10000), "pyserial to pty");
                assertEquals(115200, RemoteServers.speed(pty.slavePath()));
                pty.write(data);
                String out = new String(client.getInputStream().readAllBytes(), StandardCharsets.US_ASCII).trim();
                assertTrue(client.waitFor(20, TimeUnit.SECONDS));
                assertEquals(HexFormat.of().formatHex(data), out, server.log());
                assertEquals(0, client.exitValue());
            } finally {
                client.destroyForcibly();
            }
            String log = server.log();
            assertTrue(log.contains("connected") && log.contains("115200"), log);
        }
    }

    @Test
    void ourClientWorksWithHalcyonServeAndASecondClientIsRefused() throws Exception {
        for (String scheme : new String[] {"rfc2217", "socket"}) {
            try (PtyPair pty = PtyPair.open();
                    RemoteServers.Server server = RemoteServers.halcyonServe(dir, pty.slavePath(),
                            scheme.equals("rfc2217") ? new String[] {"--rfc2217"} : new String[0])) {
                try (SerialPort port = SerialPort.open(url(scheme, server.port),
                        SerialPortSettings.DEFAULT.withBaudRate(38400))) {
                    exchange(port, pty);
                    if (scheme.equals("rfc2217")) {
                        assertEquals(38400, RemoteServers.speed(pty.slavePath()));
                    }
                    try (java.net.Socket second = new java.net.Socket("127.0.0.1", server.port)) {
                        second.setSoTimeout(5000);
                        String text = new String(second.getInputStream().readAllBytes(), StandardCharsets.US_ASCII);
                        assertTrue(text.contains("in use by another client"), text);
                    }
                    exchange(port, pty);
                }
                assertNoPortThreadsLeft();
                String log = server.awaitLog("disconnected");
                assertTrue(log.contains("refused") && log.contains("disconnected"), log);
            }
        }
    }

    /** A server that sends COUNT bytes (every value, over and over) and then dies by SIGKILL. */
    private static final String DYING_SERVER = String.join("\n",
            "import os, signal, socket, sys",
            "s = socket.socket()",
            "s.bind(('127.0.0.1', int(sys.argv[1])))",
            "s.listen(1)",
            "c, _ = s.accept()",
            "c.sendall(bytes(i % 256 for i in range(int(sys.argv[2]))))",
            "c.recv(1)",
            "os.kill(os.getpid(), signal.SIGKILL)",
            "");

    @Test
    void serverKilledMidStreamGivesEveryByteThenEndOfStreamAndLeavesNothing() throws Exception {
        int count = 300_000;
        int tcp = RemoteServers.freePort();
        Process server = new ProcessBuilder(RemoteServers.PYTHON, "-c", DYING_SERVER, Integer.toString(tcp),
                Integer.toString(count)).redirectErrorStream(true).start();
        try {
            long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(20);
            while (!RemoteServers.listening(tcp) && System.nanoTime() < deadline) {
                Thread.sleep(20);
            }
            CopyOnWriteArrayList<SerialPortEvent.Type> events = new CopyOnWriteArrayList<>();
            SerialPort port = SerialPort.open("socket://127.0.0.1:" + tcp, SerialPortSettings.DEFAULT);
            port.addListener(e -> events.add(e.type()));
            InputStream in = port.getInputStream();
            ByteArrayOutputStream got = new ByteArrayOutputStream();
            byte[] buffer = new byte[10000];
            int n = in.read(buffer);
            got.write(buffer, 0, n);
            port.write(new byte[] {1}, 0, 1); // the server dies now
            long killedAround = System.nanoTime();
            while ((n = in.read(buffer)) > 0) {
                got.write(buffer, 0, n);
            }
            assertEquals(-1, n);
            assertTrue(System.nanoTime() - killedAround < TimeUnit.SECONDS.toNanos(2));
            byte[] expected = new byte[count];
            for (int i = 0; i < count; i++) {
                expected[i] = (byte) i;
            }
            assertArrayEquals(expected, got.toByteArray());
            IOException e = assertThrows(IOException.class, () -> port.write(new byte[] {2}, 0, 1));
            assertFalse(e.getMessage().isEmpty());
            assertEquals(-1, in.read(buffer));
            deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(2);
            while (!events.contains(SerialPortEvent.Type.HANGUP) && System.nanoTime() < deadline) {
                Thread.sleep(20);
            }
            assertTrue(events.contains(SerialPortEvent.Type.HANGUP), events.toString());
            port.close();
            assertNoPortThreadsLeft();
        } finally {
            server.destroyForcibly();
        }
    }

    @Test
    void ser2netKilledMidStreamEndsTheStreamWithinTwoSeconds() throws Exception {
        assumeTrue(RemoteServers.hasSer2net(), "ser2net is not installed");
        try (PtyPair pty = PtyPair.open();
                RemoteServers.Server server = RemoteServers.ser2net(dir, "telnet(rfc2217),tcp,127.0.0.1,PORT",
                        pty.slavePath())) {
            SerialPort port = SerialPort.open(url("rfc2217", server.port), SerialPortSettings.DEFAULT);
            byte[] data = payload();
            pty.write(data);
            assertArrayEquals(data, readFully(port, data.length));
            server.kill();
            long killed = System.nanoTime();
            assertEquals(-1, port.read(new byte[16], 0, 16, -1));
            assertTrue(System.nanoTime() - killed < TimeUnit.SECONDS.toNanos(2));
            assertThrows(IOException.class, () -> port.write(data, 0, data.length));
            port.close();
            assertNoPortThreadsLeft();
        }
    }

    /** A server that sends the given bytes, then holds the connection (or closes it). */
    private static final String SCRIPTED_SERVER = String.join("\n",
            "import socket, sys, time",
            "s = socket.socket()",
            "s.bind(('127.0.0.1', int(sys.argv[1])))",
            "s.listen(1)",
            "c, _ = s.accept()",
            "c.sendall(bytes.fromhex(open(sys.argv[2]).read()))",
            "if sys.argv[3] == 'close':",
            "    c.close()",
            "else:",
            "    c.settimeout(1)",
            "    end = time.time() + 15",
            "    while time.time() < end:",
            "        try:",
            "            if not c.recv(4096): break",
            "        except socket.timeout:",
            "            pass",
            "");

    @Test
    void misbehavingServersGiveClearErrorsWithoutHanging() throws Exception {
        String willComPort = "fffb2c"; // IAC WILL COM-PORT-OPTION (the server side offering it: wrong way round)
        String[][] cases = {
            // bytes sent, then, expected message part
            {"", "close", "closed the connection"},
            {"fffd00fffb00", "close", "closed the connection"},
            {"", "hold", "did not agree"},
            {"fffe2c", "hold", "refuses the serial port control"},
            // An option storm and an endless sub-negotiation: answered boundedly, then the timeout.
            {("fffd18fffb18fffe18fffc18").repeat(5000) + willComPort, "hold", "did not agree"},
            {"fffa2c" + "07".repeat(200_000), "hold", "did not agree"},
        };
        for (String[] c : cases) {
            int tcp = RemoteServers.freePort();
            Path script = dir.resolve("bytes-" + tcp);
            java.nio.file.Files.writeString(script, c[0]);
            Process server = new ProcessBuilder(RemoteServers.PYTHON, "-c", SCRIPTED_SERVER, Integer.toString(tcp),
                    script.toString(), c[1]).redirectErrorStream(true).start();
            try {
                long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(20);
                while (!RemoteServers.listening(tcp) && System.nanoTime() < deadline) {
                    Thread.sleep(20);
                }
                long start = System.nanoTime();
                IOException e = assertThrows(IOException.class,
                        () -> SerialPort.open(url("rfc2217", tcp), SerialPortSettings.DEFAULT).close());
                assertTrue(e.getMessage().contains(c[2]), c[1] + " " + c[0].length() + ": " + e.getMessage());
                assertTrue(System.nanoTime() - start < TimeUnit.SECONDS.toNanos(5));
                assertNoPortThreadsLeft();
            } finally {
                server.destroyForcibly();
            }
        }
    }

    @Test
    void badUrlsAndRefusedConnectionsAreClearIoExceptions() throws Exception {
        int closedPort = RemoteServers.freePort();
        String[][] cases = {
            {"rfc2217://", "Malformed"},
            {"rfc2217://127.0.0.1", "Malformed"},
            {"rfc2217://127.0.0.1:0", "Malformed"},
            {"rfc2217://127.0.0.1:99999", "Malformed"},
            {"rfc2217://127.0.0.1:2217/dev/ttyS0", "Malformed"},
            {"rfc2217://127.0.0.1:2217?timeout=soon", "milliseconds"},
            {"socket://127.0.0.1:2217?colour=blue", "Unknown option"},
            {"telnet://127.0.0.1:2217", "Unknown port URL scheme"},
            {"socket://127.0.0.1:" + closedPort, "Cannot connect to 127.0.0.1:" + closedPort},
            {"rfc2217://[::1:" + closedPort, "Malformed"},
        };
        for (String[] c : cases) {
            IOException e = assertThrows(IOException.class, () -> SerialPort.open(c[0], SerialPortSettings.DEFAULT));
            assertTrue(e.getMessage().contains(c[1]), c[0] + ": " + e.getMessage());
        }
        assertNoPortThreadsLeft();
    }

    /** Every byte value over and over, {@code length} long. */
    private static byte[] pattern(int length) {
        byte[] data = new byte[length];
        for (int i = 0; i < length; i++) {
            data[i] = (byte) (i % 251);
        }
        return data;
    }

    /** A call on another thread, with what it returned or threw and its interrupt status after. */
    private static final class Call {
        final Thread thread;
        volatile Object outcome;
        volatile boolean interruptedAfter;

        Call(String name, Callable<Object> body) {
            thread = new Thread(() -> {
                try {
                    outcome = body.call();
                } catch (Throwable t) {
                    outcome = t;
                }
                interruptedAfter = Thread.currentThread().isInterrupted();
            }, name);
            thread.start();
        }

        Object await(String what) throws InterruptedException {
            thread.join(10_000);
            assertFalse(thread.isAlive(), what + " still blocked 10 s later");
            return outcome;
        }
    }

    private enum Hold { PEER_STOPS_READING, SERVER_SUSPENDS }

    @Test
    void aWriteEndsOnItsTimeoutOrAnInterruptWhileThePeerStopsReadingOrTheServerHoldsTheOutput() throws Exception {
        Object[][] cases = {
            {false, Hold.PEER_STOPS_READING}, {true, Hold.PEER_STOPS_READING}, {true, Hold.SERVER_SUSPENDS},
        };
        for (Object[] c : cases) {
            boolean telnet = (Boolean) c[0];
            Hold hold = (Hold) c[1];
            for (boolean byTimeout : new boolean[] {true, false}) {
                String what = (telnet ? "rfc2217 " : "socket ") + hold + (byTimeout ? " timeout" : " interrupt");
                try (StubServer server = new StubServer(telnet, 4096);
                        SerialPort port = SerialPort.open(server.url(), SerialPortSettings.DEFAULT)) {
                    byte[] data = pattern(hold == Hold.PEER_STOPS_READING ? 64 << 20 : 1 << 20);
                    if (hold == Hold.PEER_STOPS_READING) {
                        server.setReading(false);
                    } else {
                        server.holdClientOutput(true);
                        Thread.sleep(200); // the client has seen it
                    }
                    port.setWriteTimeout(byTimeout ? 1000 : SerialPort.NO_TIMEOUT);
                    Call write = new Call("write", () -> {
                        port.write(data, 0, data.length);
                        return "the whole write";
                    });
                    if (!byTimeout) {
                        Thread.sleep(500);
                        assertTrue(write.thread.isAlive(), what + ": the write is held, not " + write.outcome);
                        write.thread.interrupt();
                    }
                    Object outcome = write.await(what);
                    assertTrue(outcome instanceof InterruptedIOException, what + ": " + outcome);
                    int sent = ((InterruptedIOException) outcome).bytesTransferred;
                    assertTrue(sent >= 0 && sent < data.length, what + ": " + sent + " sent");
                    assertEquals(!byTimeout, write.interruptedAfter, what + ": the interrupt status stays");
                    assertTrue(port.isOpen(), what);
                    if (hold == Hold.PEER_STOPS_READING) {
                        server.setReading(true);
                    } else {
                        server.holdClientOutput(false);
                    }
                    byte[] got = server.awaitReceived(sent, 10_000);
                    Thread.sleep(100);
                    assertEquals(sent, server.received().length, what + ": the server got what the write counted");
                    assertArrayEquals(Arrays.copyOf(data, sent), got, what);
                    port.setWriteTimeout(SerialPort.NO_TIMEOUT);
                    port.write(data, 0, 1000);
                    assertTrue(port.drain(5000), what + ": drained");
                    assertArrayEquals(Arrays.copyOf(data, 1000),
                            Arrays.copyOfRange(server.awaitReceived(sent + 1000, 10_000), sent, sent + 1000), what);
                }
            }
        }
        assertNoPortThreadsLeft();
    }

    @Test
    void readsAndRequestsGoOnWhileAWriteIsBlocked() throws Exception {
        try (StubServer server = new StubServer(true, 4096);
                SerialPort port = SerialPort.open(server.url(), SerialPortSettings.DEFAULT)) {
            // The server holds our output: a request still goes out and is answered meanwhile.
            server.holdClientOutput(true);
            Thread.sleep(200);
            byte[] data = pattern(1 << 20);
            Call held = new Call("held write", () -> {
                port.write(data, 0, data.length);
                return "the whole write";
            });
            Thread.sleep(300);
            assertTrue(held.thread.isAlive(), "the write waits for the server");
            port.setDTR(false);
            assertFalse(port.getModemStatus().dtr());
            assertEquals(SerialPortSettings.DEFAULT, port.getSettings());
            held.thread.interrupt();
            assertTrue(held.await("the held write") instanceof InterruptedIOException);
            server.holdClientOutput(false);

            // The server stops reading, our write blocks in the socket, and the server sends more
            // than our receive buffer holds: the reader asks it to hold back (a message that
            // cannot go out now) and goes on reading as the application reads.
            server.setReading(false);
            byte[] big = pattern(64 << 20);
            Call blocked = new Call("blocked write", () -> {
                port.write(big, 0, big.length);
                return "the whole write";
            });
            Thread.sleep(300);
            assertTrue(blocked.thread.isAlive(), "the write is blocked");
            byte[] incoming = pattern(200_000);
            Call flood = new Call("server sends", () -> {
                server.send(incoming);
                return "sent";
            });
            Thread.sleep(500); // our receive buffer fills
            assertArrayEquals(incoming, readFully(port, incoming.length), "every byte the server sent");
            assertEquals("sent", flood.await("the server's send"));
            blocked.thread.interrupt();
            assertTrue(blocked.await("the blocked write") instanceof InterruptedIOException);
            server.setReading(true);
        }
        assertNoPortThreadsLeft();
    }

    @Test
    void setSettingsWhileTheInboundFlowIsHeldLetsItGoAgain() throws Exception {
        for (String kind : new String[] {"serve", "ser2net"}) {
            if (kind.equals("ser2net") && !RemoteServers.hasSer2net()) {
                continue;
            }
            try (PtyPair pty = PtyPair.open();
                    RemoteServers.Server server = kind.equals("serve")
                            ? RemoteServers.halcyonServe(dir, pty.slavePath(), "--rfc2217")
                            : RemoteServers.ser2net(dir, "telnet(rfc2217),tcp,127.0.0.1,PORT", pty.slavePath());
                    SerialPort port = SerialPort.open(url("rfc2217", server.port), SerialPortSettings.DEFAULT)) {
                byte[] flood = pattern(60_000);
                Call writer = new Call("pty writer", () -> {
                    pty.write(flood);
                    return "written";
                });
                long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(10);
                while (port.available() < 49_152 && System.nanoTime() < deadline) {
                    Thread.sleep(10);
                }
                assertTrue(port.available() >= 49_152, kind + ": the receive buffer fills (" + port.available() + ")");
                Thread.sleep(300); // the server has held back
                port.setSettings(SerialPortSettings.DEFAULT.withBaudRate(19200));
                assertEquals("written", writer.await("the pty writer"));
                byte[] marker = "after the change".getBytes(StandardCharsets.US_ASCII);
                pty.write(marker);
                ByteArrayOutputStream got = new ByteArrayOutputStream();
                byte[] buffer = new byte[65536];
                deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(10);
                while (!new String(got.toByteArray(), StandardCharsets.ISO_8859_1).contains("after the change")) {
                    assertTrue(System.nanoTime() < deadline, kind + ": the server still holds its output back ("
                            + got.size() + " bytes came)");
                    int n = port.read(buffer, 0, buffer.length, 200);
                    assertTrue(n >= 0, kind + ": end of stream");
                    got.write(buffer, 0, n);
                }
                exchange(port, pty);
            }
        }
        assertNoPortThreadsLeft();
    }

}
