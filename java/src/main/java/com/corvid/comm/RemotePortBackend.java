// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import com.corvid.comm.remote.ComPort;
import com.corvid.comm.remote.Rfc2217Client;
import com.corvid.comm.remote.Telnet;
import com.corvid.comm.remote.TelnetDecoder;
import java.io.IOException;
import java.io.InputStream;
import java.io.InterruptedIOException;
import java.io.OutputStream;
import java.net.InetSocketAddress;
import java.net.Socket;
import java.net.SocketTimeoutException;
import java.net.URI;
import java.net.URISyntaxException;
import java.net.UnknownHostException;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.locks.Condition;
import java.util.concurrent.locks.ReentrantLock;
import tessera.comm.UnsupportedCommOperationException;

/**
 * A serial port on another machine, reached over TCP: {@code rfc2217://HOST:PORT} speaks the
 * telnet serial port control protocol to a server that owns the device, {@code socket://HOST:PORT}
 * carries the bytes alone.
 *
 * <p>A reader thread of the backend's own moves bytes from the socket into the receive buffer
 * (decoding telnet on the way for rfc2217), so that the server's answers to settings are seen
 * also before the port's receive thread runs; {@link #runReceiveLoop} waits for that reader to
 * end. When the connection drops, the reader puts every byte received before into the buffer and
 * ends, reads return them and then end of stream, writes fail, and {@link #close} joins the
 * reader and closes the socket.
 */
final class RemotePortBackend implements PortBackend {
    static final String RFC2217 = "rfc2217";
    static final String SOCKET = "socket";
    private static final int RING_SIZE = 1 << 16;
    private static final int HIGH_WATER = RING_SIZE * 3 / 4;
    private static final int LOW_WATER = RING_SIZE / 4;
    private static final int DEFAULT_CONNECT_MILLIS = 5000;
    private static final int DEFAULT_ANSWER_MILLIS = 3000;
    private static final int BREAK_MILLIS = 250;
    private static final int EVENT_WAIT_MILLIS = 1000;
    private static final int JOIN_MILLIS = 5000;

    private final String name;
    private final String peer;
    private final Socket socket;
    private final InputStream in;
    private final OutputStream out;
    private final Rfc2217Client client; // null for socket://
    private final Thread reader;
    private final Object sendLock = new Object();
    private final Object flowLock = new Object();
    private boolean inboundSuspended; // guarded by flowLock
    private byte[] escaped = new byte[0]; // guarded by sendLock

    private final ReentrantLock lock = new ReentrantLock();
    private final Condition changed = lock.newCondition();
    // Guarded by lock:
    private final byte[] ring = new byte[RING_SIZE];
    private int head;
    private int count;
    private int framingByte = -1;
    private int framingArrivals;
    private int breaks;
    private int parityErrors;
    private int modemState;
    private boolean dtr = true;
    private boolean rts = true;
    private boolean outboundSuspended;
    private boolean ended;
    private boolean closed;
    private long events;
    private IOException failure;
    private SerialPortSettings settings = SerialPortSettings.DEFAULT;

    private RemotePortBackend(String name, String peer, Socket socket, boolean telnet, int answerMillis)
            throws IOException {
        this.name = name;
        this.peer = peer;
        this.socket = socket;
        this.in = socket.getInputStream();
        this.out = socket.getOutputStream();
        this.client = telnet ? new Rfc2217Client(this::send, new Notifications(), answerMillis) : null;
        this.reader = new Thread(this::readLoop, "halcyon-remote " + peer);
        this.reader.setDaemon(true);
    }

    /** True when {@code name} has the form of a URL (a scheme, then "://"). */
    static boolean isUrl(String name) {
        return name.matches("[A-Za-z][A-Za-z0-9+.-]*://.*");
    }

