// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.remote;

import com.corvid.comm.SerialConstants;
import com.corvid.comm.SerialPortSettings;
import com.corvid.comm.UnsupportedPortOperationException;
import java.io.IOException;
import java.io.InterruptedIOException;

/**
 * The line of a remote port: settings, DTR and RTS, breaks and purges, as requests to the
 * server (rfc2217), and what the server confirmed of them. Over a raw connection (socket://)
 * there is no server to ask: settings, DTR and RTS are taken and remembered without effect, the
 * classic break is taken without effect, and what has no meaning without a server (timed breaks,
 * the break condition, purges) is refused.
 */
final class RemoteLine {
    /** The receiving side, as settings changes need it. */
    interface Input {
        /**
         * Empties the receive buffer and drops every data byte that arrives from now on, until
         * the server's answer to a purge of its receive buffer (or {@link #endDiscard}): the
         * bytes before it are from before the change. The reader reads on meanwhile, so the
         * server's answers are seen also when the buffer was full and the server held back.
         */
        void beginDiscard();

        /** Stops dropping, emptying the buffer again when the purge was not answered. */
        void endDiscard(boolean purged);

        /** True while the reader cannot take more (the buffer and its spill are full): answers cannot come now. */
        boolean stalled();

        /** Waits {@code millis}, or less when the port is closed or the thread interrupted (its status stays). */
        void pause(int millis);
    }

    private final String peer;
    private final Rfc2217Client client; // null for socket://
    private final Input input;

    // Guarded by this: what the server confirmed (or, over a raw connection, what was asked).
    private SerialPortSettings settings = SerialPortSettings.DEFAULT;
    private boolean settingsConfirmedBySet;
    private boolean dtr; // off until the server confirms it on: a status never shows a line it did not confirm
    private boolean rts;
    private boolean pseudoTerminal;
    private boolean queriesUnanswered;

    RemoteLine(String peer, Rfc2217Client client, Input input) {
        this.peer = peer;
        this.client = client;
        this.input = input;
    }

    /**
     * Applies the settings field by field, speed first; stops at the first the server refuses,
     * naming what it set (the port puts the previous settings back). Then asks the server to
     * discard its buffers, as a local port discards its own when its settings change. The input
     * is dropped from the start until the server's answer to that purge: the reader reads on, so
     * the answers come also when the receive buffer was full and the server was holding back,
     * and the server is let send again at once.
     */
    void applySettings(SerialPortSettings wanted) throws IOException {
        if (wanted.rs485() != null && wanted.rs485().enabled()) {
            throw new UnsupportedPortOperationException("RS-485 is not supported by a remote port (" + peer + ")");
        }
        if (client == null) {
            synchronized (this) {
                settings = wanted.withRs485(null); // a raw connection carries no settings
            }
            return;
        }
        input.beginDiscard();
        boolean purged = false;
        try {
            applyFields(wanted);
            try {
                client.purge(ComPort.PURGE_BOTH);
                purged = true;
            } catch (UnsupportedPortOperationException e) {
                // The settings hold; a server that does not answer the purge keeps its buffers.
            }
        } finally {
            input.endDiscard(purged);
        }
    }

