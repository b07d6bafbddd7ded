// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.corvid.comm.remote.Telnet;
import com.corvid.comm.testing.PtyPair;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.net.InetSocketAddress;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.Random;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * halcyon serve under clients that misbehave, on a pty: a watcher that does not read is dropped
 * while the owner gets every byte; an owner that sends but never reads holds the device back
 * (no byte lost) until the stall limit drops it; the watcher limit refuses one more with a
 * message; an RFC 2217 connection that never negotiates is dropped at the handshake limit, and
 * telnet garbage leaves the server serving the next client.
 */
class ServeLimitsTest {
    static final int FLOOD = 16 << 20; // far more than a client queue and the sockets' buffers hold

    @TempDir
    Path dir;

    /** A served pty with watchers on a second listener; {@link #watchPort} is theirs. */
    static final class Served implements AutoCloseable {
        final PtyPair pty;
        final RemoteServers.Server server;
        final int watchPort;

        Served(Path dir, String... args) throws Exception {
            pty = PtyPair.open();
            watchPort = RemoteServers.freePort();
            String[] all = new String[args.length + 2];
            all[0] = "--watch";
            all[1] = "127.0.0.1:" + watchPort;
            System.arraycopy(args, 0, all, 2, args.length);
            server = RemoteServers.halcyonServe(dir, pty.slavePath(), all);
            long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(20);
            while (!RemoteServers.listening(watchPort) && System.nanoTime() < deadline) {
                Thread.sleep(10);
            }
        }

        /** A connection that takes little: a small receive buffer, so that its window closes soon. */
        Socket slowClient(int port) throws IOException {
            Socket s = new Socket();
            s.setReceiveBufferSize(4096);
            s.connect(new InetSocketAddress("127.0.0.1", port), 10_000);
            s.setSoTimeout(30_000);
            return s;
        }

        Socket client(int port) throws IOException {
            Socket s = new Socket("127.0.0.1", port);
            s.setSoTimeout(30_000);
            return s;
        }

        /** Writes {@code data} to the device's far end on a thread of its own. */
        CompletableFuture<Void> deviceSends(byte[] data) {
            return CompletableFuture.runAsync(() -> {
                try {
                    pty.write(data);
                } catch (IOException e) {
                    throw new java.io.UncheckedIOException(e);
                }
            });
        }

        @Override
        public void close() {
            server.close();
            pty.close();
        }
    }

    static byte[] pattern(int length) {
        byte[] b = new byte[length];
        new Random(length).nextBytes(b);
        return b;
    }

    @Test
    void aWatcherThatDoesNotReadIsDroppedWhileTheOwnerGetsEveryByte() throws Exception {
        try (Served s = new Served(dir, "--watch-form", "raw", "--client-buffer", "65536");
                Socket slow = s.slowClient(s.watchPort)) {
            ServeClientsTest.awaitLog(s.server, "watcher 127.0.0.1", 1);
            try (Socket owner = s.client(s.server.port)) {
                ServeClientsTest.awaitLog(s.server, "client", 1);
                byte[] data = pattern(FLOOD);
                CompletableFuture<Void> sent = s.deviceSends(data);
                byte[] got = owner.getInputStream().readNBytes(data.length);
                assertEquals(data.length, got.length, "the owner's bytes end early");
                assertTrue(Arrays.equals(data, got), "the owner's bytes differ from the device's");
                sent.get(60, TimeUnit.SECONDS);
                String log = ServeClientsTest.awaitLog(s.server, "watcher .* dropped", 1);
                assertTrue(log.contains("dropped: it took too slowly"), log);
                assertTrue(log.contains("client-buffer 65536"), log);
                assertFalse(log.contains("client 127.0.0.1:" + owner.getLocalPort() + " dropped"), log);
                // The slow watcher's connection ends; a new watcher sees the device's next bytes.
                slow.getInputStream().skip(Long.MAX_VALUE);
                assertEquals(-1, slow.getInputStream().read());
                try (Socket next = s.client(s.watchPort)) {
                    ServeClientsTest.awaitLog(s.server, "watcher 127.0.0.1", 3);
                    byte[] more = "next".getBytes(StandardCharsets.US_ASCII);
                    s.pty.write(more);
                    assertArrayEquals(more, ServeClientsTest.readExactly(next.getInputStream(), more.length));
                    assertArrayEquals(more, ServeClientsTest.readExactly(owner.getInputStream(), more.length));
                }
            }
        }
    }