    /**
     * Connects to the port named by an rfc2217:// or socket:// URL and, for rfc2217, negotiates
     * the serial port control option.
     *
     * @throws IOException a malformed URL, an unknown host, a refused or timed-out connection,
     *     or a server that refuses the serial port control option
     */
    static RemotePortBackend open(String name) throws IOException {
        URI uri;
        try {
            uri = new URI(name);
        } catch (URISyntaxException e) {
            throw new IOException("Malformed port URL " + name + ": " + e.getReason());
        }
        String scheme = uri.getScheme();
        boolean telnet = RFC2217.equals(scheme);
        if (!telnet && !SOCKET.equals(scheme)) {
            throw new IOException("Unknown port URL scheme '" + scheme + "' in " + name
                    + " (rfc2217://HOST:PORT or socket://HOST:PORT)");
        }
        String host = uri.getHost();
        int port = uri.getPort();
        if (host == null || port < 1 || port > 65535 || uri.getRawUserInfo() != null
                || !(uri.getRawPath() == null || uri.getRawPath().isEmpty() || uri.getRawPath().equals("/"))
                || uri.getRawFragment() != null) {
            throw new IOException("Malformed port URL " + name + ": expected " + scheme + "://HOST:PORT");
        }
        int connectMillis = DEFAULT_CONNECT_MILLIS;
        int answerMillis = DEFAULT_ANSWER_MILLIS;
        if (uri.getRawQuery() != null) {
            for (String option : uri.getRawQuery().split("&")) {
                String[] kv = option.split("=", 2);
                if (kv.length == 2 && kv[0].equals("connect")) {
                    connectMillis = millis(name, kv[1]);
                } else if (kv.length == 2 && kv[0].equals("timeout") && telnet) {
                    answerMillis = millis(name, kv[1]);
                } else {
                    throw new IOException("Unknown option '" + option + "' in port URL " + name);
                }
            }
        }
        String peer = (host.indexOf(':') >= 0 && !host.startsWith("[") ? "[" + host + "]" : host) + ":" + port;
        Socket socket = connect(host, port, connectMillis, peer);
        RemotePortBackend backend;
        try {
            backend = new RemotePortBackend(name, peer, socket, telnet, answerMillis);
        } catch (IOException e) {
            socket.close();
            throw e;
        }
        boolean ready = false;
        try {
            backend.reader.start();
            if (telnet) {
                backend.client.negotiate();
                // Modem line changes and received breaks and errors, as a local port reports them.
                backend.client.setModemStateMask(ComPort.MODEMSTATE_CD | ComPort.MODEMSTATE_RI
                        | ComPort.MODEMSTATE_DSR | ComPort.MODEMSTATE_CTS | ComPort.MODEMSTATE_DELTAS);
                backend.client.setLineStateMask(ComPort.LINESTATE_BREAK | ComPort.LINESTATE_FRAMING_ERROR
                        | ComPort.LINESTATE_PARITY_ERROR | ComPort.LINESTATE_OVERRUN);
            }
            ready = true;
            return backend;
        } catch (IOException e) {
            throw new IOException(peer + ": " + e.getMessage(), e);
        } finally {
            if (!ready) {
                backend.close();
            }
        }
    }

    private static int millis(String name, String text) throws IOException {
        try {
            int v = Integer.parseInt(text);
            if (v > 0) {
                return v;
            }
        } catch (NumberFormatException e) {
            // reported below
        }
        throw new IOException("Port URL " + name + ": a positive number of milliseconds expected, not '" + text + "'");
    }

    private static Socket connect(String host, int port, int connectMillis, String peer) throws IOException {
        String bare = host.startsWith("[") ? host.substring(1, host.length() - 1) : host;
        InetSocketAddress address = new InetSocketAddress(bare, port);
        if (address.isUnresolved()) {
            throw new UnknownHostException("Unknown host " + bare);
        }
        Socket socket = new Socket();
        try {
            socket.setTcpNoDelay(true);
            socket.setKeepAlive(true);
            socket.connect(address, connectMillis);
            return socket;
        } catch (SocketTimeoutException e) {
            socket.close();
            throw new IOException("Connecting to " + peer + " timed out after " + connectMillis + " ms", e);
        } catch (IOException e) {
            socket.close();
            throw new IOException("Cannot connect to " + peer + ": " + e.getMessage(), e);
        }
    }

