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
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.Socket;
import java.net.SocketTimeoutException;
import java.nio.channels.SelectionKey;
import java.nio.channels.Selector;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;
import java.nio.charset.StandardCharsets;
import java.time.Instant;
import java.time.temporal.ChronoUnit;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.atomic.AtomicLong;
import javax.net.ssl.SSLSocket;

/**
 * One port of {@code halcyon serve}: its device, its owner (the one client that drives it) and
 * its watchers (read-only clients on a listener of their own, who see both directions).
 *
 * <p>Each client has a bounded queue ({@link ClientQueue}) and a writer thread of its own, so
 * that a client that reads slowly holds up nothing but itself. A watcher whose queue is full is
 * dropped, with a notice in the server's log. The owner's bytes are never dropped: with its
 * queue full the device is no longer read (the device is held off by its flow control, or its
 * driver's buffer fills), which keeps every byte and its order for the owner; an owner that
 * then takes nothing for the stall limit is dropped, and the device is read again.
 *
 * <p>The device's bytes go to the owner of the moment. While there is none they are discarded,
 * so that an owner never starts with stale bytes; but once an owner's connection is made (it
 * waits to be accepted, or is in its TLS handshake) the bytes are kept for it, up to
 * {@link #HELD_LIMIT}, and it gets them first.
 */
final class ServedPort {
    /** The device's bytes kept for an owner whose connection is made but not yet registered. */
    static final int HELD_LIMIT = 64 * 1024;
    /** TLS handshakes under way at once on one listener; more connections are closed at once. */
    static final int HANDSHAKES = 16;

    final ServeConfig.Port config;
    final SerialPort port;
    private final ServeTls tls;
    private final Serve.Log log;
    private final Object lock = new Object();
    private Owner owner; // guarded by lock
    private final List<Watcher> watchers = new ArrayList<>(); // guarded by lock
    private int pendingOwners; // guarded by lock: owner connections in their handshake
    private int pendingWatchers; // guarded by lock
    private final ByteArrayOutputStream held = new ByteArrayOutputStream(); // guarded by lock
    private ServerSocketChannel ownerListener;
    private Selector arrivals; // guarded by lock: tells the pump an owner's connection waits
    private volatile boolean ended;

    ServedPort(ServeConfig.Port config, SerialPort port, ServeTls tls, Serve.Log log) {
        this.config = config;
        this.port = port;
        this.tls = tls;
        this.log = log;
    }

    /** Starts the pump and the event listener; the listeners' connections come to {@link #accept}. */
    void start(ServerSocketChannel ownerListener) throws IOException {
        this.ownerListener = ownerListener;
        Selector arriving = Selector.open();
        ownerListener.register(arriving, SelectionKey.OP_ACCEPT);
        synchronized (lock) {
            arrivals = arriving;
        }
        Serve.startThread("halcyon-serve " + config.name, this::portToClients);
        port.addListener(this::portEvent);
    }

    boolean ended() {
        return ended;
    }

    void logLine(String message) {
        log.line(config.name + ": " + message);
    }

    /**
     * Takes a connection from one of the port's listeners (the acceptor thread calls it). A plain
     * owner connection is registered at once, with the bytes kept for it; one with TLS does its
     * handshake on its own thread first, so that a handshake that stalls holds up nobody.
     */
    void accept(ServerSocketChannel listener, boolean forWatcher) throws IOException {
        SocketChannel channel;
        String refusal = null;
        boolean handshake = false;
        synchronized (lock) {
            channel = listener.accept();
            if (channel == null) {
                return;
            }
            Socket socket = channel.socket();
            if (tls == null && !forWatcher) {
                refusal = claimOwner(socket, socket);
            } else {
                int pending = forWatcher ? pendingWatchers : pendingOwners;
                if (pending >= HANDSHAKES || ended) {
                    log.line(config.name + ": closed " + Serve.who(socket) + ": " + pending + " connections in their "
                            + "handshake already");
                    Serve.closeQuietly(socket);
                    return;
                }
                if (forWatcher) {
                    pendingWatchers++;
                } else {
                    pendingOwners++; // the pump keeps the device's bytes for it from now on
                }
                handshake = true;
            }
        }
        Socket socket = channel.socket();
        if (refusal != null) {
            refuse(socket, refusal);
        } else if (handshake) {
            Serve.startThread("halcyon-serve " + config.name + " " + Serve.who(socket),
                    () -> handshake(socket, forWatcher));
        }
    }

