// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.tool;

import com.corvid.comm.ModemStatus;
import com.corvid.comm.SerialPort;
import com.corvid.comm.SerialPortEvent;
import com.corvid.comm.SerialPortSettings;
import com.corvid.comm.UnsupportedPortOperationException;
import com.corvid.comm.remote.ComPort;
import com.corvid.comm.remote.Rfc2217Server;
import com.corvid.comm.remote.Telnet;
import com.corvid.comm.remote.TelnetDecoder;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.io.PrintStream;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.Socket;
import java.net.SocketTimeoutException;
import java.net.StandardSocketOptions;
import java.net.UnknownHostException;
import java.nio.channels.ClosedChannelException;
import java.nio.channels.SelectionKey;
import java.nio.channels.Selector;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;
import java.nio.charset.StandardCharsets;
import java.time.Instant;
import java.time.temporal.ChronoUnit;
import java.util.concurrent.atomic.AtomicLong;

/**
 * {@code halcyon serve}: exposes a local port over TCP, as raw bytes or with the telnet serial
 * port control protocol (--rfc2217), to one client at a time. A second client is told who holds
 * the port and since when, and disconnected. With --idle-timeout, a client that neither sends
 * nor is sent anything for that long is dropped. Only the port's bytes and settings pass;
 * nothing is ever executed.
 *
 * <p>The device's bytes go to the client of the moment. While there is none they are discarded,
 * so that a client never starts with stale bytes; but once a client's connection is made (it
 * waits to be accepted, or is being registered) the bytes are kept for it, up to
 * {@link #HELD_LIMIT}, and it gets them first.
 */
final class Serve {
    static final String DEFAULT_LISTEN = "127.0.0.1:2217";
    /** The device's bytes kept for a client whose connection is made but not yet registered. */
    static final int HELD_LIMIT = 64 * 1024;

    private final SerialPort port;
    private final boolean telnet;
    private final PrintStream log;
    private final long idleMillis; // 0: no limit
    private final Object clientLock = new Object();
    private Connection client; // guarded by clientLock
    private final java.io.ByteArrayOutputStream held = new java.io.ByteArrayOutputStream(); // guarded by clientLock
    private volatile ServerSocketChannel server;
    private volatile Selector accepts; // the accept loop waits on it
    private Selector arrivals; // guarded by clientLock: tells the pump a connection waits to be accepted

    private Serve(SerialPort port, boolean telnet, long idleMillis, PrintStream log) {
        this.port = port;
        this.telnet = telnet;
        this.idleMillis = idleMillis;
        this.log = log;
    }

    static int run(Arguments args, PrintStream out) throws Exception {
        String portName = args.port();
        String listen = DEFAULT_LISTEN;
        boolean telnet = false;
        long idleMillis = 0;
        java.util.List<String> line = new java.util.ArrayList<>();
        while (args.hasMore()) {
            String option = args.next();
            if (option.equals("--listen")) {
                listen = args.value(option);
            } else if (option.equals("--rfc2217")) {
                telnet = true;
            } else if (option.equals("--idle-timeout")) {
                idleMillis = idleTimeout(args.value(option));
            } else if (option.startsWith("--")) {
                line.add(option);
                line.add(args.value(option));
            } else {
                throw new Halcyon.UsageException("unexpected '" + option + "' for serve");
            }
        }
        SerialPortSettings settings = new Arguments(line.toArray(new String[0]), 0).done();
        InetSocketAddress address = listenAddress(listen);
        try (SerialPort port = Halcyon.openPort(portName, settings);
                ServerSocketChannel server = ServerSocketChannel.open()) {
            server.setOption(StandardSocketOptions.SO_REUSEADDR, true);
            try {
                server.bind(address, 1);
            } catch (IOException e) {
                throw new Halcyon.ToolException("cannot listen on " + listen + ": " + e.getMessage());
            }
            out.println("serving " + portName + " (" + settings + ") on " + hostPort(server.socket().getInetAddress(),
                    server.socket().getLocalPort()) + (telnet ? " with RFC 2217" : " as raw TCP")
                    + (idleMillis > 0 ? ", idle limit " + idleMillis / 1000 + " s" : ""));
            out.flush();
            new Serve(port, telnet, idleMillis, out).serve(server);
        }
        return 0;
    }