    /**
     * The watcher reads as the device sends, but the device is faster than a watcher can be
     * sure to take its bytes: once the owner is dropped the device sends a chunk only when the
     * watcher has the one before. Until then it sends on, held back by the server.
     */
    @Test
    void anOwnerThatSendsButNeverReadsHoldsTheDeviceBackThenIsDroppedAtTheStallLimit() throws Exception {
        int chunk = 65536;
        try (Served s = new Served(dir, "--watch-form", "raw", "--client-buffer", "1048576", "--stall-timeout", "1");
                Socket watcher = s.client(s.watchPort)) {
            ServeClientsTest.awaitLog(s.server, "watcher 127.0.0.1", 1);
            byte[] data = pattern(FLOOD);
            byte[] watched = new byte[FLOOD];
            AtomicInteger received = new AtomicInteger();
            CompletableFuture<Void> watching = CompletableFuture.runAsync(() -> {
                try {
                    InputStream in = watcher.getInputStream();
                    int n;
                    while (received.get() < FLOOD && (n = in.read(watched, received.get(), FLOOD - received.get())) > 0) {
                        received.addAndGet(n);
                    }
                } catch (IOException e) {
                    throw new java.io.UncheckedIOException(e);
                }
            });
            try (Socket owner = s.slowClient(s.server.port)) {
                ServeClientsTest.awaitLog(s.server, "client", 1);
                String who = "client 127.0.0.1:" + owner.getLocalPort() + " dropped: took none of ";
                AtomicBoolean dropped = new AtomicBoolean();
                CompletableFuture<Void> sent = CompletableFuture.runAsync(() -> {
                    try {
                        for (int off = 0; off < FLOOD; off += chunk) {
                            s.pty.write(data, off, chunk);
                            while (dropped.get() && received.get() < off + chunk && !watching.isDone()) {
                                Thread.sleep(1);
                            }
                        }
                    } catch (IOException | InterruptedException e) {
                        throw new IllegalStateException(e);
                    }
                });
                String log = s.server.log();
                for (int i = 0; !log.contains(who) && i < 1000; i++) {
                    try {
                        owner.getOutputStream().write('k'); // it talks all the while: that does not keep it
                    } catch (IOException e) {
                        // dropped meanwhile
                    }
                    Thread.sleep(20);
                    log = s.server.log();
                }
                dropped.set(true);
                assertTrue(log.contains(who), log);
                assertTrue(log.contains("(--stall-timeout)"), log);
                // Held back, not dropped: the watcher, which reads, gets every byte in order.
                watching.get(60, TimeUnit.SECONDS);
                sent.get(60, TimeUnit.SECONDS);
                assertEquals(FLOOD, received.get(), s.server.log());
                assertTrue(Arrays.equals(data, watched), "the watcher's bytes differ from the device's");
                assertFalse(s.server.log().contains("watcher 127.0.0.1:" + watcher.getLocalPort() + " dropped"), log);
            }
            // The port is free for the next owner, who drives it.
            try (Socket next = s.client(s.server.port)) {
                ServeClientsTest.awaitLog(s.server, "client", 3);
                next.getOutputStream().write("ok".getBytes(StandardCharsets.US_ASCII));
                // The dropped owner's k's that reached the device come first.
                String got = "";
                while (!got.endsWith("ok")) {
                    got += new String(s.pty.readExactly(1, 10_000), StandardCharsets.US_ASCII);
                }
                assertTrue(got.matches("k*ok"), got);
                s.pty.write("yes".getBytes(StandardCharsets.US_ASCII));
                assertArrayEquals("yes".getBytes(StandardCharsets.US_ASCII),
                        ServeClientsTest.readExactly(next.getInputStream(), 3));
            }
        }
    }