    /** A connection's TLS handshake (when the port has TLS), then its registration. */
    private void handshake(Socket plain, boolean forWatcher) {
        Socket socket = plain;
        String failure = null;
        if (tls != null) {
            try {
                socket = tls.handshake(plain, (int) config.handshakeMillis);
            } catch (SocketTimeoutException e) {
                failure = "no TLS handshake within " + config.handshakeMillis / 1000 + " s (--handshake-timeout)";
            } catch (IOException e) {
                failure = "TLS handshake failed: " + e.getMessage();
            }
        }
        synchronized (lock) {
            if (forWatcher) {
                pendingWatchers--;
            } else {
                pendingOwners--;
            }
            if (failure != null) {
                if (!forWatcher && pendingOwners == 0 && owner == null) {
                    held.reset(); // kept for an owner that did not come
                }
            }
        }
        if (failure != null) {
            log.line(config.name + ": closed " + Serve.who(plain) + ": " + failure);
            Serve.closeQuietly(plain);
            return;
        }
        if (forWatcher) {
            addWatcher(plain, socket);
            return;
        }
        String refusal;
        synchronized (lock) {
            refusal = claimOwner(plain, socket);
        }
        if (refusal != null) {
            refuse(socket, refusal);
        }
    }

    /**
     * Makes the connection the owner; called under lock. Returns null, or, when there is an
     * owner, the refusal to write to the connection (outside the lock) that says who it is.
     */
    private String claimOwner(Socket plain, Socket socket) {
        String who = Serve.who(plain) + subject(socket);
        if (owner != null || ended) {
            String holder = ended ? null : owner.who + ", since " + owner.since;
            log.line(config.name + ": refused " + who + ": " + (holder == null ? "the server is closing"
                    : "the port is in use by " + holder));
            return holder == null ? "the server is closing" : "the port is in use by another client (" + holder + ")";
        }
        Owner o;
        try {
            o = new Owner(socket, who);
        } catch (IOException e) {
            held.reset(); // kept for this connection alone
            Serve.closeQuietly(socket);
            return null;
        }
        owner = o;
        if (o.engine != null) {
            try {
                o.engine.start();
            } catch (IOException e) {
                // the queue is closed: the reader sees the connection end
            }
        }
        byte[] kept = held.toByteArray();
        held.reset();
        o.sendData(kept, kept.length, false);
        for (Watcher w : watchers) {
            w.notice("owner " + who + " connected");
        }
        log.line(config.name + ": client " + who + " connected");
        o.startWriter();
        Serve.startThread("halcyon-serve " + config.name + " " + who, () -> ownerToPort(o));
        return null;
    }

    private static String subject(Socket socket) {
        String subject = socket instanceof SSLSocket ? ServeTls.clientSubject((SSLSocket) socket) : null;
        return subject == null ? "" : " (" + subject + ")";
    }

    /**
     * Writes a one-line refusal and closes. A plain connection is written without blocking (the
     * line fits an empty socket buffer), so the acceptor never waits on a client that takes
     * nothing; a TLS one is written on its own thread.
     */
    static void refuse(Socket socket, String why) {
        byte[] line = ("halcyon serve: " + why + "\r\n").getBytes(StandardCharsets.US_ASCII);
        try (socket) {
            SocketChannel channel = socket.getChannel();
            if (channel != null) {
                channel.configureBlocking(false);
                channel.write(java.nio.ByteBuffer.wrap(line));
            } else {
                socket.getOutputStream().write(line);
            }
        } catch (IOException e) {
            // the client has gone already
        }
    }