    /** "--idle-timeout SECONDS": whole seconds, 0 for none; in milliseconds. */
    static long idleTimeout(String text) throws Halcyon.UsageException {
        long seconds;
        try {
            seconds = Long.parseLong(text);
        } catch (NumberFormatException e) {
            seconds = -1;
        }
        if (seconds < 0 || seconds > Integer.MAX_VALUE / 1000) {
            throw new Halcyon.UsageException(
                    "--idle-timeout needs whole seconds, 0 (none) to " + Integer.MAX_VALUE / 1000 + ": " + text);
        }
        return seconds * 1000;
    }

    /** "HOST:PORT", "[V6]:PORT" or "PORT" (on 127.0.0.1). */
    static InetSocketAddress listenAddress(String text) throws Halcyon.UsageException {
        String host = "127.0.0.1";
        String portText = text;
        int colon = text.lastIndexOf(':');
        if (colon >= 0) {
            host = text.substring(0, colon);
            portText = text.substring(colon + 1);
            if (host.startsWith("[") && host.endsWith("]")) {
                host = host.substring(1, host.length() - 1);
            }
        }
        int number;
        try {
            number = Integer.parseInt(portText);
        } catch (NumberFormatException e) {
            number = -1;
        }
        if (number < 0 || number > 65535 || host.isEmpty()) {
            throw new Halcyon.UsageException("--listen needs ADDR:PORT or PORT: " + text);
        }
        try {
            return new InetSocketAddress(InetAddress.getByName(host), number);
        } catch (UnknownHostException e) {
            throw new Halcyon.UsageException("--listen: unknown address " + host);
        }
    }

    private static String hostPort(InetAddress address, int port) {
        String host = address.getHostAddress();
        return (host.indexOf(':') >= 0 ? "[" + host + "]" : host) + ":" + port;
    }

    /** Accepts clients until the port hangs up; the port's bytes go to the client of the moment. */
    private void serve(ServerSocketChannel server) throws IOException, Halcyon.ToolException {
        this.server = server;
        server.configureBlocking(false);
        try (Selector accepting = Selector.open(); Selector arriving = Selector.open()) {
            server.register(accepting, SelectionKey.OP_ACCEPT);
            server.register(arriving, SelectionKey.OP_ACCEPT);
            synchronized (clientLock) {
                arrivals = arriving;
            }
            accepts = accepting;
            Thread pump = new Thread(this::portToClient, "halcyon-serve port");
            pump.setDaemon(true);
            pump.start();
            port.addListener(this::portEvent);
            while (port.isOpen() && server.isOpen()) {
                accepting.selectedKeys().clear();
                accepting.select();
                accept();
            }
        } catch (ClosedChannelException e) {
            // the pump closed the server: the port hung up
        }
        throw new Halcyon.ToolException(port.getName() + " hung up");
    }

    /**
     * Takes a connection that waits, if any: it becomes the client, with the device's bytes
     * kept for it, or is refused when there is one already. Taking it and registering it is
     * one step for the pump, which keeps the device's bytes only while a connection waits.
     */
    private void accept() throws IOException {
        Connection connection;
        Socket refused;
        String holder;
        synchronized (clientLock) {
            SocketChannel channel = server.accept();
            if (channel == null) {
                return;
            }
            Socket socket = channel.socket();
            String who = hostPort(socket.getInetAddress(), socket.getPort());
            if (client != null) {
                refused = socket;
                holder = client.who + ", since " + client.since;
                connection = null;
            } else {
                refused = null;
                holder = null;
                try {
                    connection = new Connection(socket, who);
                } catch (IOException e) {
                    held.reset(); // kept for this connection alone
                    closeQuietly(socket);
                    return;
                }
                client = connection;
                connection.keep(held.toByteArray());
                held.reset();
            }
        }
        if (refused != null) {
            String who = hostPort(refused.getInetAddress(), refused.getPort());
            log("refused " + who + ": " + port.getName() + " is in use by " + holder);
            refuse(refused, holder);
            return;
        }
        log("client " + connection.who + " connected");
        Thread reader = new Thread(() -> clientToPort(connection), "halcyon-serve " + connection.who);
        reader.setDaemon(true);
        reader.start();
    }

