// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.remote;

import com.corvid.comm.SerialPortSettings;

/**
 * The serial port control commands of the telnet COM-PORT-OPTION (option 44) and their values.
 * A client sends a command code; the server answers with the code plus {@link #SERVER_OFFSET}.
 */
public final class ComPort {
    /** Added to a command code in the server's answer. */
    public static final int SERVER_OFFSET = 100;

    /** Command: text identifying the peer. */
    public static final int SIGNATURE = 0;
    /** Command: line speed, 4 bytes, most significant first; 0 asks for the current one. */
    public static final int SET_BAUDRATE = 1;
    /** Command: data bits 5 to 8; 0 asks for the current value. */
    public static final int SET_DATASIZE = 2;
    /** Command: one of the PARITY_* values; 0 asks for the current one. */
    public static final int SET_PARITY = 3;
    /** Command: one of the STOPSIZE_* values; 0 asks for the current one. */
    public static final int SET_STOPSIZE = 4;
    /** Command: one of the CONTROL_* values (flow control, break, DTR, RTS). */
    public static final int SET_CONTROL = 5;
    /** Notification from the server: line state bits (LINESTATE_*). */
    public static final int NOTIFY_LINESTATE = 6;
    /** Notification from the server: modem state bits (MODEMSTATE_*). */
    public static final int NOTIFY_MODEMSTATE = 7;
    /** Either side asks the other to stop sending data. */
    public static final int FLOWCONTROL_SUSPEND = 8;
    /** Either side lets the other send data again. */
    public static final int FLOWCONTROL_RESUME = 9;
    /** Command: which line state bits the server notifies. */
    public static final int SET_LINESTATE_MASK = 10;
    /** Command: which modem state bits the server notifies. */
    public static final int SET_MODEMSTATE_MASK = 11;
    /** Command: discard the server's buffers, one of the PURGE_* values. */
    public static final int PURGE_DATA = 12;

    /** Parity value: none. */
    public static final int PARITY_NONE = 1;
    /** Parity value: odd. */
    public static final int PARITY_ODD = 2;
    /** Parity value: even. */
    public static final int PARITY_EVEN = 3;
    /** Parity value: mark. */
    public static final int PARITY_MARK = 4;
    /** Parity value: space. */
    public static final int PARITY_SPACE = 5;

    /** Stop size value: one stop bit. */
    public static final int STOPSIZE_1 = 1;
    /** Stop size value: two stop bits. */
    public static final int STOPSIZE_2 = 2;
    /** Stop size value: one and a half stop bits. */
    public static final int STOPSIZE_1_5 = 3;

    /** Control value: ask for the outbound flow control. */
    public static final int CONTROL_FLOW_REQUEST = 0;
    /** Control value: no flow control. */
    public static final int CONTROL_FLOW_NONE = 1;
    /** Control value: XON/XOFF flow control. */
    public static final int CONTROL_FLOW_XONXOFF = 2;
    /** Control value: RTS/CTS flow control. */
    public static final int CONTROL_FLOW_HARDWARE = 3;
    /** Control value: ask for the break state. */
    public static final int CONTROL_BREAK_REQUEST = 4;
    /** Control value: break on. */
    public static final int CONTROL_BREAK_ON = 5;
    /** Control value: break off. */
    public static final int CONTROL_BREAK_OFF = 6;
    /** Control value: ask for the DTR state. */
    public static final int CONTROL_DTR_REQUEST = 7;
    /** Control value: DTR on. */
    public static final int CONTROL_DTR_ON = 8;
    /** Control value: DTR off. */
    public static final int CONTROL_DTR_OFF = 9;
    /** Control value: ask for the RTS state. */
    public static final int CONTROL_RTS_REQUEST = 10;
    /** Control value: RTS on. */
    public static final int CONTROL_RTS_ON = 11;
    /** Control value: RTS off. */
    public static final int CONTROL_RTS_OFF = 12;

    /** Line state bit: timeout error. */
    public static final int LINESTATE_TIMEOUT = 0x80;
    /** Line state bit: break detected. */
    public static final int LINESTATE_BREAK = 0x10;
    /** Line state bit: framing error. */
    public static final int LINESTATE_FRAMING_ERROR = 0x08;
    /** Line state bit: parity error. */
    public static final int LINESTATE_PARITY_ERROR = 0x04;
    /** Line state bit: overrun error. */
    public static final int LINESTATE_OVERRUN = 0x02;

    /** Modem state bit: carrier detect. */
    public static final int MODEMSTATE_CD = 0x80;
    /** Modem state bit: ring indicator. */
    public static final int MODEMSTATE_RI = 0x40;
    /** Modem state bit: data set ready. */
    public static final int MODEMSTATE_DSR = 0x20;
    /** Modem state bit: clear to send. */
    public static final int MODEMSTATE_CTS = 0x10;
    /** Modem state bits that report changes rather than levels. */
    public static final int MODEMSTATE_DELTAS = 0x0F;

