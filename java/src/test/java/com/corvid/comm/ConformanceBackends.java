// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import com.corvid.comm.conformance.Backend;
import com.corvid.comm.conformance.Backend.Breaks;
import com.corvid.comm.conformance.Backend.Frames;
import com.corvid.comm.conformance.Backend.ModemLines;
import com.corvid.comm.conformance.Backend.Rs485;
import com.corvid.comm.conformance.Backend.Traits;
import com.corvid.comm.conformance.Backend.Transport;
import com.corvid.comm.conformance.Device;
import com.corvid.comm.conformance.PortConnection;
import com.corvid.comm.testing.PtyPair;
import java.io.IOException;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Assumptions;

/**
 * The backends of this machine for the conformance table. Each plays its device on the master
 * of a fresh pseudo-terminal: directly for the native port, behind a server for the remote ones.
 */
enum ConformanceBackends implements Backend {
    NATIVE_PTY("native pty",
            new Traits(Transport.LOCAL, Breaks.REFUSED, ModemLines.NONE, Frames.PTY_8N1, false, Rs485.REFUSED, 20)),
    FOLLOWING_PTY("following pty", new Traits(Transport.LOCAL, Breaks.REFUSED, ModemLines.NONE, Frames.PTY_8N1,
            false, Rs485.REFUSED, 20, true)),
    RFC2217_SERVE("rfc2217 halcyon serve",
            new Traits(Transport.RFC2217, Breaks.REFUSED, ModemLines.KEPT, Frames.PTY_8N1, false, Rs485.REFUSED, 10)),
    RFC2217_SER2NET("rfc2217 ser2net",
            new Traits(Transport.RFC2217, Breaks.SENT, ModemLines.UNANSWERED, Frames.SERVER_ANSWER, false,
                    Rs485.REFUSED, 10)),
    SOCKET_SERVE("socket halcyon serve",
            new Traits(Transport.RAW, Breaks.IGNORED, ModemLines.IGNORED, Frames.AS_ASKED, false, Rs485.REFUSED, 10)),
    SOCKET_SER2NET("socket ser2net",
            new Traits(Transport.RAW, Breaks.IGNORED, ModemLines.IGNORED, Frames.AS_ASKED, false, Rs485.REFUSED, 10));

    /** How long the RFC 2217 client waits for each answer of its server. */
    private static final int ANSWER_MILLIS = 700;
    private static final byte XOFF = 0x13;
    private static final byte XON = 0x11;

    private final String label;
    private final Traits traits;

    ConformanceBackends(String label, Traits traits) {
        this.label = label;
        this.traits = traits;
    }

    @Override
    public String label() {
        return label;
    }

    @Override
    public Traits traits() {
        return traits;
    }

    @Override
    public Connection connect(Path dir) throws Exception {
        boolean ser2net = this == RFC2217_SER2NET || this == SOCKET_SER2NET;
        Assumptions.assumeTrue(!ser2net || RemoteServers.hasSer2net(), "ser2net is not installed");
        PtyPair pty = PtyPair.open();
        try {
            if (this == NATIVE_PTY) {
                return new Local(pty);
            }
            if (this == FOLLOWING_PTY) {
                return new Following(pty, dir.resolve("following-" + Following.LINKS.incrementAndGet()));
            }
            boolean telnet = traits.transport() == Transport.RFC2217;
            RemoteServers.Server server;
            if (ser2net) {
                server = RemoteServers.ser2net(dir, (telnet ? "telnet(rfc2217)," : "") + "tcp,127.0.0.1,PORT",
                        pty.slavePath());
            } else {
                server = telnet ? RemoteServers.halcyonServe(dir, pty.slavePath(), "--rfc2217")
                        : RemoteServers.halcyonServe(dir, pty.slavePath());
            }
            try {
                return new Remote(pty, server, telnet ? new ConformanceRelay(server.port) : null, ser2net);
            } catch (IOException | RuntimeException e) {
                server.close();
                throw e;
            }
        } catch (Exception | Error e) {
            pty.close();
            throw e;
        }
    }