    private static void refuse(Socket socket, String holder) {
        try (socket) {
            socket.getOutputStream().write(("halcyon serve: the port is in use by another client (" + holder + ")\r\n")
                    .getBytes(StandardCharsets.US_ASCII));
        } catch (IOException e) {
            // the client has gone already
        }
    }

    private void log(String message) {
        synchronized (log) {
            log.println(message);
            log.flush();
        }
    }

    /** One client's connection and, with --rfc2217, its protocol engine. */
    private final class Connection implements Rfc2217Server.SerialControl {
        final Socket socket;
        final String who;
        final Instant since = Instant.now().truncatedTo(ChronoUnit.SECONDS);
        final OutputStream out;
        final Rfc2217Server engine;
        final AtomicLong toPort = new AtomicLong();
        final AtomicLong toClient = new AtomicLong();
        private final Object flow = new Object();
        private boolean suspended; // guarded by flow: the client asked us to hold back (FLOWCONTROL-SUSPEND)
        private boolean gone; // guarded by flow
        private byte[] escaped = new byte[0];
        private byte[] kept; // guarded by this: the device's bytes from before the registration
        volatile long lastActivity = System.nanoTime(); // the last byte either way
        // The client's requests come one at a time, from its reader thread:
        private boolean taken; // the last change() was taken by the port
        private boolean breakOn;
        private boolean heldDtr; // the lines of a pseudo-terminal, as this client set them
        private boolean heldRts;
        private boolean toldHeld; // the log says once per client that it holds them

        Connection(Socket socket, String who) throws IOException {
            this.socket = socket;
            this.who = who;
            socket.setTcpNoDelay(true);
            socket.setKeepAlive(true);
            this.out = socket.getOutputStream();
            this.engine = telnet ? new Rfc2217Server(this::send, this) : null;
        }

        synchronized void send(byte[] bytes) throws IOException {
            out.write(bytes);
        }

        /** Bytes the device sent between this client's connecting and its registration. */
        synchronized void keep(byte[] bytes) {
            kept = bytes.length > 0 ? bytes : null;
        }

        /** Sends the kept bytes, if any are left; the pump's bytes always go after them. */
        synchronized void sendKept() throws IOException {
            byte[] bytes = kept;
            if (bytes != null) {
                kept = null;
                sendData(bytes, bytes.length);
            }
        }

        synchronized void sendData(byte[] data, int length) throws IOException {
            if (kept != null) {
                sendKept();
            }
            lastActivity = System.nanoTime();
            if (engine == null) {
                out.write(data, 0, length);
            } else {
                if (escaped.length < 2 * length) {
                    escaped = new byte[2 * length];
                }
                out.write(escaped, 0, Telnet.escape(data, 0, length, escaped, 0));
            }
            toClient.addAndGet(length);
            lastActivity = System.nanoTime(); // a write the client took slowly is activity too
        }

        @Override
        public int baudRate(int requested) {
            return change(requested == 0 ? null : s -> s.withBaudRate(requested)).baudRate();
        }

        /**
         * A pseudo-terminal carries bytes without a frame: it takes any data size and parity
         * and holds 8 bits, no parity. A request for one is answered with the value asked when
         * the port took it, as a local port on the pseudo-terminal reports success; a question
         * is answered with what the device holds.
         */
        @Override
        public int dataSize(int requested) {
            if (requested == 0) {
                return change(null).dataBits();
            }
            int now = change(s -> s.withDataBits(requested)).dataBits();
            return port.isPseudoTerminal() && taken ? requested : now;
        }

