// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import tessera.comm.UnsupportedCommOperationException;

/**
 * {@link SerialPortSettings} in the native library's line-parameter codes ({@link SerialConstants})
 * and back. Settings that no device can hold (a character size other than 5 to 8 bits, a speed of
 * 0 or below) are refused here, before any device is touched.
 */
record SerialPortSettingsCodes(int baudRate, int dataBits, int stopBits, int parity, int flowControl) {
    private static final int HARDWARE_FLOW =
            SerialConstants.FLOWCONTROL_RTSCTS_IN | SerialConstants.FLOWCONTROL_RTSCTS_OUT;
    private static final int SOFTWARE_FLOW =
            SerialConstants.FLOWCONTROL_XONXOFF_IN | SerialConstants.FLOWCONTROL_XONXOFF_OUT;

    /** The codes of {@code settings}. */
    static SerialPortSettingsCodes of(SerialPortSettings settings) throws UnsupportedCommOperationException {
        int dataBits;
        switch (settings.dataBits()) {
            case 5:
                dataBits = SerialConstants.DATABITS_5;
                break;
            case 6:
                dataBits = SerialConstants.DATABITS_6;
                break;
            case 7:
                dataBits = SerialConstants.DATABITS_7;
                break;
            case 8:
                dataBits = SerialConstants.DATABITS_8;
                break;
            default:
                throw new UnsupportedCommOperationException("databit value not supported");
        }
        if (settings.baudRate() <= 0) {
            // -1 would mean "keep the current speed" to the device.
            throw new UnsupportedCommOperationException("Baud rate not supported");
        }
        int stopBits;
        switch (settings.stopBits()) {
            case ONE_POINT_FIVE:
                stopBits = SerialConstants.STOPBITS_1_5;
                break;
            case TWO:
                stopBits = SerialConstants.STOPBITS_2;
                break;
            default:
                stopBits = SerialConstants.STOPBITS_1;
        }
        int parity;
        switch (settings.parity()) {
            case EVEN:
                parity = SerialConstants.PARITY_EVEN;
                break;
            case ODD:
                parity = SerialConstants.PARITY_ODD;
                break;
            default:
                parity = SerialConstants.PARITY_NONE;
        }
        int flow;
        switch (settings.flowControl()) {
            case RTSCTS:
                flow = HARDWARE_FLOW;
                break;
            case XONXOFF:
                flow = SOFTWARE_FLOW;
                break;
            default:
                flow = SerialConstants.FLOWCONTROL_NONE;
        }
        return new SerialPortSettingsCodes(settings.baudRate(), dataBits, stopBits, parity, flow);
    }
}
