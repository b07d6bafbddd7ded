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
 *
 * <p>By default the port receives with error marks: the driver marks each break and each byte
 * that arrived with a parity or framing error in the input, and the port takes the marks out,
 * drops the bad bytes and counts both ({@link SerialPort#takeBreakCount},
 * {@link SerialPort#takeParityErrorCount}, the {@code BREAK} and {@code PARITY_ERROR} events).
 * {@link #withErrorMarks withErrorMarks(false)} chooses fast receive instead; see there.
 */
public final class SerialPortSettings {
    /** The parity bit sent after the data bits of each character. */
    public enum Parity {
        /** No parity bit. */
        NONE('N'),
        /** A parity bit that makes the count of one bits even. */
        EVEN('E'),
        /** A parity bit that makes the count of one bits odd. */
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

    /** The stop bits that end each character. */
    public enum StopBits {
        /** One stop bit. */
        ONE("1"),
        /** One and a half stop bits, where the device supports it. */
        ONE_POINT_FIVE("1.5"),
        /** Two stop bits. */
        TWO("2");

        private final String text;

        StopBits(String text) {
            this.text = text;
        }

        /**
         * The stop bits as they appear in the short form of the settings.
         *
         * @return "1", "1.5" or "2", as in "8N1"
         */
        public String text() {
            return text;
        }
    }

    /** How the two ends pause each other's sending. */
    public enum FlowControl {
        /** No flow control: bytes are sent whenever there are some. */
        NONE,
        /** Hardware handshake on the RTS and CTS lines, both directions. */
        RTSCTS,
        /** Software handshake with XON and XOFF characters, both directions. */
        XONXOFF;

        /**
         * The flow control as the settings' short form and the tool name it.
         *
         * @return "none", "rtscts" or "xonxoff"
         */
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
    private final boolean errorMarks;

    /**
     * Settings with the given values. Only the enums are checked here (not null); whether the
     * device supports the numbers is checked when the settings are applied to a port.
     *
     * @param baudRate the speed in bit/s, for example 9600 or 115200
     * @param dataBits the data bits per character, 5 to 8
     * @param parity the parity bit
     * @param stopBits the stop bits
     * @param flowControl the flow control
     * @throws NullPointerException an enum value is null
     */
    public SerialPortSettings(int baudRate, int dataBits, Parity parity, StopBits stopBits,
            FlowControl flowControl) {
        this(baudRate, dataBits, parity, stopBits, flowControl, null, true);
    }

    private SerialPortSettings(int baudRate, int dataBits, Parity parity, StopBits stopBits,
            FlowControl flowControl, Rs485Settings rs485, boolean errorMarks) {
        this.baudRate = baudRate;
        this.dataBits = dataBits;
        this.parity = Objects.requireNonNull(parity, "parity");
        this.stopBits = Objects.requireNonNull(stopBits, "stopBits");
        this.flowControl = Objects.requireNonNull(flowControl, "flowControl");
        this.rs485 = rs485;
        this.errorMarks = errorMarks;
    }

    /**
     * The speed.
     *
     * @return the speed in bit/s
     */
    public int baudRate() {
        return baudRate;
    }

    /**
     * The character size.
     *
     * @return the data bits per character
     */
    public int dataBits() {
        return dataBits;
    }

    /**
     * The parity.
     *
     * @return the parity bit setting
     */
    public Parity parity() {
        return parity;
    }

    /**
     * The stop bits.
     *
     * @return the stop bits setting
     */
    public StopBits stopBits() {
        return stopBits;
    }

    /**
     * The flow control.
     *
     * @return the flow control setting
     */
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
     * Whether breaks and errors are marked in the input (the default) or the port receives in
     * fast mode; see {@link #withErrorMarks}.
     *
     * @return true with error marks, false for fast receive
     */
    public boolean errorMarks() {
        return errorMarks;
    }

    /**
     * A copy that receives with error marks (true, the default) or in fast mode (false).
     *
     * <p>Fast receive: the line is set without parity marking, so the kernel passes input on in
     * blocks and the port copies it as it comes: on fast links it receives faster, for less
     * CPU. Nothing is marked in the data: a break is dropped by drivers that honour
     * {@code IGNBRK}, as UART drivers do (a driver that does not may pass it on as a 0 byte), and
     * a byte received with a parity or framing error is delivered as it arrived, not dropped.
     * {@link SerialPort#takeBreakCount}, {@link SerialPort#takeParityErrorCount} and the
     * {@code BREAK} and {@code PARITY_ERROR} events count from the driver's own counters
     * instead, where the driver keeps them (UARTs and USB adapters), so the events come with the
     * next bytes received or within about a second, not at the break's place in the data. Where
     * the driver keeps none, as on a pseudo-terminal, the counts stay 0 and
     * {@link SerialPort#errorCountsAvailable} says false. Remote ports ignore this setting.
     *
     * @param value true for error marks, false for fast receive
     * @return the changed copy
     */
    public SerialPortSettings withErrorMarks(boolean value) {
        return new SerialPortSettings(baudRate, dataBits, parity, stopBits, flowControl, rs485, value);
    }

    /**
     * A copy with another rate.
     *
     * @param value bits per second: any positive rate (checked when applied)
     * @return the changed copy
     */
    public SerialPortSettings withBaudRate(int value) {
        return new SerialPortSettings(value, dataBits, parity, stopBits, flowControl, rs485, errorMarks);
    }

    /**
     * A copy of these settings with another data bits per character.
     *
     * @param value the new data bits per character
     * @return the changed copy; this object is unchanged
     */
    public SerialPortSettings withDataBits(int value) {
        return new SerialPortSettings(baudRate, value, parity, stopBits, flowControl, rs485, errorMarks);
    }

    /**
     * A copy of these settings with another parity.
     *
     * @param value the new parity
     * @return the changed copy; this object is unchanged
     */
    public SerialPortSettings withParity(Parity value) {
        return new SerialPortSettings(baudRate, dataBits, value, stopBits, flowControl, rs485, errorMarks);
    }

    /**
     * A copy of these settings with another stop bits.
     *
     * @param value the new stop bits
     * @return the changed copy; this object is unchanged
     */
    public SerialPortSettings withStopBits(StopBits value) {
        return new SerialPortSettings(baudRate, dataBits, parity, value, flowControl, rs485, errorMarks);
    }

    /**
     * A copy of these settings with another flow control.
     *
     * @param value the new flow control
     * @return the changed copy; this object is unchanged
     */
    public SerialPortSettings withFlowControl(FlowControl value) {
        return new SerialPortSettings(baudRate, dataBits, parity, stopBits, value, rs485, errorMarks);
    }

    /**
     * A copy that also sets the driver's RS-485 mode.
     *
     * @param value the RS-485 settings, or null to leave the driver's mode as it is
     * @return the changed copy
     */
    public SerialPortSettings withRs485(Rs485Settings value) {
        return new SerialPortSettings(baudRate, dataBits, parity, stopBits, flowControl, value, errorMarks);
    }

    /**
     * For example "9600 8N1", "115200 7E2 rtscts", "3000000 8N1 fast-receive" or "250000 8M1 rs485
     * rts-on-send delays 0/0 ms".
     */
    @Override
    public String toString() {
        String text = baudRate + " " + dataBits + parity.letter() + stopBits.text();
        if (flowControl != FlowControl.NONE) {
            text += " " + flowControl.text();
        }
        if (!errorMarks) {
            text += " fast-receive";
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
                && stopBits == o.stopBits && flowControl == o.flowControl && Objects.equals(rs485, o.rs485)
                && errorMarks == o.errorMarks;
    }

    @Override
    public int hashCode() {
        return Objects.hash(baudRate, dataBits, parity, stopBits, flowControl, rs485, errorMarks);
    }
}