    private void addWatcher(Socket plain, Socket socket) {
        String who = Serve.who(plain) + subject(socket);
        Watcher w;
        synchronized (lock) {
            if (ended || watchers.size() >= config.maxWatchers) {
                w = null;
            } else {
                try {
                    w = new Watcher(socket, who);
                } catch (IOException e) {
                    Serve.closeQuietly(socket);
                    return;
                }
                watchers.add(w);
                w.notice("watching " + config.name + (owner == null ? ", no owner" : ", owner " + owner.who + " since "
                        + owner.since));
                w.startWriter();
            }
        }
        if (w == null) {
            log.line(config.name + ": refused watcher " + who + ": " + config.maxWatchers + " watchers already");
            refuse(socket, "the port has " + config.maxWatchers + " watchers already (the limit)");
            return;
        }
        log.line(config.name + ": watcher " + who + " connected");
        watcherInput(w);
    }

    /** A client's connection: its socket, bounded queue and writer thread. */
    private abstract class Client {
        final Socket socket;
        final String who;
        final Instant since = Instant.now().truncatedTo(ChronoUnit.SECONDS);
        final OutputStream out;
        final ClientQueue queue = new ClientQueue(config.clientBuffer);
        final AtomicLong toClient = new AtomicLong();
        final long connectedAt = System.nanoTime();
        volatile long lastActivity = connectedAt; // the last byte either way

        Client(Socket socket, String who) throws IOException {
            this.socket = socket;
            this.who = who;
            socket.setTcpNoDelay(true);
            socket.setKeepAlive(true);
            this.out = socket.getOutputStream();
        }

        void startWriter() {
            Serve.startThread("halcyon-serve " + config.name + " to " + who, this::writeLoop);
        }

        private void writeLoop() {
            try {
                byte[] bytes;
                while ((bytes = queue.take()) != null) {
                    lastActivity = System.nanoTime();
                    out.write(bytes);
                    queue.written();
                    toClient.addAndGet(bytes.length);
                    lastActivity = System.nanoTime(); // a write the client took slowly is activity too
                }
            } catch (IOException | InterruptedException e) {
                // the connection failed: the reader reports it
            }
            queue.close();
            Serve.closeQuietly(socket);
        }

        /** Ends the connection: its queue, its writer and its reader. */
        void close() {
            queue.close();
            Serve.closeQuietly(socket);
        }
    }

    /** A read-only client: both directions, in the text log form or the device's bytes alone. */
    private final class Watcher extends Client {
        private volatile String dropped; // why it was dropped, once

        Watcher(Socket socket, String who) throws IOException {
            super(socket, who);
        }

        /** Bytes one way: '<' from the device, '>' to it. */
        void record(char direction, byte[] data, int length) {
            byte[] form;
            if (config.watchRaw) {
                if (direction != '<') {
                    return;
                }
                form = data;
            } else {
                form = WatchLog.lines(direction, data, length);
                length = form.length;
            }
            if (!queue.offer(form, 0, length)) {
                drop("it took too slowly (" + queue.waiting() + " bytes waiting, client-buffer "
                        + config.clientBuffer + ")");
            }
        }

        void notice(String text) {
            if (!config.watchRaw && !queue.control(WatchLog.notice(text))) {
                drop("it took too slowly");
            }
        }

        void drop(String why) {
            synchronized (this) {
                if (dropped != null) {
                    return;
                }
                dropped = why;
            }
            close();
        }
    }

