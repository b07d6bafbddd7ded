// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.remote;

import com.corvid.comm.UnsupportedPortOperationException;
import java.io.IOException;
import java.io.InterruptedIOException;
import java.nio.charset.StandardCharsets;
import java.util.Objects;
import java.util.concurrent.TimeUnit;

/**
 * The client side of the telnet serial port control protocol (COM-PORT-OPTION): negotiates
 * BINARY both ways, SUPPRESS-GO-AHEAD and COM-PORT-OPTION, sends line settings and control
 * requests and waits for the server's answers, and turns the server's notifications into calls
 * on {@link Notifications}.
 *
 * <p>The connection's reader feeds received bytes through a {@link TelnetDecoder} whose handler is
 * this object; requests are made from any other thread. A request waits at most the answer
 * timeout given to the constructor: a server that does not answer (some servers stay silent on
 * modem-line requests they cannot carry out) makes the request throw
 * {@link UnsupportedPortOperationException}, never hang.
 */
public final class Rfc2217Client implements TelnetDecoder.Handler {
    private static final byte[] SIGNATURE = "halcyon".getBytes(StandardCharsets.US_ASCII);
    private static final int COMMANDS = ComPort.PURGE_DATA + 1;
    private static final int SLOTS = COMMANDS + 4;

    /** What the server reports without being asked. Called on the connection's reader thread. */
    public interface Notifications {
        /**
         * The server reported its line state.
         *
         * @param bits an OR of the {@link ComPort} LINESTATE_* bits
         */
        void lineState(int bits);

        /**
         * The server reported its modem state.
         *
         * @param bits an OR of the {@link ComPort} MODEMSTATE_* bits
         */
        void modemState(int bits);

        /**
         * The server asks us to stop sending data, or lets us send again.
         *
         * @param suspended true to stop, false to resume
         */
        void flowControl(boolean suspended);

        /**
         * The server answered a PURGE-DATA request: it has discarded its buffers. Called before
         * the request returns, from within the decoding of the answer, so that the data bytes
         * decoded before the answer ({@link TelnetDecoder#produced}) can be told from those after.
         *
         * @param which the {@link ComPort} PURGE_* value of the answer
         */
        default void purged(int which) {}

        /**
         * A request has gone out and its answer is awaited: the answer must be read also if the
         * data in front of it does not fit the receive buffer ({@link #awaitingAnswer}).
         */
        default void answerAwaited() {}
    }

    private final ByteSender sender;
    private final Notifications notifications;
    private final long timeoutMillis;
    private final TelnetOptions options;
    private final Object requestLock = new Object();
    // Guarded by this, one slot per kind of answer (see slot()):
    private final long[] answers = new long[SLOTS];
    private final int[] answerValues = new int[SLOTS];
    private final int[] stale = new int[SLOTS]; // answers still to come for requests that gave up
    private boolean closed; // guarded by this
    private volatile boolean awaiting;
    private String serverSignature = "";

    /**
     * Makes a client that has sent nothing yet.
     *
     * @param sender the connection to the server
     * @param notifications receives the server's notifications
     * @param timeoutMillis how long negotiation and each request wait for the server's answer
     */
    public Rfc2217Client(ByteSender sender, Notifications notifications, int timeoutMillis) {
        this.sender = Objects.requireNonNull(sender, "sender");
        this.notifications = Objects.requireNonNull(notifications, "notifications");
        if (timeoutMillis <= 0) {
            throw new IllegalArgumentException("answer timeout must be positive: " + timeoutMillis);
        }
        this.timeoutMillis = timeoutMillis;
        int[] local = {Telnet.BINARY, Telnet.SUPPRESS_GO_AHEAD, Telnet.COM_PORT_OPTION};
        int[] remote = {Telnet.BINARY, Telnet.SUPPRESS_GO_AHEAD};
        this.options = new TelnetOptions(sender, local, remote);
    }

