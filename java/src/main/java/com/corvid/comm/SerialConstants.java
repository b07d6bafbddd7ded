// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

/**
 * Line-parameter and modem-status constants of a serial port. The native library reads them by
 * name from the class of the port object, so their values are free to choose; HalcyonSerial
 * inherits them from here.
 */
public interface SerialConstants {
    /** 5 data bits per character. */
    int DATABITS_5 = 5;
    /** 6 data bits per character. */
    int DATABITS_6 = 6;
    /** 7 data bits per character. */
    int DATABITS_7 = 7;
    /** 8 data bits per character. */
    int DATABITS_8 = 8;

    /** 1 stop bit. */
    int STOPBITS_1 = 1;
    /** 2 stop bits. */
    int STOPBITS_2 = 2;
    /** 1.5 stop bits: the line's two-stop-bit setting, which a UART sends as 1.5 with 5 data bits. */
    int STOPBITS_1_5 = 3;

    /** No parity bit. */
    int PARITY_NONE = 0;
    /** Odd parity. */
    int PARITY_ODD = 1;
    /** Even parity. */
    int PARITY_EVEN = 2;

    /** Flow control is a bit set; the empty set means none. */
    int FLOWCONTROL_NONE = 0;
    /** Hardware flow control of input: RTS drops when the receive buffer fills. */
    int FLOWCONTROL_RTSCTS_IN = 1;
    /** Hardware flow control of output: output waits while CTS is low. */
    int FLOWCONTROL_RTSCTS_OUT = 2;
    /** Software flow control of input: XOFF is sent when the receive buffer fills. */
    int FLOWCONTROL_XONXOFF_IN = 4;
    /** Software flow control of output: a received XOFF holds output until XON. */
    int FLOWCONTROL_XONXOFF_OUT = 8;

    /** Modem status bit: DTR (data terminal ready), an output. */
    int STATUS_DTR = 1 << 0;
    /** Modem status bit: RTS (request to send), an output. */
    int STATUS_RTS = 1 << 1;
    /** Modem status bit: CTS (clear to send), an input. */
    int STATUS_CTS = 1 << 2;
    /** Modem status bit: DSR (data set ready), an input. */
    int STATUS_DSR = 1 << 3;
    /** Modem status bit: RI (ring indicator), an input. */
    int STATUS_RI = 1 << 4;
    /** Modem status bit: CD (carrier detect), an input. */
    int STATUS_CD = 1 << 5;
}