    /** Body of the reader thread: socket to receive buffer until the connection ends or closes. */
    private void readLoop() {
        byte[] buffer = new byte[16384];
        TelnetDecoder decoder = client == null ? null : new TelnetDecoder(client);
        IOException error = null;
        try {
            for (;;) {
                int n = in.read(buffer);
                if (n < 0) {
                    break;
                }
                if (decoder != null) {
                    n = decoder.decode(buffer, 0, n);
                }
                if (n > 0 && !store(buffer, n)) {
                    break; // closed
                }
            }
        } catch (IOException e) {
            error = e;
        }
        if (client != null) {
            client.connectionClosed();
        }
        lock.lock();
        try {
            ended = true;
            if (!closed) {
                failure = error;
            }
            events++;
            changed.signalAll();
        } finally {
            lock.unlock();
        }
    }

    /** Puts received bytes into the ring, waiting for space; false when closed meanwhile. */
    private boolean store(byte[] data, int length) {
        int done = 0;
        lock.lock();
        try {
            while (done < length) {
                while (count == RING_SIZE && !closed) {
                    changed.awaitUninterruptibly();
                }
                if (closed) {
                    return false;
                }
                int tail = (head + count) % RING_SIZE;
                int chunk = Math.min(length - done, Math.min(RING_SIZE - count, RING_SIZE - tail));
                System.arraycopy(data, done, ring, tail, chunk);
                if (framingByte >= 0) {
                    for (int i = done; i < done + chunk; i++) {
                        if ((data[i] & 0xFF) == framingByte) {
                            framingArrivals++;
                        }
                    }
                }
                count += chunk;
                done += chunk;
                events++;
                changed.signalAll();
            }
        } finally {
            lock.unlock();
        }
        updateInboundFlow();
        return true;
    }

    /**
     * Asks the server to hold back while the receive buffer is above its high-water mark and to
     * send again once reads have brought it below the low-water mark. One lock orders the
     * decision and its request on the wire, so a resume never overtakes the suspend before it.
     */
    private void updateInboundFlow() {
        if (client == null) {
            return;
        }
        synchronized (flowLock) {
            boolean suspend;
            lock.lock();
            try {
                suspend = count >= HIGH_WATER || (inboundSuspended && count > LOW_WATER);
            } finally {
                lock.unlock();
            }
            if (suspend != inboundSuspended) {
                inboundSuspended = suspend;
                try {
                    client.suspendInbound(suspend);
                } catch (IOException e) {
                    // the connection failed: the reader sees it
                }
            }
        }
    }

    /** Sends bytes as one piece; used by the telnet client and by writes. */
    private void send(byte[] bytes) throws IOException {
        synchronized (sendLock) {
            out.write(bytes);
        }
    }

    @Override
    public int runReceiveLoop() throws IOException {
        lock.lock();
        try {
            while (!ended && !closed) {
                changed.awaitUninterruptibly();
            }
            return closed ? 0 : -1;
        } finally {
            lock.unlock();
        }
    }