    /**
     * Sends the option offers and waits until the server has agreed to COM-PORT-OPTION and
     * answered the BINARY requests.
     *
     * @throws IOException the server refused COM-PORT-OPTION, did not answer in time, or the
     *     connection ended
     */
    public void negotiate() throws IOException {
        try {
            options.offer(Telnet.BINARY);
            options.ask(Telnet.BINARY);
            options.offer(Telnet.SUPPRESS_GO_AHEAD);
            options.ask(Telnet.SUPPRESS_GO_AHEAD);
            options.offer(Telnet.COM_PORT_OPTION);
        } catch (IOException e) {
            throw new IOException("the server closed the connection during telnet negotiation (" + e.getMessage() + ")", e);
        }
        long deadline = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(timeoutMillis);
        synchronized (this) {
            for (;;) {
                if (closed) {
                    throw new IOException("the server closed the connection during telnet negotiation");
                }
                if (options.localRefused(Telnet.COM_PORT_OPTION)) {
                    throw new IOException("the server refuses the serial port control option (COM-PORT-OPTION)");
                }
                if (options.localEnabled(Telnet.COM_PORT_OPTION) && !options.pending(Telnet.BINARY)) {
                    return;
                }
                if (!waitUntil(deadline)) {
                    throw new IOException("the server did not agree to the serial port control option"
                            + " (COM-PORT-OPTION) within " + timeoutMillis + " ms");
                }
            }
        }
    }

    /**
     * The signature the server sent, if any.
     *
     * @return the server's signature text, empty if it sent none
     */
    public synchronized String serverSignature() {
        return serverSignature;
    }

    /**
     * Sets the line speed.
     *
     * @param baud bits per second, positive
     * @return the speed the server reports after the change
     * @throws UnsupportedPortOperationException the server did not answer in time
     * @throws IOException the connection failed
     */
    public int setBaudRate(int baud) throws IOException {
        byte[] value = {(byte) (baud >>> 24), (byte) (baud >>> 16), (byte) (baud >>> 8), (byte) baud};
        return request(ComPort.SET_BAUDRATE, value, "speed " + baud);
    }

    /**
     * Sets the data size.
     *
     * @param bits 5 to 8
     * @return the size the server reports after the change
     * @throws UnsupportedPortOperationException the server did not answer in time
     * @throws IOException the connection failed
     */
    public int setDataSize(int bits) throws IOException {
        return request(ComPort.SET_DATASIZE, new byte[] {(byte) bits}, bits + " data bits");
    }

    /**
     * Sets the parity.
     *
     * @param parity one of the {@link ComPort} PARITY_* values
     * @return the parity value the server reports after the change
     * @throws UnsupportedPortOperationException the server did not answer in time
     * @throws IOException the connection failed
     */
    public int setParity(int parity) throws IOException {
        return request(ComPort.SET_PARITY, new byte[] {(byte) parity}, "parity " + parity);
    }

    /**
     * Sets the stop bits.
     *
     * @param stopSize one of the {@link ComPort} STOPSIZE_* values
     * @return the stop size value the server reports after the change
     * @throws UnsupportedPortOperationException the server did not answer in time
     * @throws IOException the connection failed
     */
    public int setStopSize(int stopSize) throws IOException {
        return request(ComPort.SET_STOPSIZE, new byte[] {(byte) stopSize}, "stop size " + stopSize);
    }

    /**
     * Sends a control request: flow control, break, DTR or RTS.
     *
     * @param control one of the {@link ComPort} CONTROL_* values
     * @return the control value the server reports after the change
     * @throws UnsupportedPortOperationException the server did not answer in time
     * @throws IOException the connection failed
     */
    public int setControl(int control) throws IOException {
        return request(ComPort.SET_CONTROL, new byte[] {(byte) control}, "control " + control);
    }

    /**
     * Asks the server to discard its buffers and waits for its answer.
     *
     * @param which one of the {@link ComPort} PURGE_* values
     * @throws UnsupportedPortOperationException the server did not answer in time
     * @throws IOException the connection failed
     */
    public void purge(int which) throws IOException {
        request(ComPort.PURGE_DATA, new byte[] {(byte) which}, "purge " + which);
    }