    /** The master of the pseudo-terminal: what the port (or the server) sends, what it receives. */
    static class PtyDevice implements Device {
        final PtyPair pty;

        PtyDevice(PtyPair pty) {
            this.pty = pty;
        }

        @Override
        public void send(byte[] data) throws IOException {
            pty.write(data);
        }

        @Override
        public int receive(byte[] buffer, int offset, int length, int timeoutMillis) throws IOException {
            return pty.read(buffer, offset, length, timeoutMillis);
        }

        @Override
        public void hangUp() throws IOException {
            pty.close();
        }

        /** XON/XOFF on the terminal: the device says XOFF, and the terminal holds its output. */
        @Override
        public void holdOutput(SerialPort port) throws IOException {
            port.setSettings(port.getSettings().withFlowControl(SerialPortSettings.FlowControl.XONXOFF));
            pty.write(new byte[] {XOFF});
            pause();
        }

        @Override
        public void releaseOutput() throws IOException {
            pty.write(new byte[] {XON});
        }

        @Override
        public int speed() throws IOException {
            try {
                return RemoteServers.speed(pty.slavePath());
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
                throw new IOException(e);
            }
        }

        @Override
        public void close() {
            pty.close();
        }
    }

    /** Time for a hold to take effect on the other side, which confirms nothing. */
    static void pause() throws IOException {
        pause(200);
    }

    static void pause(int millis) throws IOException {
        try {
            Thread.sleep(millis);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            throw new IOException(e);
        }
    }

    private static final class Local extends PortConnection {
        private final PtyPair pty;

        Local(PtyPair pty) throws IOException {
            super(new PtyDevice(pty));
            this.pty = pty;
            start();
        }

        @Override
        protected SerialPort open() throws IOException {
            return SerialPort.open(pty.slavePath(), SerialPortSettings.DEFAULT);
        }

        @Override
        protected void release() {
            pty.close();
        }
    }

    /**
     * A port that follows its device, opened by a path: a link to the pseudo-terminal, which a
     * hang-up removes first (as an unplugged device's node goes), so that the port does not take
     * the next terminal of that number for its device.
     */
    private static final class Following extends PortConnection {
        private static final java.util.concurrent.atomic.AtomicInteger LINKS =
                new java.util.concurrent.atomic.AtomicInteger();
        private final PtyPair pty;
        private final Path link;

        /** A connection through {@code link}, made here to the terminal's follower side. */
        Following(PtyPair pty, Path link) throws IOException {
            super(new PtyDevice(pty) {
                @Override
                public void hangUp() throws IOException {
                    Files.deleteIfExists(link);
                    super.hangUp();
                }
            });
            this.pty = pty;
            this.link = link;
            Files.createSymbolicLink(link, Paths.get(pty.slavePath()));
            start();
        }

        @Override
        protected SerialPort open() throws IOException {
            return SerialPort.openFollowing(link.toString(), SerialPortSettings.DEFAULT, FollowOptions.DEFAULT);
        }

        @Override
        protected void release() {
            pty.close();
            try {
                Files.deleteIfExists(link);
            } catch (IOException e) {
                // the temporary directory goes with the test
            }
        }
    }

    /** The pseudo-terminal behind a server; RFC 2217 goes through a relay that can suspend the flow. */
    private static final class Remote extends PortConnection {
        private final RemoteServers.Server server;
        private final ConformanceRelay relay;
        private final String url;
        private final PtyPair pty;
        private final boolean ser2net;
        private int opens;

        Remote(PtyPair pty, RemoteServers.Server server, ConformanceRelay relay, boolean ser2net) throws IOException {
            super(new ServedDevice(pty, server, relay));
            this.server = server;
            this.relay = relay;
            this.pty = pty;
            this.ser2net = ser2net;
            this.url = relay != null ? "rfc2217://127.0.0.1:" + relay.port() + "?timeout=" + ANSWER_MILLIS
                    : "socket://127.0.0.1:" + server.port;
            start();
        }