    @Override
    public int read(byte[] buffer, int offset, int length, int timeoutMillis, int threshold) throws IOException {
        int total = 0;
        int waits = 0;
        lock.lock();
        try {
            for (;;) {
                if (closed) {
                    throw new IOException("Port closed while reading");
                }
                while (count > 0 && total < length) {
                    int chunk = Math.min(length - total, Math.min(count, RING_SIZE - head));
                    System.arraycopy(ring, head, buffer, offset + total, chunk);
                    head = (head + chunk) % RING_SIZE;
                    count -= chunk;
                    total += chunk;
                    changed.signalAll(); // space for the reader thread
                }
                if (framingByte >= 0 && framingArrivals > 0) {
                    framingArrivals = 0;
                    break;
                }
                if (timeoutMillis == 0 || threshold == 0
                        || (threshold > 0 && total >= Math.min(length, threshold))
                        || (timeoutMillis > 0 && waits >= 1)
                        || (timeoutMillis < 0 && threshold < 0 && total > 0)) {
                    break;
                }
                if (ended) {
                    // Nothing more will come: end of stream once every byte is taken, as the
                    // native read does. (Waiting here for the port to release the backend would
                    // deadlock: the port moves what is left out of a backend only between reads.)
                    if (total > 0) {
                        break;
                    }
                    return -1;
                }
                if (timeoutMillis > 0) {
                    changed.awaitNanos(TimeUnit.MILLISECONDS.toNanos(timeoutMillis));
                    waits++;
                } else {
                    changed.await();
                }
            }
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        } finally {
            lock.unlock();
        }
        if (total > 0) {
            updateInboundFlow();
        }
        return total;
    }

    @Override
    public int available() throws IOException {
        lock.lock();
        try {
            ensureUsable();
            return count;
        } finally {
            lock.unlock();
        }
    }

    /**
     * Sends all the bytes; the time limit is not applied here (the transport takes them as a
     * whole), so an interrupt of the writer is seen only between writes.
     */
    @Override
    public int write(byte[] data, int offset, int length, int timeoutMillis) throws IOException {
        writeAll(data, offset, length);
        return length;
    }

    private void writeAll(byte[] data, int offset, int length) throws IOException {
        lock.lock();
        try {
            while (outboundSuspended && !closed && !ended) {
                changed.awaitUninterruptibly(); // the server asked us to hold back (FLOWCONTROL-SUSPEND)
            }
            ensureConnected();
        } finally {
            lock.unlock();
        }
        try {
            synchronized (sendLock) {
                if (client == null) {
                    out.write(data, offset, length);
                } else {
                    // In pieces, so the escape buffer stays small.
                    for (int done = 0; done < length; ) {
                        int piece = Math.min(length - done, 8192);
                        if (escaped.length < 2 * piece) {
                            escaped = new byte[2 * 8192];
                        }
                        int n = Telnet.escape(data, offset + done, piece, escaped, 0);
                        out.write(escaped, 0, n);
                        done += piece;
                    }
                }
            }
        } catch (IOException e) {
            throw lost(e);
        }
    }

    private IOException lost(IOException e) {
        lock.lock();
        try {
            if (closed) {
                return new IOException("Port " + name + " is closed");
            }
        } finally {
            lock.unlock();
        }
        return new IOException("Connection to " + peer + " lost: " + e.getMessage(), e);
    }

    private void ensureUsable() throws IOException {
        if (closed) {
            throw new IOException("Port " + name + " is closed");
        }
    }

    /** Throws unless the connection is up; call with the lock held. */
    private void ensureConnected() throws IOException {
        ensureUsable();
        if (ended) {
            throw new IOException("Connection to " + peer + " closed by the server"
                    + (failure == null ? "" : ": " + failure.getMessage()));
        }
    }

    @Override
    public void drain() throws IOException {
        // Writes hand every byte to the socket; the server sends them on at the line's pace and
        // the protocol has no way to wait for that.
        lock.lock();
        try {
            ensureConnected();
        } finally {
            lock.unlock();
        }
    }

