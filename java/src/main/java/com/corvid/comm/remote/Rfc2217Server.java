// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.remote;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.util.Objects;

/**
 * The server side of the telnet serial port control protocol (COM-PORT-OPTION): agrees to
 * BINARY, SUPPRESS-GO-AHEAD and COM-PORT-OPTION, carries out the client's settings and control
 * requests on a {@link SerialControl} and answers each with what the port holds afterwards, and
 * sends modem and line state notifications under the client's masks.
 *
 * <p>The connection's reader feeds received bytes through a {@link TelnetDecoder} whose handler
 * is this object; notifications may come from any thread.
 */
public final class Rfc2217Server implements TelnetDecoder.Handler {
    private static final byte[] SIGNATURE = "halcyon serve".getBytes(StandardCharsets.US_ASCII);

    /** The local port as the protocol sees it. Each method returns the value the port holds afterwards. */
    public interface SerialControl {
        /**
         * Sets or reports the speed.
         *
         * @param requested bits per second, or 0 to ask
         * @return the speed now
         */
        int baudRate(int requested);

        /**
         * Sets or reports the data size.
         *
         * @param requested 5 to 8, or 0 to ask
         * @return the data size now
         */
        int dataSize(int requested);

        /**
         * Sets or reports the parity.
         *
         * @param requested a {@link ComPort} PARITY_* value, or 0 to ask
         * @return the parity value now
         */
        int parity(int requested);

        /**
         * Sets or reports the stop size.
         *
         * @param requested a {@link ComPort} STOPSIZE_* value, or 0 to ask
         * @return the stop size value now
         */
        int stopSize(int requested);

        /**
         * Carries out or answers a control request (flow control, break, DTR, RTS).
         *
         * @param requested a {@link ComPort} CONTROL_* value
         * @return the answer: the CONTROL_* value that holds now for the request's group
         */
        int control(int requested);

        /**
         * Discards buffered data.
         *
         * @param which a {@link ComPort} PURGE_* value
         */
        void purge(int which);

        /**
         * The client asks to stop (true) or resume (false) the data sent to it.
         *
         * @param suspend whether to stop
         */
        void suspendOutput(boolean suspend);

        /**
         * The modem lines as the device holds them now, for a client that asks for them.
         *
         * @return an OR of the {@link ComPort} MODEMSTATE_* level bits, or -1 when they cannot be
         *     read (the last state reported is answered instead)
         */
        default int modemState() {
            return -1;
        }
    }

    private final ByteSender sender;
    private final SerialControl port;
    private final TelnetOptions options;
    private int lineStateMask; // guarded by this
    private int modemStateMask = 0xFF; // guarded by this
    private int lastModemState = -1; // guarded by this

    /**
     * Makes a server engine for one connection.
     *
     * @param sender the connection to the client
     * @param port the local port
     */
    public Rfc2217Server(ByteSender sender, SerialControl port) {
        this.sender = Objects.requireNonNull(sender, "sender");
        this.port = Objects.requireNonNull(port, "port");
        int[] local = {Telnet.BINARY, Telnet.SUPPRESS_GO_AHEAD};
        int[] remote = {Telnet.BINARY, Telnet.SUPPRESS_GO_AHEAD, Telnet.COM_PORT_OPTION};
        this.options = new TelnetOptions(sender, local, remote);
    }

    /**
     * Offers the options a client needs for 8-bit data.
     *
     * @throws IOException the connection failed
     */
    public void start() throws IOException {
        options.offer(Telnet.BINARY);
        options.ask(Telnet.BINARY);
        options.offer(Telnet.SUPPRESS_GO_AHEAD);
    }

    /**
     * Reports the modem lines when a line the client's mask selects changed (its level bit or
     * its change bit). The first state is the one reported when the client agrees to the
     * option.
     *
     * @param bits an OR of the {@link ComPort} MODEMSTATE_* level bits
     * @throws IOException the connection failed
     */
    public void modemState(int bits) throws IOException {
        synchronized (this) {
            int levels = bits & ~ComPort.MODEMSTATE_DELTAS;
            if (levels == lastModemState) {
                return;
            }
            int deltas = lastModemState < 0 ? 0 : deltas(lastModemState, levels);
            int changed = lastModemState < 0 ? 0 : (levels ^ lastModemState) | deltas;
            lastModemState = levels;
            if ((changed & modemStateMask) != 0 && options.remoteEnabled(Telnet.COM_PORT_OPTION)) {
                notify(ComPort.NOTIFY_MODEMSTATE, (levels | deltas) & modemStateMask);
            }
        }
    }

    /**
     * Answers a client's poll, or its agreeing to the option: the modem lines now under its
     * mask, sent even when no line is on, so that the client learns the state once.
     */
    private void reportModemState() throws IOException {
        int now = port.modemState();
        synchronized (this) {
            int levels = now < 0 ? Math.max(lastModemState, 0) : now & ~ComPort.MODEMSTATE_DELTAS;
            int deltas = lastModemState < 0 ? 0 : deltas(lastModemState, levels);
            lastModemState = levels;
            notify(ComPort.NOTIFY_MODEMSTATE, (levels | deltas) & modemStateMask);
        }
    }