    @Test
    void oneWatcherMoreThanTheLimitIsRefusedWithAMessage() throws Exception {
        try (Served s = new Served(dir, "--watchers", "2")) {
            Socket[] watchers = {s.client(s.watchPort), s.client(s.watchPort)};
            try {
                for (Socket w : watchers) {
                    assertTrue(readLine(w.getInputStream()).contains(" watching "), "greeting");
                }
                try (Socket third = s.client(s.watchPort)) {
                    String text = new String(third.getInputStream().readAllBytes(), StandardCharsets.US_ASCII);
                    assertEquals("halcyon serve: the port has 2 watchers already (the limit)\r\n", text);
                }
                assertTrue(ServeClientsTest.awaitLog(s.server, "refused watcher", 1).contains("2 watchers already"));
                watchers[0].close();
                ServeClientsTest.awaitLog(s.server, "disconnected", 1);
                try (Socket again = s.client(s.watchPort)) {
                    assertTrue(readLine(again.getInputStream()).contains(" watching "), "taken once one has left");
                }
            } finally {
                for (Socket w : watchers) {
                    w.close();
                }
            }
        }
    }

    static String readLine(InputStream in) throws IOException {
        ByteArrayOutputStream line = new ByteArrayOutputStream();
        int c;
        while ((c = in.read()) >= 0 && c != '\n') {
            line.write(c);
        }
        return line.toString(StandardCharsets.UTF_8);
    }

    /**
     * Telnet commands and COM-PORT-OPTION requests with random verbs, options and payloads, each
     * subnegotiation closed: nothing in it is data for the device.
     */
    static byte[] telnetGarbage(long seed) {
        Random r = new Random(seed);
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        for (int i = 0; i < 2000; i++) {
            out.write(Telnet.IAC);
            if (r.nextInt(3) == 0) {
                out.write(Telnet.SB);
                out.write(r.nextBoolean() ? Telnet.COM_PORT_OPTION : r.nextInt(256));
                int length = r.nextInt(10) == 0 ? 2000 : r.nextInt(8);
                for (int j = 0; j < length; j++) {
                    out.write(r.nextInt(255)); // never IAC
                }
                out.write(Telnet.IAC);
                out.write(Telnet.SE);
            } else if (r.nextBoolean()) {
                out.write(Telnet.WILL + r.nextInt(4)); // WILL, WONT, DO or DONT, and an option
                out.write(r.nextInt(255));
            } else {
                out.write(0xF1 + r.nextInt(9)); // a command of its own (NOP to GA)
            }
        }
        return out.toByteArray();
    }

    @Test
    void anRfc2217ConnectionThatNeverNegotiatesIsDroppedAndTelnetGarbageHarmsNobody() throws Exception {
        try (Served s = new Served(dir, "--rfc2217", "--handshake-timeout", "1")) {
            // Silent, with the device silent too, then with the device talking to it all the while.
            for (int round = 1; round <= 2; round++) {
                try (Socket silent = s.client(s.server.port)) {
                    AtomicBoolean over = new AtomicBoolean();
                    CompletableFuture<Void> talking = round == 1 ? CompletableFuture.completedFuture(null)
                            : CompletableFuture.runAsync(() -> {
                                try {
                                    while (!over.get()) {
                                        s.pty.write(new byte[] {'t'});
                                        Thread.sleep(20);
                                    }
                                } catch (IOException | InterruptedException e) {
                                    throw new IllegalStateException(e);
                                }
                            });
                    silent.getInputStream().skip(Long.MAX_VALUE); // the server's offers, the device's bytes, the end
                    assertEquals(-1, silent.getInputStream().read());
                    over.set(true);
                    talking.get(10, TimeUnit.SECONDS);
                }
                String log = ServeClientsTest.awaitLog(s.server, "dropped", round);
                assertEquals(round, log.split("dropped: no telnet negotiation within 1 s \\(--handshake-timeout\\)",
                        -1).length - 1, log);
            }
            for (long seed = 1; seed <= 3; seed++) {
                try (Socket garbage = s.client(s.server.port)) {
                    garbage.getOutputStream().write(telnetGarbage(seed));
                }
                ServeClientsTest.awaitLog(s.server, "disconnected", (int) seed);
            }
            try (SerialPort port = SerialPort.open("rfc2217://127.0.0.1:" + s.server.port)) {
                port.getOutputStream().write("ping".getBytes(StandardCharsets.US_ASCII));
                assertArrayEquals("ping".getBytes(StandardCharsets.US_ASCII), s.pty.readExactly(4, 10_000));
                s.pty.write("pong".getBytes(StandardCharsets.US_ASCII));
                byte[] back = new byte[4];
                assertEquals(4, port.read(back, 0, 4, SerialPort.ReadMode.EXACTLY, 10_000));
                assertArrayEquals("pong".getBytes(StandardCharsets.US_ASCII), back);
            }
        }
    }
}
