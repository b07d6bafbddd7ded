// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

/**
 * Line-parameter and modem-status constants of a serial port. The native library reads them by
 * name from the class of the port object, so their values are free to choose; HalcyonSerial
 * inherits them from here.
 */
public interface SerialConstants {
    int DATABITS_5 = 5;
    int DATABITS_6 = 6;
    int DATABITS_7 = 7;
    int DATABITS_8 = 8;

    int STOPBITS_1 = 1;
    int STOPBITS_2 = 2;
    int STOPBITS_1_5 = 3;

    int PARITY_NONE = 0;
    int PARITY_ODD = 1;
    int PARITY_EVEN = 2;

    /** Flow control is a bit set; the empty set means none. */
    int FLOWCONTROL_NONE = 0;
    int FLOWCONTROL_RTSCTS_IN = 1;
    int FLOWCONTROL_RTSCTS_OUT = 2;
    int FLOWCONTROL_XONXOFF_IN = 4;
    int FLOWCONTROL_XONXOFF_OUT = 8;

    int STATUS_DTR = 1 << 0;
    int STATUS_RTS = 1 << 1;
    int STATUS_CTS = 1 << 2;
    int STATUS_DSR = 1 << 3;
    int STATUS_RI = 1 << 4;
    int STATUS_CD = 1 << 5;
}