    private void applyFields(SerialPortSettings wanted) throws IOException {
        SerialPortSettings now = confirmed();
        now = now.withErrorMarks(wanted.errorMarks()); // remote ports receive without marks either way
        int baud = client.setBaudRate(wanted.baudRate());
        if (baud > 0) {
            now = remember(now.withBaudRate(baud));
        }
        expect("speed", wanted.baudRate(), baud, String.valueOf(baud));
        int data = client.setDataSize(wanted.dataBits());
        if (data >= 5 && data <= 8) {
            now = remember(now.withDataBits(data));
        }
        expect("data bits", wanted.dataBits(), data, String.valueOf(data));
        int parity = client.setParity(ComPort.parityCode(wanted.parity()));
        SerialPortSettings.Parity p = ComPort.parityOf(parity);
        if (p != null) {
            now = remember(now.withParity(p));
        }
        expect("parity", ComPort.parityCode(wanted.parity()), parity, p == null ? "code " + parity : p.name());
        int stop = client.setStopSize(ComPort.stopSizeCode(wanted.stopBits()));
        SerialPortSettings.StopBits s = ComPort.stopBitsOf(stop);
        if (s != null) {
            now = remember(now.withStopBits(s));
        }
        // One stop bit or more than one: a line holds one and a half only with 5 data bits, and
        // two otherwise, so a server may answer either for the other, as a local device does.
        int askedStop = ComPort.stopSizeCode(wanted.stopBits());
        boolean oneAsked = wanted.stopBits() == SerialPortSettings.StopBits.ONE;
        boolean held = s != null && (s == SerialPortSettings.StopBits.ONE) == oneAsked;
        expect("stop bits", askedStop, held ? askedStop : stop, s == null ? "code " + stop : s.text());
        int flow = client.setControl(ComPort.flowControlCode(wanted.flowControl()));
        SerialPortSettings.FlowControl f = ComPort.flowControlOf(flow);
        if (f != null) {
            now = remember(now.withFlowControl(f));
        }
        expect("flow control", ComPort.flowControlCode(wanted.flowControl()), flow,
                f == null ? "code " + flow : f.text());
        synchronized (this) {
            settingsConfirmedBySet = true;
        }
    }

    private synchronized SerialPortSettings confirmed() {
        return settings;
    }

    private synchronized SerialPortSettings remember(SerialPortSettings now) {
        settings = now;
        settingsConfirmedBySet = false;
        return now;
    }

    private void expect(String what, int wanted, int answer, String answerText) throws UnsupportedPortOperationException {
        if (wanted != answer) {
            throw new UnsupportedPortOperationException(peer + " refused " + what + " " + wanted
                    + ": the server set " + answerText);
        }
    }

    /**
     * The settings the server holds: asked of it (all five questions at once), or, from a server
     * that does not answer questions, what it confirmed last. A server that took a data size or
     * parity and then reports another one holds no frame, as a pseudo-terminal: from then on
     * {@link #isPseudoTerminal} says so.
     */
    SerialPortSettings querySettings() throws IOException {
        boolean ask;
        synchronized (this) {
            ask = client != null && !queriesUnanswered;
        }
        if (!ask || input.stalled()) {
            return confirmed(); // with every buffer full the answers would wait behind the data
        }
        int[] answer;
        try {
            answer = client.queryLine();
        } catch (InterruptedIOException e) {
            throw e;
        } catch (UnsupportedPortOperationException e) {
            synchronized (this) {
                if (!input.stalled()) {
                    queriesUnanswered = true; // asked once, never again: what the server confirmed stands
                }
                return settings;
            }
        }
        synchronized (this) {
            SerialPortSettings now = settings;
            if (answer[0] > 0) {
                now = now.withBaudRate(answer[0]);
            }
            if (answer[1] >= 5 && answer[1] <= 8) {
                now = now.withDataBits(answer[1]);
            }
            SerialPortSettings.Parity p = ComPort.parityOf(answer[2]);
            if (p != null) {
                now = now.withParity(p);
            }
            SerialPortSettings.StopBits s = ComPort.stopBitsOf(answer[3]);
            if (s != null) {
                now = now.withStopBits(s);
            }
            SerialPortSettings.FlowControl f = ComPort.flowControlOf(answer[4]);
            if (f != null) {
                now = now.withFlowControl(f);
            }
            if (settingsConfirmedBySet && (now.dataBits() != settings.dataBits() || now.parity() != settings.parity())) {
                pseudoTerminal = true;
            }
            settingsConfirmedBySet = false;
            settings = now;
            return now;
        }
    }

    /** True once the server has shown that its device takes a frame without holding it. */
    synchronized boolean isPseudoTerminal() {
        return pseudoTerminal;
    }

    void setDTR(boolean on) throws IOException {
        setLine(true, on);
    }

    void setRTS(boolean on) throws IOException {
        setLine(false, on);
    }