    /** Purge value: the server's receive buffer. */
    public static final int PURGE_RECEIVE = 1;
    /** Purge value: the server's transmit buffer. */
    public static final int PURGE_TRANSMIT = 2;
    /** Purge value: both buffers. */
    public static final int PURGE_BOTH = 3;

    private ComPort() {}

    /**
     * The SET-PARITY value of a parity.
     *
     * @param parity the parity
     * @return its PARITY_* value
     */
    public static int parityCode(SerialPortSettings.Parity parity) {
        return switch (parity) {
            case NONE -> PARITY_NONE;
            case ODD -> PARITY_ODD;
            case EVEN -> PARITY_EVEN;
            case MARK -> PARITY_MARK;
            case SPACE -> PARITY_SPACE;
        };
    }

    /**
     * The parity a SET-PARITY value names.
     *
     * @param code a PARITY_* value
     * @return the parity, or null for a value that names none (0 asks for the current one)
     */
    public static SerialPortSettings.Parity parityOf(int code) {
        return switch (code) {
            case PARITY_NONE -> SerialPortSettings.Parity.NONE;
            case PARITY_ODD -> SerialPortSettings.Parity.ODD;
            case PARITY_EVEN -> SerialPortSettings.Parity.EVEN;
            case PARITY_MARK -> SerialPortSettings.Parity.MARK;
            case PARITY_SPACE -> SerialPortSettings.Parity.SPACE;
            default -> null;
        };
    }

    /**
     * The SET-STOPSIZE value of a stop-bit setting.
     *
     * @param stopBits the stop bits
     * @return its STOPSIZE_* value
     */
    public static int stopSizeCode(SerialPortSettings.StopBits stopBits) {
        return switch (stopBits) {
            case ONE -> STOPSIZE_1;
            case ONE_POINT_FIVE -> STOPSIZE_1_5;
            case TWO -> STOPSIZE_2;
        };
    }

    /**
     * The stop bits a SET-STOPSIZE value names.
     *
     * @param code a STOPSIZE_* value
     * @return the stop bits, or null for a value that names none (0 asks for the current one)
     */
    public static SerialPortSettings.StopBits stopBitsOf(int code) {
        return switch (code) {
            case STOPSIZE_1 -> SerialPortSettings.StopBits.ONE;
            case STOPSIZE_1_5 -> SerialPortSettings.StopBits.ONE_POINT_FIVE;
            case STOPSIZE_2 -> SerialPortSettings.StopBits.TWO;
            default -> null;
        };
    }

    /**
     * The SET-CONTROL value of a flow control.
     *
     * @param flowControl the flow control
     * @return its CONTROL_FLOW_* value
     */
    public static int flowControlCode(SerialPortSettings.FlowControl flowControl) {
        return switch (flowControl) {
            case NONE -> CONTROL_FLOW_NONE;
            case RTSCTS -> CONTROL_FLOW_HARDWARE;
            case XONXOFF -> CONTROL_FLOW_XONXOFF;
        };
    }

    /**
     * The flow control a SET-CONTROL value names.
     *
     * @param code a SET-CONTROL value
     * @return the flow control, or null for a value that names none (a request, break, DTR, RTS)
     */
    public static SerialPortSettings.FlowControl flowControlOf(int code) {
        return switch (code) {
            case CONTROL_FLOW_NONE -> SerialPortSettings.FlowControl.NONE;
            case CONTROL_FLOW_HARDWARE -> SerialPortSettings.FlowControl.RTSCTS;
            case CONTROL_FLOW_XONXOFF -> SerialPortSettings.FlowControl.XONXOFF;
            default -> null;
        };
    }

    /**
     * The command's name for messages, such as "SET-BAUDRATE".
     *
     * @param command a command code, with or without {@link #SERVER_OFFSET}
     * @return its name, or "command N" for an unknown code
     */
    public static String name(int command) {
        int c = command >= SERVER_OFFSET ? command - SERVER_OFFSET : command;
        String[] names = {"SIGNATURE", "SET-BAUDRATE", "SET-DATASIZE", "SET-PARITY", "SET-STOPSIZE",
            "SET-CONTROL", "NOTIFY-LINESTATE", "NOTIFY-MODEMSTATE", "FLOWCONTROL-SUSPEND",
            "FLOWCONTROL-RESUME", "SET-LINESTATE-MASK", "SET-MODEMSTATE-MASK", "PURGE-DATA"};
        return c >= 0 && c < names.length ? names[c] : "command " + command;
    }
}