        @Override
        public int parity(int requested) {
            SerialPortSettings.Parity parity = ComPort.parityOf(requested);
            if (parity == null) {
                return ComPort.parityCode(change(null).parity());
            }
            int now = ComPort.parityCode(change(s -> s.withParity(parity)).parity());
            return port.isPseudoTerminal() && taken ? requested : now;
        }

        @Override
        public int stopSize(int requested) {
            SerialPortSettings.StopBits stop = ComPort.stopBitsOf(requested);
            return ComPort.stopSizeCode(change(stop == null ? null : s -> s.withStopBits(stop)).stopBits());
        }

        @Override
        public int control(int requested) {
            switch (requested) {
                case ComPort.CONTROL_FLOW_NONE:
                case ComPort.CONTROL_FLOW_XONXOFF:
                case ComPort.CONTROL_FLOW_HARDWARE:
                case ComPort.CONTROL_FLOW_REQUEST: {
                    SerialPortSettings.FlowControl flow = ComPort.flowControlOf(requested);
                    SerialPortSettings now = change(flow == null ? null : s -> s.withFlowControl(flow));
                    return ComPort.flowControlCode(now.flowControl());
                }
                case ComPort.CONTROL_BREAK_ON:
                case ComPort.CONTROL_BREAK_OFF:
                    try {
                        port.setBreak(requested == ComPort.CONTROL_BREAK_ON);
                        breakOn = requested == ComPort.CONTROL_BREAK_ON;
                    } catch (IOException e) {
                        log(who + ": break " + (requested == ComPort.CONTROL_BREAK_ON ? "on" : "off") + " refused: "
                                + e.getMessage());
                    }
                    return breakOn ? ComPort.CONTROL_BREAK_ON : ComPort.CONTROL_BREAK_OFF;
                case ComPort.CONTROL_BREAK_REQUEST:
                    return breakOn ? ComPort.CONTROL_BREAK_ON : ComPort.CONTROL_BREAK_OFF;
                case ComPort.CONTROL_DTR_ON:
                case ComPort.CONTROL_DTR_OFF:
                case ComPort.CONTROL_DTR_REQUEST:
                    return line(requested, ComPort.CONTROL_DTR_ON, ComPort.CONTROL_DTR_OFF, true);
                case ComPort.CONTROL_RTS_ON:
                case ComPort.CONTROL_RTS_OFF:
                case ComPort.CONTROL_RTS_REQUEST:
                    return line(requested, ComPort.CONTROL_RTS_ON, ComPort.CONTROL_RTS_OFF, false);
                default:
                    return control(ComPort.CONTROL_FLOW_REQUEST);
            }
        }

        /**
         * Sets DTR or RTS if asked; answers with the line's state as the device holds it. A
         * pseudo-terminal has no modem lines: there the line's state is the one the client set
         * last (off until it sets one), kept for this client, as a local open of a
         * pseudo-terminal goes on without its lines. A device that refuses the change is
         * answered with the state it holds.
         */
        private int line(int requested, int on, int off, boolean dtr) {
            boolean set = requested == on || requested == off;
            if (port.isPseudoTerminal()) {
                if (set && !toldHeld) {
                    toldHeld = true;
                    log(who + ": DTR and RTS kept by the server: a pseudo-terminal has no modem lines");
                }
                if (set) {
                    if (dtr) {
                        heldDtr = requested == on;
                    } else {
                        heldRts = requested == on;
                    }
                }
                return (dtr ? heldDtr : heldRts) ? on : off;
            }
            try {
                if (set) {
                    try {
                        if (dtr) {
                            port.setDTR(requested == on);
                        } else {
                            port.setRTS(requested == on);
                        }
                    } catch (IOException e) {
                        log(who + ": " + (dtr ? "DTR" : "RTS") + " refused: " + e.getMessage());
                    }
                }
                ModemStatus status = port.getModemStatus();
                return (dtr ? status.dtr() : status.rts()) ? on : off;
            } catch (IOException e) {
                log(who + ": " + (dtr ? "DTR" : "RTS") + " unknown: " + e.getMessage());
                return off;
            }
        }