    /**
     * A modem line request. The line is remembered as the server answered it; a request it
     * answers otherwise is refused (an IOException, as on a local device without modem lines),
     * one it leaves unanswered changes nothing.
     */
    private void setLine(boolean isDtr, boolean on) throws IOException {
        if (client == null) {
            return; // a raw connection carries no modem lines
        }
        String line = isDtr ? "DTR" : "RTS";
        int onCode = isDtr ? ComPort.CONTROL_DTR_ON : ComPort.CONTROL_RTS_ON;
        int offCode = isDtr ? ComPort.CONTROL_DTR_OFF : ComPort.CONTROL_RTS_OFF;
        int answer;
        try {
            answer = client.setControl(on ? onCode : offCode);
        } catch (UnsupportedPortOperationException e) {
            throw new IOException(peer + ": cannot set " + line + ": " + e.getMessage(), e);
        }
        if (answer == onCode || answer == offCode) {
            synchronized (this) {
                if (isDtr) {
                    dtr = answer == onCode;
                } else {
                    rts = answer == onCode;
                }
            }
        }
        if (answer != (on ? onCode : offCode)) {
            throw new IOException(peer + ": cannot set " + line + (on ? " on" : " off") + ": the server refused (it holds "
                    + (answer == onCode ? line + " on" : answer == offCode ? line + " off" : "control " + answer) + ")");
        }
    }

    /**
     * DTR and RTS as {@code SerialConstants.STATUS_*} bits, as the server confirmed them: off
     * until it has answered a request for the line (and none over a raw connection).
     */
    synchronized int outputLines() {
        if (client == null) {
            return 0;
        }
        return (dtr ? SerialConstants.STATUS_DTR : 0) | (rts ? SerialConstants.STATUS_RTS : 0);
    }

    /** The classic break: a quarter of a second over rfc2217, taken without effect over a raw connection. */
    void sendBreak() throws IOException {
        if (client != null) {
            sendBreak(250);
        }
    }

    /**
     * Break on, {@code millis}, break off. An interrupt ends the wait early and the break off is
     * sent; a close ends it too (and the break off, which cannot go any more, throws).
     */
    void sendBreak(int millis) throws IOException {
        if (millis <= 0) {
            throw new IllegalArgumentException("break length must be positive: " + millis);
        }
        requireServer("breaks");
        setBreak(true);
        try {
            input.pause(millis);
        } finally {
            setBreak(false);
        }
    }

    /**
     * The break condition on or off. Some servers (ser2net 4) answer a break-off request with
     * the break-on value although the break ended: for break off, either answer is taken.
     */
    void setBreak(boolean on) throws IOException {
        requireServer("breaks");
        int code = on ? ComPort.CONTROL_BREAK_ON : ComPort.CONTROL_BREAK_OFF;
        int answer = client.setControl(code);
        if (answer != code && (on || answer != ComPort.CONTROL_BREAK_ON)) {
            throw new UnsupportedPortOperationException(peer + " refused break " + (on ? "on" : "off")
                    + " (answer " + answer + ")");
        }
    }

    /**
     * Asks the server to discard its buffers: input is what it received for us (and ours, up to
     * its answer), output what it has to send to its device.
     */
    void purge(boolean input, boolean output) throws IOException {
        requireServer("discarding buffers");
        if (!input && !output) {
            return;
        }
        int which = input && output ? ComPort.PURGE_BOTH : input ? ComPort.PURGE_RECEIVE : ComPort.PURGE_TRANSMIT;
        if (!input) {
            client.purge(which);
            return;
        }
        // Dropping from now on lets the answer through also when our buffer is full.
        this.input.beginDiscard();
        boolean purged = false;
        try {
            client.purge(which);
            purged = true;
        } finally {
            this.input.endDiscard(purged);
        }
    }

    private void requireServer(String what) throws UnsupportedPortOperationException {
        if (client == null) {
            throw new UnsupportedPortOperationException(what + " not supported by a raw TCP port (" + peer
                    + "): use rfc2217://");
        }
    }
}
