// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import java.util.Locale;
import java.util.Objects;

/**
 * The line settings of a serial port: speed, character size, parity, stop bits and flow control.
 * Immutable; the {@code with...} methods return changed copies. Values are checked when they are
 * applied to a port ({@link SerialPort#setSettings}), which throws
 * {@link tessera.comm.UnsupportedCommOperationException} for what the device cannot do.
 */
public final class SerialPortSettings {
    public enum Parity {
        NONE('N'),
        EVEN('E'),
        ODD('O');

        private final char letter;

        Parity(char letter) {
            this.letter = letter;
        }

        /** N, E or O, as in "8N1". */
        public char letter() {
            return letter;
        }
    }

    public enum StopBits {
        ONE("1"),
        ONE_POINT_FIVE("1.5"),
        TWO("2");

        private final String text;

        StopBits(String text) {
            this.text = text;
        }

        public String text() {
            return text;
        }
    }

    public enum FlowControl {
        NONE,
        /** Hardware handshake on the RTS and CTS lines, both directions. */
        RTSCTS,
        /** Software handshake with XON and XOFF characters, both directions. */
        XONXOFF;

        public String text() {
            return name().toLowerCase(Locale.ROOT);
        }
    }

    /** 9600 bit/s, 8 data bits, no parity, 1 stop bit, no flow control. */
    public static final SerialPortSettings DEFAULT =
            new SerialPortSettings(9600, 8, Parity.NONE, StopBits.ONE, FlowControl.NONE);

    private final int baudRate;
    private final int dataBits;
    private final Parity parity;
    private final StopBits stopBits;
    private final FlowControl flowControl;

    public SerialPortSettings(int baudRate, int dataBits, Parity parity, StopBits stopBits,
            FlowControl flowControl) {
        this.baudRate = baudRate;
        this.dataBits = dataBits;
        this.parity = Objects.requireNonNull(parity, "parity");
        this.stopBits = Objects.requireNonNull(stopBits, "stopBits");
        this.flowControl = Objects.requireNonNull(flowControl, "flowControl");
    }

    public int baudRate() {
        return baudRate;
    }

    public int dataBits() {
        return dataBits;
    }

    public Parity parity() {
        return parity;
    }

    public StopBits stopBits() {
        return stopBits;
    }

    public FlowControl flowControl() {
        return flowControl;
    }

    public SerialPortSettings withBaudRate(int value) {
        return new SerialPortSettings(value, dataBits, parity, stopBits, flowControl);
    }

    public SerialPortSettings withDataBits(int value) {
        return new SerialPortSettings(baudRate, value, parity, stopBits, flowControl);
    }

    public SerialPortSettings withParity(Parity value) {
        return new SerialPortSettings(baudRate, dataBits, value, stopBits, flowControl);
    }

    public SerialPortSettings withStopBits(StopBits value) {
        return new SerialPortSettings(baudRate, dataBits, parity, value, flowControl);
    }

    public SerialPortSettings withFlowControl(FlowControl value) {
        return new SerialPortSettings(baudRate, dataBits, parity, stopBits, value);
    }

    /** For example "9600 8N1" or "115200 7E2 rtscts". */
    @Override
    public String toString() {
        String text = baudRate + " " + dataBits + parity.letter() + stopBits.text();
        return flowControl == FlowControl.NONE ? text : text + " " + flowControl.text();
    }

    @Override
    public boolean equals(Object other) {
        if (!(other instanceof SerialPortSettings)) {
            return false;
        }
        SerialPortSettings o = (SerialPortSettings) other;
        return baudRate == o.baudRate && dataBits == o.dataBits && parity == o.parity
                && stopBits == o.stopBits && flowControl == o.flowControl;
    }

    @Override
    public int hashCode() {
        return Objects.hash(baudRate, dataBits, parity, stopBits, flowControl);
    }
}