        @Override
        public int modemState() {
            try {
                return modemBits(port.getModemStatus());
            } catch (IOException e) {
                return -1;
            }
        }

        /**
         * Applies an edit of the settings (none: only asks) and returns what the device holds
         * afterwards, read back; {@link #taken} says whether the port took the edit. The log
         * shows what the device holds, not what was asked.
         */
        private SerialPortSettings change(java.util.function.UnaryOperator<SerialPortSettings> edit) {
            taken = false;
            try {
                SerialPortSettings now = port.getSettings();
                if (edit != null) {
                    SerialPortSettings wanted = edit.apply(now);
                    taken = true;
                    if (!wanted.equals(now)) {
                        try {
                            port.setSettings(wanted);
                        } catch (UnsupportedPortOperationException e) {
                            taken = false;
                            log(who + ": refused " + wanted + ": " + e.getMessage());
                            return port.getSettings();
                        }
                        now = port.getSettings();
                        log(who + ": line set to " + now + (now.equals(wanted) ? ""
                                : " (asked " + wanted + "; the device holds no data size or parity)"));
                    }
                }
                return now;
            } catch (IOException e) {
                taken = false;
                return SerialPortSettings.DEFAULT;
            }
        }

        @Override
        public void purge(int which) {
            boolean input = (which & ComPort.PURGE_RECEIVE) != 0;
            boolean output = (which & ComPort.PURGE_TRANSMIT) != 0;
            try {
                port.purge(input, output);
            } catch (IOException e) {
                log(who + ": purge refused: " + e.getMessage());
            }
        }

        @Override
        public void suspendOutput(boolean suspend) {
            synchronized (flow) {
                suspended = suspend;
                flow.notifyAll();
            }
        }

        /** Waits while the client holds our output back, until it lets it go or leaves. */
        void awaitLeaveToSend() throws InterruptedException {
            synchronized (flow) {
                while (suspended && !gone) {
                    flow.wait();
                }
            }
        }

        /** The client has left: nothing waits for its leave any more. */
        void left() {
            synchronized (flow) {
                gone = true;
                flow.notifyAll();
            }
        }
    }

    /** The client's bytes to the port, until the client leaves. */
    private void clientToPort(Connection c) {
        TelnetDecoder decoder = c.engine == null ? null : new TelnetDecoder(c.engine);
        String reason = "disconnected";
        try (Socket socket = c.socket) {
            if (c.engine != null) {
                c.engine.start();
                c.engine.modemState(modemBits(port.getModemStatus()));
            }
            c.sendKept();
            InputStream in = socket.getInputStream();
            byte[] buffer = new byte[16384];
            int n;
            while ((n = readOrIdle(c, in, buffer)) > 0) {
                if (decoder != null) {
                    n = decoder.decode(buffer, 0, n);
                }
                if (n > 0) {
                    port.write(buffer, 0, n);
                    c.toPort.addAndGet(n);
                }
            }
        } catch (IdleException e) {
            reason = "dropped: nothing sent either way for " + idleMillis / 1000 + " s (--idle-timeout)";
        } catch (IOException e) {
            reason = port.isOpen() ? "disconnected (" + e.getMessage() + ")" : "disconnected: the port hung up";
        }
        if (c.breakOn) {
            try {
                port.setBreak(false); // the client left with the break on
            } catch (IOException e) {
                log(c.who + ": break off refused: " + e.getMessage());
            }
        }
        c.left();
        synchronized (clientLock) {
            if (client == c) {
                client = null;
            }
        }
        log("client " + c.who + " " + reason + ", " + c.toPort.get() + " bytes to the port, "
                + c.toClient.get() + " from it");
    }