        /** Waits until the server has let the last connection go. */
        @Override
        protected void awaitFree() throws IOException {
            long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(10);
            while (serverHoldsAConnection(server.port)) {
                if (System.nanoTime() > deadline) {
                    throw new IOException("the server still holds the last connection");
                }
                pause(20);
            }
        }

        /**
         * Opens the port and waits until the server has taken the client on: halcyon serve drops
         * the device's bytes until then, ser2net opens the device only for a client.
         */
        @Override
        protected SerialPort open() throws IOException {
            SerialPort opened = SerialPort.open(url, SerialPortSettings.DEFAULT);
            opens++;
            long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(10);
            while (!attached()) {
                if (System.nanoTime() > deadline) {
                    opened.close();
                    throw new IOException("the server did not take the client on:\n" + server.log());
                }
                pause(20);
            }
            if (ser2net) {
                awaitFlowing(opened);
            }
            return opened;
        }

        /**
         * ser2net flushes the device a moment after opening it for a client: bytes sent before
         * are lost. A probe byte, sent until one arrives, shows that the flush is over.
         */
        private void awaitFlowing(SerialPort opened) throws IOException {
            byte[] one = new byte[1];
            for (int tries = 0; tries < 20; tries++) {
                pty.write(one);
                if (opened.read(one, 0, 1, 500) == 1) {
                    return;
                }
            }
            opened.close();
            throw new IOException("no byte passes ser2net:\n" + server.log());
        }

        private boolean attached() throws IOException {
            if (!ser2net) {
                return server.log().split("client \\S+ connected\n", -1).length > opens;
            }
            Path fds = Paths.get("/proc", Long.toString(server.process.pid()), "fd");
            try (DirectoryStream<Path> list = Files.newDirectoryStream(fds)) {
                for (Path fd : list) {
                    try {
                        if (Files.readSymbolicLink(fd).toString().equals(pty.slavePath())) {
                            return true;
                        }
                    } catch (IOException e) {
                        // closed meanwhile
                    }
                }
            }
            return false;
        }

        @Override
        protected void release() {
            if (relay != null) {
                relay.close();
            }
            server.close();
            pty.close();
        }
    }

    /** The pseudo-terminal behind a server: the server's end of the connection drops at a hang-up. */
    private static final class ServedDevice extends PtyDevice {
        private final RemoteServers.Server server;
        private final ConformanceRelay relay;

        ServedDevice(PtyPair pty, RemoteServers.Server server, ConformanceRelay relay) {
            super(pty);
            this.server = server;
            this.relay = relay;
        }

        @Override
        public void hangUp() throws IOException {
            pty.close();
            server.kill();
        }

        /** FLOWCONTROL-SUSPEND through the relay, as a server whose device holds its output sends it. */
        @Override
        public void holdOutput(SerialPort port) throws IOException {
            Assumptions.assumeTrue(relay != null, "a raw TCP connection carries no flow control: the server "
                    + "neither passes XON/XOFF settings on nor can it suspend the client");
            suspend(true);
            pause();
        }

        @Override
        public void releaseOutput() throws IOException {
            suspend(false);
        }

        private void suspend(boolean on) throws IOException {
            try {
                relay.suspend(on);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
                throw new IOException(e);
            }
        }

        @Override
        public String log() {
            try {
                return server.log();
            } catch (IOException e) {
                return "(no log: " + e + ")";
            }
        }
    }

    /** True while a socket on the server's port is connected or closing (not listening, not TIME_WAIT). */
    static boolean serverHoldsAConnection(int port) throws IOException {
        return RemoteServers.anySocket(port, state -> !state.equals("0A") && !state.equals("06"));
    }
}