    @Override
    public void applySettings(SerialPortSettings wanted) throws IOException, UnsupportedCommOperationException {
        SerialPortSettingsCodes.of(wanted); // refuses what no device can hold, before sending anything
        lock.lock();
        try {
            ensureConnected();
            head = 0;
            count = 0;
            framingArrivals = 0;
        } finally {
            lock.unlock();
        }
        if (client == null) {
            lock.lock();
            try {
                settings = wanted; // a raw connection carries no settings
            } finally {
                lock.unlock();
            }
            return;
        }
        SerialPortSettings now = querySettings();
        int baud = client.setBaudRate(wanted.baudRate());
        now = now.withBaudRate(baud);
        remember(now);
        expect("speed", wanted.baudRate(), baud, String.valueOf(baud));
        int data = client.setDataSize(wanted.dataBits());
        if (data >= 5 && data <= 8) {
            now = now.withDataBits(data);
            remember(now);
        }
        expect("data bits", wanted.dataBits(), data, String.valueOf(data));
        int parity = client.setParity(ComPort.parityCode(wanted.parity()));
        SerialPortSettings.Parity p = ComPort.parityOf(parity);
        if (p != null) {
            now = now.withParity(p);
            remember(now);
        }
        expect("parity", ComPort.parityCode(wanted.parity()), parity, p == null ? "code " + parity : p.name());
        int stop = client.setStopSize(ComPort.stopSizeCode(wanted.stopBits()));
        SerialPortSettings.StopBits s = ComPort.stopBitsOf(stop);
        if (s != null) {
            now = now.withStopBits(s);
            remember(now);
        }
        expect("stop bits", ComPort.stopSizeCode(wanted.stopBits()), stop, s == null ? "code " + stop : s.text());
        int flow = client.setControl(ComPort.flowControlCode(wanted.flowControl()));
        SerialPortSettings.FlowControl f = ComPort.flowControlOf(flow);
        if (f != null) {
            now = now.withFlowControl(f);
            remember(now);
        }
        expect("flow control", ComPort.flowControlCode(wanted.flowControl()), flow, f == null ? "code " + flow : f.text());
        try {
            client.purge(ComPort.PURGE_BOTH);
        } catch (UnsupportedCommOperationException e) {
            // The settings hold; a server that does not answer the purge keeps its buffers.
        }
    }

    private void remember(SerialPortSettings now) {
        lock.lock();
        try {
            settings = now;
        } finally {
            lock.unlock();
        }
    }

    private void expect(String what, int wanted, int answer, String answerText) throws UnsupportedCommOperationException {
        if (wanted != answer) {
            throw new UnsupportedCommOperationException(peer + " refused " + what + " " + wanted
                    + ": the server set " + answerText);
        }
    }

    @Override
    public SerialPortSettings querySettings() throws IOException {
        lock.lock();
        try {
            ensureUsable();
            return settings;
        } finally {
            lock.unlock();
        }
    }

    @Override
    public boolean isPseudoTerminal() {
        return false;
    }

    @Override
    public void sendBreak() throws IOException, UnsupportedCommOperationException {
        if (client == null) {
            return; // a raw connection carries no line conditions
        }
        control("break on", ComPort.CONTROL_BREAK_ON);
        try {
            Thread.sleep(BREAK_MILLIS);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        } finally {
            control("break off", ComPort.CONTROL_BREAK_OFF);
        }
    }

    private void control(String what, int code) throws IOException, UnsupportedCommOperationException {
        int answer = client.setControl(code);
        if (answer != code) {
            throw new UnsupportedCommOperationException(peer + " refused " + what + " (answer " + answer + ")");
        }
    }

    @Override
    public void setDTR(boolean on) throws IOException {
        setLine("DTR", on, on ? ComPort.CONTROL_DTR_ON : ComPort.CONTROL_DTR_OFF);
        lock.lock();
        try {
            dtr = on;
        } finally {
            lock.unlock();
        }
    }

    @Override
    public void setRTS(boolean on) throws IOException {
        setLine("RTS", on, on ? ComPort.CONTROL_RTS_ON : ComPort.CONTROL_RTS_OFF);
        lock.lock();
        try {
            rts = on;
        } finally {
            lock.unlock();
        }
    }

    /** A modem line request; like a local device without the line, failure is an IOException. */
    private void setLine(String line, boolean on, int code) throws IOException {
        if (client == null) {
            return;
        }
        try {
            control(line + (on ? " on" : " off"), code);
        } catch (UnsupportedCommOperationException e) {
            throw new IOException(name + ": cannot set " + line + ": " + e.getMessage(), e);
        }
    }