    private static int deltas(int before, int after) {
        int changed = before ^ after;
        int d = 0;
        d |= (changed & ComPort.MODEMSTATE_CD) != 0 ? 0x08 : 0;
        d |= (before & ComPort.MODEMSTATE_RI) != 0 && (after & ComPort.MODEMSTATE_RI) == 0 ? 0x04 : 0;
        d |= (changed & ComPort.MODEMSTATE_DSR) != 0 ? 0x02 : 0;
        d |= (changed & ComPort.MODEMSTATE_CTS) != 0 ? 0x01 : 0;
        return d;
    }

    /**
     * Reports line conditions (breaks, errors) the client's mask lets through.
     *
     * @param bits an OR of the {@link ComPort} LINESTATE_* bits
     * @throws IOException the connection failed
     */
    public void lineState(int bits) throws IOException {
        int report;
        synchronized (this) {
            report = bits & lineStateMask;
            if (report == 0 || !options.remoteEnabled(Telnet.COM_PORT_OPTION)) {
                return;
            }
        }
        notify(ComPort.NOTIFY_LINESTATE, report);
    }

    private void notify(int command, int value) throws IOException {
        sender.send(Telnet.subnegotiation(Telnet.COM_PORT_OPTION,
                (byte) (ComPort.SERVER_OFFSET + command), (byte) value));
    }

    /** {@inheritDoc} */
    @Override
    public void command(int verb, int option) {
        try {
            if (options.receive(verb, option) && verb == Telnet.WILL && option == Telnet.COM_PORT_OPTION
                    && options.remoteEnabled(Telnet.COM_PORT_OPTION)) {
                reportModemState();
            }
        } catch (IOException e) {
            // the connection failed: its reader sees that next
        }
    }

    /** {@inheritDoc} */
    @Override
    public void subnegotiation(int option, byte[] payload, int length, boolean truncated) {
        if (option != Telnet.COM_PORT_OPTION || length < 1 || truncated) {
            return;
        }
        try {
            answer(payload, length);
        } catch (IOException e) {
            // the connection failed: its reader sees that next
        }
    }

    private void answer(byte[] payload, int length) throws IOException {
        int command = payload[0] & 0xFF;
        int value = length >= 2 ? payload[1] & 0xFF : 0;
        switch (command) {
            case ComPort.SIGNATURE:
                if (length == 1) {
                    reply(command, SIGNATURE);
                }
                return;
            case ComPort.SET_BAUDRATE: {
                if (length < 5) {
                    return;
                }
                int baud = (payload[1] & 0xFF) << 24 | (payload[2] & 0xFF) << 16 | (payload[3] & 0xFF) << 8
                        | (payload[4] & 0xFF);
                int now = port.baudRate(baud);
                reply(command, (byte) (now >>> 24), (byte) (now >>> 16), (byte) (now >>> 8), (byte) now);
                return;
            }
            case ComPort.SET_DATASIZE:
                reply(command, (byte) port.dataSize(value));
                return;
            case ComPort.SET_PARITY:
                reply(command, (byte) port.parity(value));
                return;
            case ComPort.SET_STOPSIZE:
                reply(command, (byte) port.stopSize(value));
                return;
            case ComPort.SET_CONTROL:
                reply(command, (byte) port.control(value));
                return;
            case ComPort.FLOWCONTROL_SUSPEND:
            case ComPort.FLOWCONTROL_RESUME:
                port.suspendOutput(command == ComPort.FLOWCONTROL_SUSPEND);
                return;
            case ComPort.SET_LINESTATE_MASK:
                synchronized (this) {
                    lineStateMask = value;
                }
                reply(command, (byte) value);
                return;
            case ComPort.SET_MODEMSTATE_MASK:
                synchronized (this) {
                    modemStateMask = value;
                    reply(command, (byte) value);
                    if (lastModemState >= 0 && (lastModemState & value) != 0) {
                        notify(ComPort.NOTIFY_MODEMSTATE, lastModemState & value);
                    }
                }
                return;
            case ComPort.NOTIFY_MODEMSTATE:
                reportModemState(); // a client's poll of the modem lines
                return;
            case ComPort.PURGE_DATA:
                port.purge(value);
                reply(command, (byte) value);
                return;
            default:
                return; // notifications from a client and unknown commands carry nothing to do
        }
    }

    private void reply(int command, byte... value) throws IOException {
        byte[] payload = new byte[value.length + 1];
        payload[0] = (byte) (ComPort.SERVER_OFFSET + command);
        System.arraycopy(value, 0, payload, 1, value.length);
        sender.send(Telnet.subnegotiation(Telnet.COM_PORT_OPTION, payload));
    }
}