    /**
     * Chooses which line state bits the server notifies; does not wait for the answer.
     *
     * @param mask an OR of the {@link ComPort} LINESTATE_* bits
     * @throws IOException the connection failed
     */
    public void setLineStateMask(int mask) throws IOException {
        send(ComPort.SET_LINESTATE_MASK, (byte) mask);
    }

    /**
     * Chooses which modem state bits the server notifies; does not wait for the answer.
     *
     * @param mask an OR of the {@link ComPort} MODEMSTATE_* bits
     * @throws IOException the connection failed
     */
    public void setModemStateMask(int mask) throws IOException {
        send(ComPort.SET_MODEMSTATE_MASK, (byte) mask);
    }

    /**
     * Asks the server to stop sending data (true) or to send again (false).
     *
     * @param suspend whether to stop
     * @throws IOException the connection failed
     */
    public void suspendInbound(boolean suspend) throws IOException {
        send(suspend ? ComPort.FLOWCONTROL_SUSPEND : ComPort.FLOWCONTROL_RESUME);
    }

    /** Wakes every waiting request: the connection has ended. */
    public synchronized void connectionClosed() {
        closed = true;
        notifyAll();
    }

    private void send(int command, byte... value) throws IOException {
        byte[] payload = new byte[value.length + 1];
        payload[0] = (byte) command;
        System.arraycopy(value, 0, payload, 1, value.length);
        sender.send(Telnet.subnegotiation(Telnet.COM_PORT_OPTION, payload));
    }

    /**
     * Asks the server for its line settings, all five questions at once (the value 0 asks for the
     * current one), and waits for the answers.
     *
     * @return speed, data size, PARITY_* value, STOPSIZE_* value and CONTROL_FLOW_* value, as answered
     * @throws UnsupportedPortOperationException an answer did not come in time
     * @throws IOException the connection failed
     */
    public int[] queryLine() throws IOException {
        int[] commands = {ComPort.SET_BAUDRATE, ComPort.SET_DATASIZE, ComPort.SET_PARITY, ComPort.SET_STOPSIZE,
            ComPort.SET_CONTROL};
        byte[][] values = {new byte[4], new byte[1], new byte[1], new byte[1], new byte[] {ComPort.CONTROL_FLOW_REQUEST}};
        return ask(commands, values, "query");
    }

    private int request(int command, byte[] value, String what) throws IOException {
        return ask(new int[] {command}, new byte[][] {value}, what)[0];
    }

    /**
     * Where the answer to a command lands: its own slot, and for SET-CONTROL one slot per group
     * of values (flow control, break, DTR, RTS), as a server answers each group with its values.
     */
    private static int slot(int command, int value) {
        if (command != ComPort.SET_CONTROL) {
            return command;
        }
        int group = value >= ComPort.CONTROL_BREAK_REQUEST && value <= ComPort.CONTROL_BREAK_OFF ? 1
                : value >= ComPort.CONTROL_DTR_REQUEST && value <= ComPort.CONTROL_DTR_OFF ? 2
                : value >= ComPort.CONTROL_RTS_REQUEST && value <= ComPort.CONTROL_RTS_OFF ? 3 : 0;
        return COMMANDS + group;
    }

    /**
     * Sends the requests at once and waits, at most the answer timeout, for an answer to each.
     * An answer that did not come in time is expected still: when it comes late it is dropped,
     * so that it is not taken for the answer to the next request of its kind.
     */
    private int[] ask(int[] commands, byte[][] values, String what) throws IOException {
        synchronized (requestLock) {
            int n = commands.length;
            int[] slots = new int[n];
            long[] before = new long[n];
            synchronized (this) {
                ensureConnected();
                for (int i = 0; i < n; i++) {
                    slots[i] = slot(commands[i], values[i][0] & 0xFF);
                    before[i] = answers[slots[i]];
                }
            }
            boolean complete = false;
            awaiting(true);
            try {
                for (int i = 0; i < n; i++) {
                    send(commands[i], values[i]);
                }
                long deadline = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(timeoutMillis);
                int[] got = new int[n];
                synchronized (this) {
                    for (int i = 0; i < n; i++) {
                        while (answers[slots[i]] == before[i]) {
                            ensureConnected();
                            if (!waitUntil(deadline)) {
                                throw new UnsupportedPortOperationException("the server did not answer "
                                        + ComPort.name(commands[i]) + " (" + what + ") within " + timeoutMillis + " ms");
                            }
                        }
                        got[i] = answerValues[slots[i]];
                    }
                    complete = true;
                }
                return got;
            } finally {
                awaiting(false);
                if (!complete) {
                    synchronized (this) {
                        for (int i = 0; i < n; i++) {
                            if (answers[slots[i]] == before[i]) {
                                stale[slots[i]]++;
                            }
                        }
                    }
                }
            }
        }
    }

