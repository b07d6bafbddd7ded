// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.remote;

import com.corvid.comm.SerialPortSettings;
import com.corvid.comm.backend.PortBackend;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.channels.CancelledKeyException;
import java.nio.channels.ClosedSelectorException;
import java.nio.channels.SelectionKey;
import java.nio.channels.Selector;
import java.nio.channels.SocketChannel;
import java.util.Objects;
import java.util.concurrent.TimeUnit;

/**
 * A serial port on another machine, reached over TCP: {@code rfc2217://HOST:PORT} speaks the
 * telnet serial port control protocol to a server that owns the device, {@code socket://HOST:PORT}
 * carries the bytes alone. A transport: the port's rules live in the port.
 *
 * <p>The connection is a non-blocking channel. A reader thread of the backend's own waits in a
 * selector and moves bytes from the socket into the receive buffer, decoding telnet on the way
 * (so the server's answers are seen also before the port's receive thread runs), and sends what
 * the port's writers left when they returned ({@link Outbound}). With the buffer full it stops
 * reading until a receive makes room; for rfc2217 it asks the server to hold back above three
 * quarters of the buffer and to send again below a quarter. When the connection drops, the
 * reader puts every byte received before into the buffer and ends; receives take them, then end
 * with {@link #ENDED}; sends fail.
 */
public final class RemotePortBackend implements PortBackend {
    private static final int HIGH_WATER = Inbound.RING_SIZE * 3 / 4;
    private static final int LOW_WATER = Inbound.RING_SIZE / 4;
    private static final int JOIN_MILLIS = 5000;

    private final String peer;
    private final SocketChannel channel;
    private final Selector readSelector;
    private final SelectionKey readKey;
    private final Inbound inbound;
    private final Outbound outbound;
    private final Rfc2217Client client; // null for socket://
    private final TelnetDecoder decoder; // null for socket://; used by the reader only
    private final RemoteLine line;
    private final Thread reader;
    /** Orders each decision about inbound flow with its request on the wire. */
    private final Object flowLock = new Object();
    private boolean inboundSuspended; // guarded by flowLock
    private int dropBefore; // reader only: data bytes of the current decode that a purge answer discarded

    private RemotePortBackend(RemoteAddress address, SocketChannel channel) throws IOException {
        this.peer = address.peer();
        this.channel = channel;
        this.readSelector = Selector.open();
        Outbound out = null;
        try {
            this.readKey = channel.register(readSelector, SelectionKey.OP_READ);
            out = new Outbound(channel, address.telnet(), readSelector::wakeup);
        } catch (IOException | RuntimeException e) {
            readSelector.close();
            throw e;
        }
        this.outbound = out;
        this.inbound = new Inbound(address.name(), peer, readSelector::wakeup);
        this.client = address.telnet()
                ? new Rfc2217Client(outbound::sendControl, new Notifications(), address.answerMillis()) : null;
        this.decoder = client == null ? null : new TelnetDecoder(client);
        this.line = new RemoteLine(peer, client, new LineInput());
        this.reader = new Thread(this::readLoop, "halcyon-remote " + peer);
        this.reader.setDaemon(true);
    }

    /**
     * True when {@code name} has the form of a URL (a scheme, then "://").
     *
     * @param name a port name
     * @return whether to open it with {@link #open}
     */
    public static boolean isUrl(String name) {
        return RemoteAddress.isUrl(name);
    }