    @Override
    public int modemStatusFlags() throws IOException {
        lock.lock();
        try {
            ensureUsable();
            int flags = 0;
            if (client != null) {
                flags |= dtr ? SerialConstants.STATUS_DTR : 0;
                flags |= rts ? SerialConstants.STATUS_RTS : 0;
            }
            flags |= (modemState & ComPort.MODEMSTATE_CTS) != 0 ? SerialConstants.STATUS_CTS : 0;
            flags |= (modemState & ComPort.MODEMSTATE_DSR) != 0 ? SerialConstants.STATUS_DSR : 0;
            flags |= (modemState & ComPort.MODEMSTATE_RI) != 0 ? SerialConstants.STATUS_RI : 0;
            flags |= (modemState & ComPort.MODEMSTATE_CD) != 0 ? SerialConstants.STATUS_CD : 0;
            return flags;
        } finally {
            lock.unlock();
        }
    }

    @Override
    public void setFramingByte(int value) throws IOException {
        lock.lock();
        try {
            ensureUsable();
            framingByte = value;
            framingArrivals = 0;
        } finally {
            lock.unlock();
        }
    }

    @Override
    public void clearFramingByte() throws IOException {
        lock.lock();
        try {
            ensureUsable();
            framingByte = -1;
            framingArrivals = 0;
        } finally {
            lock.unlock();
        }
    }

    @Override
    public int takeBreakCount() throws IOException {
        lock.lock();
        try {
            ensureUsable();
            int n = breaks;
            breaks = 0;
            return n;
        } finally {
            lock.unlock();
        }
    }

    @Override
    public int takeParityErrorCount() throws IOException {
        lock.lock();
        try {
            ensureUsable();
            int n = parityErrors;
            parityErrors = 0;
            return n;
        } finally {
            lock.unlock();
        }
    }

    @Override
    public void waitForEvent() throws IOException {
        lock.lock();
        try {
            ensureUsable();
            long seen = events;
            long deadline = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(EVENT_WAIT_MILLIS);
            while (events == seen && !closed) {
                long left = deadline - System.nanoTime();
                if (left <= 0) {
                    break;
                }
                changed.awaitNanos(left);
            }
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        } finally {
            lock.unlock();
        }
    }

    @Override
    public void close() {
        lock.lock();
        try {
            closed = true;
            changed.signalAll();
        } finally {
            lock.unlock();
        }
        if (client != null) {
            client.connectionClosed();
        }
        try {
            socket.close(); // ends the reader's blocked socket read
        } catch (IOException e) {
            // nothing more to release
        }
        if (reader.isAlive() && reader != Thread.currentThread()) {
            try {
                reader.join(JOIN_MILLIS);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        }
    }

    /** The server's notifications, on the reader thread. */
    private final class Notifications implements Rfc2217Client.Notifications {
        @Override
        public void lineState(int bits) {
            lock.lock();
            try {
                if ((bits & ComPort.LINESTATE_BREAK) != 0) {
                    breaks++;
                }
                if ((bits & (ComPort.LINESTATE_PARITY_ERROR | ComPort.LINESTATE_FRAMING_ERROR)) != 0) {
                    parityErrors++;
                }
                events++;
                changed.signalAll();
            } finally {
                lock.unlock();
            }
        }

        @Override
        public void modemState(int bits) {
            lock.lock();
            try {
                modemState = bits & ~ComPort.MODEMSTATE_DELTAS;
                events++;
                changed.signalAll();
            } finally {
                lock.unlock();
            }
        }

        @Override
        public void flowControl(boolean suspended) {
            lock.lock();
            try {
                outboundSuspended = suspended;
                changed.signalAll();
            } finally {
                lock.unlock();
            }
        }
    }
}