    private void awaiting(boolean on) {
        awaiting = on;
        if (on) {
            notifications.answerAwaited();
        }
    }

    /**
     * True while a request waits for its answer.
     *
     * @return whether an answer is awaited
     */
    public boolean awaitingAnswer() {
        return awaiting;
    }

    private void ensureConnected() throws IOException {
        if (closed) {
            throw new IOException("the connection to the server has ended");
        }
    }

    /** Waits on this object until notified or the deadline; false once the deadline has passed. */
    private boolean waitUntil(long deadline) throws IOException {
        long left = deadline - System.nanoTime();
        if (left <= 0) {
            return false;
        }
        try {
            TimeUnit.NANOSECONDS.timedWait(this, left);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            throw new InterruptedIOException("interrupted while waiting for the server");
        }
        return true;
    }

    /** {@inheritDoc} */
    @Override
    public void command(int verb, int option) {
        try {
            if (options.receive(verb, option)) {
                synchronized (this) {
                    notifyAll();
                }
            }
        } catch (IOException e) {
            connectionClosed(); // the reply could not be sent: the reader sees the failure next
        }
    }

    /** {@inheritDoc} */
    @Override
    public void subnegotiation(int option, byte[] payload, int length, boolean truncated) {
        if (option != Telnet.COM_PORT_OPTION || length < 1) {
            return;
        }
        int code = payload[0] & 0xFF;
        int value = length >= 2 ? payload[1] & 0xFF : -1;
        switch (code) {
            case ComPort.SERVER_OFFSET + ComPort.NOTIFY_LINESTATE:
                if (value >= 0) {
                    notifications.lineState(value);
                }
                return;
            case ComPort.SERVER_OFFSET + ComPort.NOTIFY_MODEMSTATE:
                if (value >= 0) {
                    notifications.modemState(value);
                }
                return;
            case ComPort.SERVER_OFFSET + ComPort.FLOWCONTROL_SUSPEND:
                notifications.flowControl(true);
                return;
            case ComPort.SERVER_OFFSET + ComPort.FLOWCONTROL_RESUME:
                notifications.flowControl(false);
                return;
            case ComPort.SERVER_OFFSET + ComPort.SIGNATURE:
                signature(payload, length);
                return;
            default:
                break;
        }
        int command = code - ComPort.SERVER_OFFSET;
        if (command <= ComPort.SIGNATURE || command >= COMMANDS || truncated) {
            return; // not an answer we know: ignored
        }
        if (command == ComPort.SET_BAUDRATE) {
            if (length < 5) {
                return;
            }
            value = (payload[1] & 0xFF) << 24 | (payload[2] & 0xFF) << 16 | (payload[3] & 0xFF) << 8
                    | (payload[4] & 0xFF);
        }
        int slot = slot(command, value);
        synchronized (this) {
            if (stale[slot] > 0) {
                stale[slot]--; // the late answer to a request that gave up
                return;
            }
        }
        if (command == ComPort.PURGE_DATA && value >= 0) {
            notifications.purged(value);
        }
        synchronized (this) {
            answers[slot]++;
            answerValues[slot] = value;
            notifyAll();
        }
    }

    private void signature(byte[] payload, int length) {
        if (length == 1) {
            try {
                send(ComPort.SIGNATURE, SIGNATURE); // the server asks for ours
            } catch (IOException e) {
                connectionClosed();
            }
            return;
        }
        synchronized (this) {
            serverSignature = new String(payload, 1, length - 1, StandardCharsets.US_ASCII);
        }
    }
}