    /** Reads a watcher's connection only to learn when it ends; what it sends is ignored. */
    private void watcherInput(Watcher w) {
        String reason = "disconnected";
        try (InputStream in = w.socket.getInputStream()) {
            byte[] buffer = new byte[1024];
            int n;
            while ((n = readOrIdle(w, in, buffer)) >= 0) {
                if (n > 0) {
                    w.lastActivity = System.nanoTime();
                }
            }
        } catch (IdleException e) {
            reason = "dropped: nothing sent either way for " + config.idleMillis / 1000 + " s (--idle-timeout)";
        } catch (IOException e) {
            reason = "disconnected";
        }
        w.close();
        synchronized (lock) {
            watchers.remove(w);
        }
        String dropped = w.dropped;
        log.line(config.name + ": watcher " + w.who + " " + (dropped != null ? "dropped: " + dropped : reason) + ", "
                + w.toClient.get() + " bytes sent to it");
    }

    /** The owner's connection and, in RFC 2217 mode, its protocol engine. */
    private final class Owner extends Client implements Rfc2217Server.SerialControl {
        final Rfc2217Server engine;
        final AtomicLong toPort = new AtomicLong();
        private final Object flow = new Object();
        private boolean suspended; // guarded by flow: the client asked us to hold back (FLOWCONTROL-SUSPEND)
        private boolean gone; // guarded by flow
        private byte[] escaped = new byte[0]; // the pump's only
        private volatile boolean sawByte;
        private volatile String dropped; // why the pump dropped it
        // The client's requests come one at a time, from its reader thread:
        private boolean taken; // the last change() was taken by the port
        private boolean breakOn;
        private boolean heldDtr; // the lines of a pseudo-terminal, as this client set them
        private boolean heldRts;
        private boolean toldHeld; // the log says once per client that it holds them

        Owner(Socket socket, String who) throws IOException {
            super(socket, who);
            this.engine = config.telnet ? new Rfc2217Server(this::sendControl, this) : null;
        }

        void sendControl(byte[] bytes) throws IOException {
            if (!queue.control(bytes)) {
                close();
                throw new IOException("the client takes nothing");
            }
        }