    /** The client went the idle limit without a byte either way. */
    private static final class IdleException extends IOException {
        private static final long serialVersionUID = 1L;

        IdleException() {
            super("idle");
        }
    }

    /**
     * Reads the client's bytes; without an idle limit, as long as it takes. With one, the read
     * ends in {@link IdleException} once neither side has carried a byte for the limit: the
     * bytes sent to the client count too, so that a client that only listens to a talking
     * device is kept.
     */
    private int readOrIdle(Connection c, InputStream in, byte[] buffer) throws IOException {
        if (idleMillis == 0) {
            return in.read(buffer);
        }
        for (;;) {
            long idle = (System.nanoTime() - c.lastActivity) / 1_000_000;
            if (idle >= idleMillis) {
                throw new IdleException();
            }
            c.socket.setSoTimeout((int) Math.max(1, idleMillis - idle));
            try {
                int n = in.read(buffer);
                c.lastActivity = System.nanoTime();
                return n;
            } catch (SocketTimeoutException e) {
                // looked at again above: bytes may have gone to the client meanwhile
            }
        }
    }

    /**
     * The port's bytes to the client of the moment. While there is none they are discarded,
     * unless a connection waits to be accepted: then they are kept for it.
     */
    private void portToClient() {
        byte[] buffer = new byte[16384];
        try {
            for (;;) {
                int n = port.read(buffer, 0, buffer.length, SerialPort.NO_TIMEOUT);
                if (n < 0) {
                    break;
                }
                Connection c;
                synchronized (clientLock) {
                    c = client;
                    if (c == null && n > 0 && connectionWaits()) {
                        held.write(buffer, 0, Math.min(n, HELD_LIMIT - held.size()));
                    }
                }
                if (c != null) {
                    c.awaitLeaveToSend();
                }
                if (n > 0 && c != null) {
                    try {
                        c.sendData(buffer, n);
                    } catch (IOException e) {
                        closeQuietly(c.socket); // its reader reports the disconnect
                    }
                }
            }
        } catch (IOException | InterruptedException e) {
            // the port closed
        }
        log(port.getName() + " hung up");
        synchronized (clientLock) {
            if (client != null) {
                closeQuietly(client.socket);
            }
        }
        try {
            server.close(); // ends the accept loop
        } catch (IOException e) {
            // closed already
        }
        Selector selector = accepts;
        if (selector != null) {
            selector.wakeup();
        }
    }

    /** Whether a connection is made and waits to be accepted; called under clientLock. */
    private boolean connectionWaits() {
        try {
            arrivals.selectedKeys().clear();
            return arrivals.selectNow() > 0;
        } catch (IOException | java.nio.channels.ClosedSelectorException e) {
            return false;
        }
    }

    private static void closeQuietly(Socket socket) {
        try {
            socket.close();
        } catch (IOException e) {
            // already gone
        }
    }

    /** Modem line changes and received breaks and errors, for the client of the moment. */
    private void portEvent(SerialPortEvent event) {
        Connection c;
        synchronized (clientLock) {
            c = client;
        }
        if (c == null || c.engine == null) {
            return;
        }
        try {
            switch (event.type()) {
                case MODEM_LINES:
                    c.engine.modemState(modemBits(event.newStatus()));
                    break;
                case BREAK:
                    c.engine.lineState(ComPort.LINESTATE_BREAK);
                    break;
                case PARITY_ERROR:
                    c.engine.lineState(ComPort.LINESTATE_PARITY_ERROR);
                    break;
                default:
                    break;
            }
        } catch (IOException e) {
            closeQuietly(c.socket);
        }
    }

    private static int modemBits(ModemStatus status) {
        return (status.cd() ? ComPort.MODEMSTATE_CD : 0) | (status.ri() ? ComPort.MODEMSTATE_RI : 0)
                | (status.dsr() ? ComPort.MODEMSTATE_DSR : 0) | (status.cts() ? ComPort.MODEMSTATE_CTS : 0);
    }
}