    /**
     * Connects to the port named by an rfc2217:// or socket:// URL and, for rfc2217, negotiates
     * the serial port control option.
     *
     * @param name the URL
     * @return the open backend
     * @throws IOException a malformed URL, an unknown host, a refused or timed-out connection,
     *     or a server that refuses the serial port control option
     */
    public static RemotePortBackend open(String name) throws IOException {
        RemoteAddress address = RemoteAddress.parse(name);
        SocketChannel channel = address.connect();
        RemotePortBackend backend;
        try {
            backend = new RemotePortBackend(address, channel);
        } catch (IOException | RuntimeException e) {
            channel.close();
            throw e;
        }
        boolean ready = false;
        try {
            backend.reader.start();
            if (backend.client != null) {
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
            throw new IOException(backend.peer + ": " + e.getMessage(), e);
        } finally {
            if (!ready) {
                backend.close();
            }
        }
    }

    /**
     * Body of the reader thread: socket to receive buffer until the connection ends or closes.
     * It waits only in its selector: for bytes while the ring has room, for the socket to take
     * what the writers left, and for a receive that makes room.
     */
    private void readLoop() {
        ByteBuffer in = ByteBuffer.allocate(16384);
        byte[] buffer = in.array();
        int start = 0; // decoded bytes waiting for room in the ring: buffer[start, end)
        int end = 0;
        boolean eof = false;
        boolean full = false; // the last read filled the buffer: more is likely waiting
        IOException error = null;
        try {
            for (;;) {
                if (start < end) {
                    start += inbound.store(buffer, start, end - start, client != null && client.awaitingAnswer());
                    updateInboundFlow();
                }
                if (inbound.stopReading() || (start == end && eof)) {
                    break;
                }
                boolean wantRead = start == end;
                boolean wantWrite = outbound.pending();
                if (!(wantRead && full && !wantWrite)) { // a stream in full flow reads on without a select between
                    readKey.interestOps((wantRead ? SelectionKey.OP_READ : 0) | (wantWrite ? SelectionKey.OP_WRITE : 0));
                    readSelector.select();
                    readSelector.selectedKeys().clear();
                }
                if (wantWrite) {
                    outbound.flush();
                }
                if (wantRead) {
                    in.clear();
                    int n = channel.read(in);
                    full = n == in.capacity();
                    if (n < 0) {
                        eof = true;
                    } else if (n > 0) {
                        dropBefore = 0;
                        end = decoder == null ? n : decoder.decode(buffer, 0, n);
                        start = Math.min(dropBefore, end);
                    }
                }
            }
        } catch (IOException e) {
            error = e;
        } catch (ClosedSelectorException | CancelledKeyException e) {
            // closed under the reader
        }
        if (client != null) {
            client.connectionClosed();
        }
        outbound.stop(inbound.end(error));
    }

    /**
     * Asks the server to hold back while the receive buffer is above its high-water mark and to
     * send again once reads (or a discard) have brought it below the low-water mark. The decision
     * and its request go out under one lock, so a resume never overtakes the suspend before it;
     * the request never waits (it is queued when the socket is full).
     */
    private void updateInboundFlow() {
        if (client == null) {
            return;
        }
        synchronized (flowLock) {
            int count = inbound.count();
            boolean suspend = count >= HIGH_WATER || (inboundSuspended && count > LOW_WATER);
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

    @Override
    public int runReceiveLoop() throws IOException {
        return inbound.awaitEnd();
    }

    @Override
    public long receive(byte[] buffer, int offset, int length, int minimum, int stopByte, int timeoutMillis)
            throws IOException {
        Waiter waiter = Waiter.current();
        waiter.reset();
        long r;
        try {
            r = inbound.receive(buffer, offset, length, minimum, stopByte, timeoutMillis, waiter);
        } finally {
            waiter.reset();
        }
        if (PortBackend.count(r) > 0) {
            updateInboundFlow();
        }
        return r;
    }

    @Override
    public void setFramingByte(int value) throws IOException {
        inbound.setFramingByte(value);
    }

    @Override
    public int available() throws IOException {
        return inbound.available();
    }

    /** 1 once the connection has ended (every byte received before is in the buffer), else 0. */
    @Override
    public int deviceEnd() {
        return inbound.deviceEnd();
    }

    /** Closes the connection; the bytes received before stay readable until {@link #close}. */
    @Override
    public void releaseDevice() {
        if (inbound.release()) {
            shutDown("Connection to " + peer + " closed");
        }
    }

    @Override
    public Object waitToken() {
        return Waiter.current();
    }

    @Override
    public void wake(Object token) {
        outbound.wake((Waiter) token);
        inbound.wakeAll();
    }

    @Override
    public int send(byte[] data, int offset, int length, int timeoutMillis) throws IOException {
        Objects.checkFromIndexSize(offset, length, data.length);
        Waiter waiter = Waiter.current();
        waiter.reset();
        try {
            inbound.ensureConnected();
            return outbound.send(data, offset, length, deadlineAfter(timeoutMillis), waiter);
        } finally {
            waiter.reset();
        }
    }

    /**
     * Waits until every byte sent has been handed to the socket. The protocol has no way to wait
     * for the server's device to transmit them: the server sends them on at the line's pace.
     */
    @Override
    public boolean drain(int timeoutMillis) throws IOException {
        Waiter waiter = Waiter.current();
        waiter.reset();
        try {
            inbound.ensureConnected();
            return outbound.drain(deadlineAfter(timeoutMillis), waiter);
        } finally {
            waiter.reset();
        }
    }

    private static long deadlineAfter(int timeoutMillis) {
        return timeoutMillis < 0 ? Long.MAX_VALUE : System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(timeoutMillis);
    }

    @Override
    public void applySettings(SerialPortSettings settings) throws IOException {
        inbound.ensureConnected();
        line.applySettings(settings);
    }

    @Override
    public SerialPortSettings querySettings() throws IOException {
        inbound.ensureConnected();
        return line.querySettings();
    }

    /** False, until the server shows that its device takes a frame without holding it (a pseudo-terminal). */
    @Override
    public boolean isPseudoTerminal() {
        return line.isPseudoTerminal();
    }

    /** A connection ends; it is never removed like a USB device, so no moment is waited to learn it. */
    @Override
    public boolean mayBeRemoved() {
        return false;
    }

    @Override
    public void setDTR(boolean on) throws IOException {
        inbound.ensureConnected();
        line.setDTR(on);
    }

    @Override
    public void setRTS(boolean on) throws IOException {
        inbound.ensureConnected();
        line.setRTS(on);
    }

    @Override
    public int modemStatusFlags() throws IOException {
        return line.outputLines() | inbound.inputLines();
    }

    @Override
    public void sendBreak() throws IOException {
        inbound.ensureConnected();
        line.sendBreak();
    }

    @Override
    public void sendBreak(int millis) throws IOException {
        inbound.ensureConnected();
        line.sendBreak(millis);
    }

    @Override
    public void setBreak(boolean on) throws IOException {
        inbound.ensureConnected();
        line.setBreak(on);
    }

    @Override
    public void purge(boolean input, boolean output) throws IOException {
        inbound.ensureConnected();
        line.purge(input, output);
    }

    @Override
    public int takeBreakCount() throws IOException {
        return inbound.takeBreakCount();
    }

    @Override
    public int takeParityErrorCount() throws IOException {
        return inbound.takeParityErrorCount();
    }

    @Override
    public long awaitEvent(long seen, int timeoutMillis) throws IOException {
        return inbound.awaitEvent(seen, timeoutMillis);
    }

    @Override
    public void close() {
        if (inbound.close()) {
            shutDown(null);
        }
    }

    /** Ends the reader and every wait, and closes the channel and the selectors. */
    private void shutDown(String why) {
        String reason = why != null ? why : "the port is closed";
        if (client != null) {
            client.connectionClosed();
        }
        outbound.stop(reason);
        readSelector.wakeup();
        if (reader.isAlive() && reader != Thread.currentThread()) {
            try {
                reader.join(JOIN_MILLIS);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        }
        try {
            channel.close();
        } catch (IOException e) {
            // nothing more to release
        }
        outbound.close(reason);
        try {
            readSelector.close();
        } catch (IOException e) {
            // nothing more to release
        }
    }

    /** The server's notifications, on the reader thread. */
    private final class Notifications implements Rfc2217Client.Notifications {
        @Override
        public void lineState(int bits) {
            inbound.lineState(bits);
        }

        @Override
        public void modemState(int bits) {
            inbound.modemState(bits);
        }

        @Override
        public void flowControl(boolean suspended) {
            outbound.setSuspended(suspended);
        }

        /** A reader waiting for room reads on into the spill until the answer has come. */
        @Override
        public void answerAwaited() {
            readSelector.wakeup();
        }

        /** The bytes decoded before the answer are from before the purge: they and the buffer go. */
        @Override
        public void purged(int which) {
            if ((which & ComPort.PURGE_RECEIVE) != 0) {
                dropBefore = decoder.produced();
                inbound.discard(false);
                updateInboundFlow();
            }
        }
    }

    /** The receive buffer as a settings change needs it. */
    private final class LineInput implements RemoteLine.Input {
        @Override
        public void beginDiscard() {
            inbound.discard(true);
            updateInboundFlow();
        }

        @Override
        public void endDiscard(boolean purged) {
            if (purged) {
                inbound.stopDropping();
            } else {
                inbound.discard(false);
                updateInboundFlow();
            }
        }

        @Override
        public boolean stalled() {
            return inbound.stalled();
        }

        @Override
        public void pause(int millis) {
            inbound.pause(millis);
        }
    }
}
