// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.remote;

import com.corvid.comm.SerialConstants;
import com.corvid.comm.SerialPortSettings;
import com.corvid.comm.backend.PortBackend;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.channels.ClosedSelectorException;
import java.nio.channels.SelectionKey;
import java.nio.channels.Selector;
import java.nio.channels.SocketChannel;
import java.util.Objects;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.locks.Condition;
import java.util.concurrent.locks.ReentrantLock;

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
    private static final int RING_SIZE = 1 << 16;
    private static final int HIGH_WATER = RING_SIZE * 3 / 4;
    private static final int LOW_WATER = RING_SIZE / 4;
    private static final int JOIN_MILLIS = 5000;

    private final String name;
    private final String peer;
    private final SocketChannel channel;
    private final Selector readSelector;
    private final SelectionKey readKey;
    private final Outbound outbound;
    private final Rfc2217Client client; // null for socket://
    private final TelnetDecoder decoder; // null for socket://; used by the reader only
    private final RemoteLine line;
    private final Thread reader;
    /** Orders each decision about inbound flow with its request on the wire. */
    private final Object flowLock = new Object();
    private boolean inboundSuspended; // guarded by flowLock
    private int dropBefore; // reader only: data bytes of the current decode that a purge answer discarded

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
    private boolean readerStalled;
    private boolean discarding;
    private boolean ended;
    private boolean closed;
    private boolean released;
    private long events;
    private IOException failure;

    private RemotePortBackend(RemoteAddress address, SocketChannel channel) throws IOException {
        this.name = address.name();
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

    /** Body of the reader thread: socket to receive buffer until the connection ends or closes. */
    private void readLoop() {
        ByteBuffer in = ByteBuffer.allocate(16384);
        byte[] buffer = in.array();
        int start = 0; // decoded bytes waiting for room in the ring: buffer[start, end)
        int end = 0;
        boolean eof = false;
        IOException error = null;
        try {
            for (;;) {
                if (start < end) {
                    start += store(buffer, start, end - start);
                }
                if (isClosed()) {
                    break;
                }
                if (start == end && eof) {
                    break;
                }
                boolean wantRead = start == end;
                boolean wantWrite = outbound.pending();
                readKey.interestOps((wantRead ? SelectionKey.OP_READ : 0) | (wantWrite ? SelectionKey.OP_WRITE : 0));
                readSelector.select();
                readSelector.selectedKeys().clear();
                if (wantWrite) {
                    outbound.flush();
                }
                if (wantRead) {
                    in.clear();
                    int n = channel.read(in);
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
        } catch (ClosedSelectorException | java.nio.channels.CancelledKeyException e) {
            // closed under the reader
        }
        if (client != null) {
            client.connectionClosed();
        }
        String why;
        lock.lock();
        try {
            ended = true;
            if (!closed) {
                failure = error;
            }
            events++;
            changed.signalAll();
            why = closed ? "Port " + name + " is closed" : "Connection to " + peer + " closed by the server"
                    + (error == null ? "" : ": " + error.getMessage());
        } finally {
            lock.unlock();
        }
        outbound.stop(why);
    }

    private boolean isClosed() {
        lock.lock();
        try {
            return closed || released;
        } finally {
            lock.unlock();
        }
    }

    /**
     * Puts received bytes into the ring as far as there is room, and returns how many; with the
     * ring full it notes that the reader waits for room, so the next receive that makes some
     * wakes it.
     */
    private int store(byte[] data, int offset, int length) {
        int done = 0;
        lock.lock();
        try {
            if (discarding) {
                return length; // from before a settings change: dropped
            }
            while (done < length && count < RING_SIZE && !closed) {
                int tail = (head + count) % RING_SIZE;
                int chunk = Math.min(length - done, Math.min(RING_SIZE - count, RING_SIZE - tail));
                System.arraycopy(data, offset + done, ring, tail, chunk);
                if (framingByte >= 0) {
                    for (int i = offset + done; i < offset + done + chunk; i++) {
                        if ((data[i] & 0xFF) == framingByte) {
                            framingArrivals++;
                        }
                    }
                }
                count += chunk;
                done += chunk;
            }
            readerStalled = done < length && !closed;
            if (done > 0) {
                events++;
                changed.signalAll();
            }
        } finally {
            lock.unlock();
        }
        updateInboundFlow();
        return done;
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

    /** Empties the receive buffer (the input discarded) and lets the server send again. */
    private void discardInput(boolean andStopDropping) {
        lock.lock();
        try {
            if (andStopDropping) {
                discarding = false;
            }
            head = 0;
            count = 0;
            framingArrivals = 0;
            wakeStalledReader();
        } finally {
            lock.unlock();
        }
        updateInboundFlow();
    }

    /** Call with the lock: the ring has room again. */
    private void wakeStalledReader() {
        if (readerStalled) {
            readerStalled = false;
            readSelector.wakeup();
        }
    }

    @Override
    public int runReceiveLoop() throws IOException {
        lock.lock();
        try {
            if (closed) {
                throw new IOException("Port " + name + " is closed");
            }
            while (!ended && !closed) {
                changed.awaitUninterruptibly();
            }
            return closed ? 0 : -1;
        } finally {
            lock.unlock();
        }
    }

    @Override
    public long receive(byte[] buffer, int offset, int length, int minimum, int stopByte, int timeoutMillis)
            throws IOException {
        Objects.checkFromIndexSize(offset, length, buffer.length);
        Waiter waiter = Waiter.current();
        waiter.reset();
        long deadline = timeoutMillis > 0 ? System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(timeoutMillis) : 0;
        int wanted = Math.min(minimum, length);
        int taken = 0;
        int why;
        lock.lock();
        try {
            for (;;) {
                if (closed) {
                    throw new IOException("Port " + name + " is closed");
                }
                boolean stopped = false;
                while (count > 0 && taken < length && !stopped) {
                    int chunk = Math.min(length - taken, Math.min(count, RING_SIZE - head));
                    if (stopByte >= 0) {
                        for (int i = head; i < head + chunk; i++) {
                            if ((ring[i] & 0xFF) == stopByte) {
                                chunk = i - head + 1;
                                stopped = true;
                                break;
                            }
                        }
                    }
                    System.arraycopy(ring, head, buffer, offset + taken, chunk);
                    head = (head + chunk) % RING_SIZE;
                    count -= chunk;
                    taken += chunk;
                    wakeStalledReader();
                }
                boolean framed = framingByte >= 0 && framingArrivals > 0;
                if (framed) {
                    framingArrivals = 0;
                }
                if (stopped) {
                    why = STOP_BYTE;
                } else if (ended && count == 0) {
                    why = ENDED;
                } else if (framed) {
                    why = FRAMED;
                } else if (taken >= wanted) {
                    why = ENOUGH;
                } else if (waiter.woken) {
                    why = WOKEN;
                } else if (timeoutMillis == 0) {
                    why = TIMED_OUT;
                } else if (timeoutMillis < 0) {
                    changed.await();
                    continue;
                } else {
                    long left = deadline - System.nanoTime();
                    if (left <= 0) {
                        why = TIMED_OUT;
                    } else {
                        changed.awaitNanos(left);
                        continue;
                    }
                }
                break;
            }
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            why = WOKEN;
        } finally {
            waiter.reset();
            lock.unlock();
        }
        if (taken > 0) {
            updateInboundFlow();
        }
        return PortBackend.result(taken, why);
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
    public int available() throws IOException {
        lock.lock();
        try {
            ensureUsable();
            return count;
        } finally {
            lock.unlock();
        }
    }

    /** 1 once the connection has ended (every byte received before is in the buffer), else 0. */
    @Override
    public int deviceEnd() {
        lock.lock();
        try {
            return ended && !closed ? 1 : 0;
        } finally {
            lock.unlock();
        }
    }

    /** Closes the connection; the bytes received before stay readable until {@link #close}. */
    @Override
    public void releaseDevice() {
        lock.lock();
        try {
            if (released || closed) {
                return;
            }
            released = true;
            changed.signalAll();
        } finally {
            lock.unlock();
        }
        shutDown("Connection to " + peer + " closed");
    }

    @Override
    public Object waitToken() {
        return Waiter.current();
    }

    @Override
    public void wake(Object token) {
        Waiter waiter = (Waiter) token;
        outbound.wake(waiter);
        lock.lock();
        try {
            changed.signalAll();
        } finally {
            lock.unlock();
        }
    }

    @Override
    public int send(byte[] data, int offset, int length, int timeoutMillis) throws IOException {
        Objects.checkFromIndexSize(offset, length, data.length);
        Waiter waiter = Waiter.current();
        waiter.reset();
        try {
            ensureConnected();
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
            ensureConnected();
            return outbound.drain(deadlineAfter(timeoutMillis), waiter);
        } finally {
            waiter.reset();
        }
    }

    private static long deadlineAfter(int timeoutMillis) {
        return timeoutMillis < 0 ? Long.MAX_VALUE : System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(timeoutMillis);
    }

    private void ensureUsable() throws IOException {
        if (closed) {
            throw new IOException("Port " + name + " is closed");
        }
    }

    private void ensureConnected() throws IOException {
        lock.lock();
        try {
            ensureUsable();
            if (ended || released) {
                throw new IOException("Connection to " + peer + " closed by the server"
                        + (failure == null ? "" : ": " + failure.getMessage()));
            }
        } finally {
            lock.unlock();
        }
    }

    @Override
    public void applySettings(SerialPortSettings settings) throws IOException {
        ensureConnected();
        line.applySettings(settings);
    }

    @Override
    public SerialPortSettings querySettings() throws IOException {
        ensureConnected();
        return line.querySettings();
    }

    /** False, until the server shows that its device takes a frame without holding it (a pseudo-terminal). */
    @Override
    public boolean isPseudoTerminal() {
        return line.isPseudoTerminal();
    }

    @Override
    public void setDTR(boolean on) throws IOException {
        ensureConnected();
        line.setDTR(on);
    }

    @Override
    public void setRTS(boolean on) throws IOException {
        ensureConnected();
        line.setRTS(on);
    }

    @Override
    public int modemStatusFlags() throws IOException {
        int flags = line.outputLines();
        lock.lock();
        try {
            ensureUsable();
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
    public void sendBreak() throws IOException {
        ensureConnected();
        line.sendBreak();
    }

    @Override
    public void sendBreak(int millis) throws IOException {
        ensureConnected();
        line.sendBreak(millis);
    }

    @Override
    public void setBreak(boolean on) throws IOException {
        ensureConnected();
        line.setBreak(on);
    }

    @Override
    public void purge(boolean input, boolean output) throws IOException {
        ensureConnected();
        line.purge(input, output);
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
    public long awaitEvent(long seen, int timeoutMillis) throws IOException {
        long deadline = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(Math.max(0, timeoutMillis));
        lock.lock();
        try {
            for (;;) {
                ensureUsable();
                if (events != seen || timeoutMillis == 0) {
                    return events;
                }
                if (timeoutMillis < 0) {
                    changed.await();
                } else {
                    long left = deadline - System.nanoTime();
                    if (left <= 0) {
                        return events;
                    }
                    changed.awaitNanos(left);
                }
            }
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            return events;
        } finally {
            lock.unlock();
        }
    }

    @Override
    public void close() {
        lock.lock();
        try {
            if (closed) {
                return;
            }
            closed = true;
            events++;
            changed.signalAll();
        } finally {
            lock.unlock();
        }
        shutDown("Port " + name + " is closed");
    }

    /** Ends the reader and every wait, and closes the channel and the selectors. */
    private void shutDown(String why) {
        if (client != null) {
            client.connectionClosed();
        }
        outbound.stop(why);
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
        outbound.close(why);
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
            outbound.setSuspended(suspended);
        }

        /** The bytes decoded before the answer are from before the purge: they and the buffer go. */
        @Override
        public void purged(int which) {
            if ((which & ComPort.PURGE_RECEIVE) != 0) {
                dropBefore = decoder.produced();
                discardInput(true);
            }
        }
    }

    /** The receive buffer as a settings change needs it. */
    private final class LineInput implements RemoteLine.Input {
        @Override
        public void beginDiscard() {
            lock.lock();
            try {
                discarding = true;
            } finally {
                lock.unlock();
            }
            discardInput(false);
        }

        @Override
        public void endDiscard(boolean purged) {
            if (purged) {
                lock.lock();
                try {
                    discarding = false;
                } finally {
                    lock.unlock();
                }
            } else {
                discardInput(true);
            }
        }

        @Override
        public boolean stalled() {
            lock.lock();
            try {
                return readerStalled || count == RING_SIZE;
            } finally {
                lock.unlock();
            }
        }
    }
}
