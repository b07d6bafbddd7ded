// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import java.util.Locale;
import java.util.Objects;

/**
 * The line settings of a serial port: speed, character size, parity, stop bits and flow control.
 * Immutable; the {@code with...} methods return changed copies. Values are checked when they are
 * applied to a port ({@link SerialPort#setSettings}), which throws
 * {@link tessera.comm.UnsupportedCommOperationException} for what the device cannot do.
 *
 * <p>The rate may be any positive number of bits per second. After applying, the port reads the
 * settings back from the device: where the device runs at a rate more than 3 % away from the one
 * asked (a UART divides its base clock by an integer) or did not take the frame or flow control,
 * the previous settings are put back and the request is refused, naming what the device kept.
 * {@link SerialPort#getSettings} reports the rate the device runs at.
 *
 * <p>A pseudo-terminal has no character framing: it holds 8 data bits and no parity whatever is
 * asked. There the data bits and parity are passed on but not applied, and
 * {@link SerialPort#getSettings} reports what the pseudo-terminal holds.
 */
public final class SerialPortSettings {
    public enum Parity {
        NONE('N'),
        EVEN('E'),
        ODD('O'),
        /** The parity bit always 1 (for example the address marker of 9-bit multidrop protocols). */
        MARK('M'),
        /** The parity bit always 0. */
        SPACE('S');

        private final char letter;

        Parity(char letter) {
            this.letter = letter;
        }

        /**
         * The letter of the parity, as in "8N1".
         *
         * @return N, E, O, M or S
         */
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
    private final Rs485Settings rs485;

    public SerialPortSettings(int baudRate, int dataBits, Parity parity, StopBits stopBits,
            FlowControl flowControl) {
        this(baudRate, dataBits, parity, stopBits, flowControl, null);
    }

    private SerialPortSettings(int baudRate, int dataBits, Parity parity, StopBits stopBits,
            FlowControl flowControl, Rs485Settings rs485) {
        this.baudRate = baudRate;
        this.dataBits = dataBits;
        this.parity = Objects.requireNonNull(parity, "parity");
        this.stopBits = Objects.requireNonNull(stopBits, "stopBits");
        this.flowControl = Objects.requireNonNull(flowControl, "flowControl");
        this.rs485 = rs485;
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

    /**
     * The RS-485 mode to apply, or null to leave the driver's RS-485 mode as it is. When read
     * from a port, null means RS-485 is off or the driver has none.
     *
     * @return the RS-485 settings or null
     */
    public Rs485Settings rs485() {
        return rs485;
    }

    /**
     * A copy with another rate.
     *
     * @param value bits per second: any positive rate (checked when applied)
     * @return the changed copy
     */
    public SerialPortSettings withBaudRate(int value) {
        return new SerialPortSettings(value, dataBits, parity, stopBits, flowControl, rs485);
    }

    public SerialPortSettings withDataBits(int value) {
        return new SerialPortSettings(baudRate, value, parity, stopBits, flowControl, rs485);
    }

    public SerialPortSettings withParity(Parity value) {
        return new SerialPortSettings(baudRate, dataBits, value, stopBits, flowControl, rs485);
    }

    public SerialPortSettings withStopBits(StopBits value) {
        return new SerialPortSettings(baudRate, dataBits, parity, value, flowControl, rs485);
    }

    public SerialPortSettings withFlowControl(FlowControl value) {
        return new SerialPortSettings(baudRate, dataBits, parity, stopBits, value, rs485);
    }

    /**
     * A copy that also sets the driver's RS-485 mode.
     *
     * @param value the RS-485 settings, or null to leave the driver's mode as it is
     * @return the changed copy
     */
    public SerialPortSettings withRs485(Rs485Settings value) {
        return new SerialPortSettings(baudRate, dataBits, parity, stopBits, flowControl, value);
    }

    /** For example "9600 8N1", "115200 7E2 rtscts" or "250000 8M1 rs485 rts-on-send delays 0/0 ms". */
    @Override
    public String toString() {
        String text = baudRate + " " + dataBits + parity.letter() + stopBits.text();
        if (flowControl != FlowControl.NONE) {
            text += " " + flowControl.text();
        }
        return rs485 == null ? text : text + " " + rs485;
    }

    @Override
    public boolean equals(Object other) {
        if (!(other instanceof SerialPortSettings)) {
            return false;
        }
        SerialPortSettings o = (SerialPortSettings) other;
        return baudRate == o.baudRate && dataBits == o.dataBits && parity == o.parity
                && stopBits == o.stopBits && flowControl == o.flowControl && Objects.equals(rs485, o.rs485);
    }

    @Override
    public int hashCode() {
        return Objects.hash(baudRate, dataBits, parity, stopBits, flowControl, rs485);
    }
}