        /**
         * The device's bytes to the owner, escaped for telnet; with {@code wait}, once there is
         * room in its queue (the pump's back-pressure), else at once (the bytes kept for it).
         */
        void sendData(byte[] data, int length, boolean wait) {
            if (length == 0) {
                return;
            }
            byte[] bytes = data;
            int n = length;
            if (engine != null) {
                byte[] e = wait ? escaped : new byte[2 * length];
                if (e.length < 2 * length) {
                    e = new byte[2 * length];
                    escaped = e;
                }
                n = Telnet.escape(data, 0, length, e, 0);
                bytes = e;
            }
            try {
                if (!wait) {
                    queue.first(java.util.Arrays.copyOf(bytes, n));
                } else if (queue.put(bytes, 0, n, config.stallMillis) == ClientQueue.Put.STALLED) {
                    drop("took none of " + queue.waiting() + " bytes for " + config.stallMillis / 1000
                            + " s (--stall-timeout)");
                }
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        }

        /**
         * Drops the owner (the pump does, when the owner stalls it): the port is free for
         * another owner at once, and the device is read again.
         */
        void drop(String why) {
            dropped = why;
            synchronized (lock) {
                if (owner == this) {
                    owner = null;
                }
            }
            left();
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
                    SerialPortSettings.FlowControl flowControl = ComPort.flowControlOf(requested);
                    SerialPortSettings now = change(flowControl == null ? null : s -> s.withFlowControl(flowControl));
                    return ComPort.flowControlCode(now.flowControl());
                }
                case ComPort.CONTROL_BREAK_ON:
                case ComPort.CONTROL_BREAK_OFF:
                    try {
                        port.setBreak(requested == ComPort.CONTROL_BREAK_ON);
                        breakOn = requested == ComPort.CONTROL_BREAK_ON;
                        watchersNotice("break " + (breakOn ? "on" : "off") + " by the owner");
                    } catch (IOException e) {
                        log.line(config.name + ": " + who + ": break " + (requested == ComPort.CONTROL_BREAK_ON
                                ? "on" : "off") + " refused: " + e.getMessage());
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
                    log.line(config.name + ": " + who + ": DTR and RTS kept by the server: a pseudo-terminal has no"
                            + " modem lines");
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
                        log.line(config.name + ": " + who + ": " + (dtr ? "DTR" : "RTS") + " refused: "
                                + e.getMessage());
                    }
                }
                ModemStatus status = port.getModemStatus();
                return (dtr ? status.dtr() : status.rts()) ? on : off;
            } catch (IOException e) {
                log.line(config.name + ": " + who + ": " + (dtr ? "DTR" : "RTS") + " unknown: " + e.getMessage());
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
                            log.line(config.name + ": " + who + ": refused " + wanted + ": " + e.getMessage());
                            return port.getSettings();
                        }
                        now = port.getSettings();
                        log.line(config.name + ": " + who + ": line set to " + now + (now.equals(wanted) ? ""
                                : " (asked " + wanted + "; the device holds no data size or parity)"));
                        watchersNotice("line set to " + now);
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
                log.line(config.name + ": " + who + ": purge refused: " + e.getMessage());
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
            close();
        }
    }

    private void watchersNotice(String text) {
        synchronized (lock) {
            for (Watcher w : watchers) {
                w.notice(text);
            }
        }
    }

    private void watchersRecord(char direction, byte[] data, int length) {
        Watcher[] now;
        synchronized (lock) {
            if (watchers.isEmpty()) {
                return;
            }
            now = watchers.toArray(new Watcher[0]);
        }
        for (Watcher w : now) {
            w.record(direction, data, length);
        }
    }

    /** The owner's bytes to the port, until it leaves or is dropped. */
    private void ownerToPort(Owner c) {
        TelnetDecoder decoder = c.engine == null ? null : new TelnetDecoder(c.engine);
        String reason = "disconnected";
        try (Socket socket = c.socket) {
            if (c.engine != null) {
                c.engine.modemState(modemBits(port.getModemStatus()));
            }
            InputStream in = socket.getInputStream();
            byte[] buffer = new byte[16384];
            int n;
            while ((n = readOrIdle(c, in, buffer)) >= 0) {
                if (n == 0) {
                    continue;
                }
                c.sawByte = true;
                if (decoder != null) {
                    n = decoder.decode(buffer, 0, n);
                }
                if (n > 0) {
                    port.write(buffer, 0, n);
                    c.toPort.addAndGet(n);
                    watchersRecord('>', buffer, n);
                }
            }
        } catch (IdleException e) {
            reason = "dropped: " + e.getMessage();
        } catch (IOException e) {
            reason = port.isOpen() ? "disconnected (" + e.getMessage() + ")" : "disconnected: the port hung up";
        }
        if (c.dropped != null) {
            reason = "dropped: " + c.dropped;
        }
        if (c.breakOn) {
            try {
                port.setBreak(false); // the client left with the break on
            } catch (IOException e) {
                log.line(config.name + ": " + c.who + ": break off refused: " + e.getMessage());
            }
        }
        c.left();
        synchronized (lock) {
            if (owner == c) {
                owner = null;
            }
            for (Watcher w : watchers) {
                w.notice("owner " + c.who + " " + reason);
            }
        }
        log.line(config.name + ": client " + c.who + " " + reason + ", " + c.toPort.get() + " bytes to the port, "
                + c.toClient.get() + " from it");
    }

    /** A limit ended the client's connection; the message says which. */
    private static final class IdleException extends IOException {
        private static final long serialVersionUID = 1L;

        IdleException(String why) {
            super(why);
        }
    }

    /**
     * Reads the client's bytes, 0 when a wait ended to look at the limits again. The read ends
     * in {@link IdleException} when a limit is reached: the idle limit (no byte either way; the
     * bytes sent to the client count too, so that a client that only listens to a talking
     * device is kept) and, for an RFC 2217 owner, the handshake limit (no byte at all from it
     * since it connected, however much the device sent it).
     */
    private int readOrIdle(Client c, InputStream in, byte[] buffer) throws IOException {
        long idle = config.idleMillis;
        long handshake = c instanceof Owner && config.telnet && !((Owner) c).sawByte ? config.handshakeMillis : 0;
        if (idle == 0 && handshake == 0) {
            return in.read(buffer);
        }
        long now = System.nanoTime();
        long quiet = (now - c.lastActivity) / 1_000_000;
        long connected = (now - c.connectedAt) / 1_000_000; // the device's bytes to it do not count here
        if (idle > 0 && quiet >= idle) {
            throw new IdleException("nothing sent either way for " + idle / 1000 + " s (--idle-timeout)");
        }
        if (handshake > 0 && connected >= handshake) {
            throw new IdleException("no telnet negotiation within " + handshake / 1000 + " s (--handshake-timeout)");
        }
        long wait = Long.MAX_VALUE;
        if (idle > 0) {
            wait = Math.min(wait, idle - quiet);
        }
        if (handshake > 0) {
            wait = Math.min(wait, handshake - connected);
        }
        c.socket.setSoTimeout((int) Math.max(1, Math.min(wait, Integer.MAX_VALUE)));
        try {
            int n = in.read(buffer);
            if (n > 0) {
                c.lastActivity = System.nanoTime();
            }
            return n;
        } catch (SocketTimeoutException e) {
            return 0; // looked at again: bytes may have gone to the client meanwhile
        }
    }

    /**
     * The device's bytes to the owner of the moment and to the watchers. While there is no
     * owner they are discarded, unless an owner's connection is on its way: then they are kept
     * for it.
     */
    private void portToClients() {
        byte[] buffer = new byte[16384];
        try {
            for (;;) {
                int n = port.read(buffer, 0, buffer.length, SerialPort.NO_TIMEOUT);
                if (n < 0) {
                    break;
                }
                if (n == 0) {
                    continue;
                }
                Owner c;
                synchronized (lock) {
                    c = owner;
                    if (c == null && (pendingOwners > 0 || connectionWaits())) {
                        held.write(buffer, 0, Math.min(n, HELD_LIMIT - held.size()));
                    }
                }
                if (c != null) {
                    c.awaitLeaveToSend();
                    c.sendData(buffer, n, true);
                }
                watchersRecord('<', buffer, n);
            }
        } catch (IOException | InterruptedException e) {
            // the port closed
        }
        ended = true;
        log.line((config.name.equals(port.getName()) ? "" : config.name + ": ") + port.getName() + " hung up");
        synchronized (lock) {
            if (owner != null) {
                owner.close();
            }
            for (Watcher w : watchers) {
                w.close();
            }
        }
        try {
            arrivals.close();
        } catch (IOException e) {
            // closed already
        }
        log.portEnded(this);
    }

    /** Whether an owner's connection is made and waits to be accepted; called under lock. */
    private boolean connectionWaits() {
        try {
            arrivals.selectedKeys().clear();
            return arrivals.selectNow() > 0;
        } catch (IOException | java.nio.channels.ClosedSelectorException e) {
            return false;
        }
    }

    /** Modem line changes, received breaks and errors and the device's gaps, for the owner and the watchers. */
    private void portEvent(SerialPortEvent event) {
        Owner c;
        synchronized (lock) {
            c = owner;
        }
        switch (event.type()) {
            case DEVICE_GONE:
                log.line(config.name + ": the device went away; waiting for it to come back");
                watchersNotice("the device went away");
                return;
            case DEVICE_BACK:
                log.line(config.name + ": the device is back");
                watchersNotice("the device is back");
                return;
            case BREAK:
                watchersNotice("break received");
                break;
            default:
                break;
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
            c.close();
        }
    }

    static int modemBits(ModemStatus status) {
        return (status.cd() ? ComPort.MODEMSTATE_CD : 0) | (status.ri() ? ComPort.MODEMSTATE_RI : 0)
                | (status.dsr() ? ComPort.MODEMSTATE_DSR : 0) | (status.cts() ? ComPort.MODEMSTATE_CTS : 0);
    }
}
