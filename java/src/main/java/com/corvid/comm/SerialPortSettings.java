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

    /**
     * What the port does with a modem output line (DTR or RTS) as the first step after it opens
     * the device; see {@link #withDtrAtOpen}.
     */
    public enum LineAtOpen {
        /** Raise the line. */
        ON,
        /** Lower the line. */
        OFF,
        /** Leave the line as the system's open left it (on Linux: raised, see {@link #withDtrAtOpen}). */
        UNCHANGED;

        /**
         * The choice as the settings' short form names it.
         *
         * @return "on", "off" or "unchanged"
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
    private final LineAtOpen dtrAtOpen;
    private final LineAtOpen rtsAtOpen;
    private final boolean dropLinesOnClose;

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
        this(baudRate, dataBits, parity, stopBits, flowControl, null, true, LineAtOpen.UNCHANGED,
                LineAtOpen.UNCHANGED, true);
    }

    private SerialPortSettings(int baudRate, int dataBits, Parity parity, StopBits stopBits,
            FlowControl flowControl, Rs485Settings rs485, boolean errorMarks, LineAtOpen dtrAtOpen,
            LineAtOpen rtsAtOpen, boolean dropLinesOnClose) {
        this.baudRate = baudRate;
        this.dataBits = dataBits;
        this.parity = Objects.requireNonNull(parity, "parity");
        this.stopBits = Objects.requireNonNull(stopBits, "stopBits");
        this.flowControl = Objects.requireNonNull(flowControl, "flowControl");
        this.rs485 = rs485;
        this.errorMarks = errorMarks;
        this.dtrAtOpen = Objects.requireNonNull(dtrAtOpen, "dtrAtOpen");
        this.rtsAtOpen = Objects.requireNonNull(rtsAtOpen, "rtsAtOpen");
        this.dropLinesOnClose = dropLinesOnClose;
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
        return new SerialPortSettings(baudRate, dataBits, parity, stopBits, flowControl, rs485, value,
                dtrAtOpen, rtsAtOpen, dropLinesOnClose);
    }

    /**
     * A copy with another rate.
     *
     * @param value bits per second: any positive rate (checked when applied)
     * @return the changed copy
     */
    public SerialPortSettings withBaudRate(int value) {
        return new SerialPortSettings(value, dataBits, parity, stopBits, flowControl, rs485, errorMarks,
                dtrAtOpen, rtsAtOpen, dropLinesOnClose);
    }

    /**
     * A copy of these settings with another data bits per character.
     *
     * @param value the new data bits per character
     * @return the changed copy; this object is unchanged
     */
    public SerialPortSettings withDataBits(int value) {
        return new SerialPortSettings(baudRate, value, parity, stopBits, flowControl, rs485, errorMarks,
                dtrAtOpen, rtsAtOpen, dropLinesOnClose);
    }

    /**
     * A copy of these settings with another parity.
     *
     * @param value the new parity
     * @return the changed copy; this object is unchanged
     */
    public SerialPortSettings withParity(Parity value) {
        return new SerialPortSettings(baudRate, dataBits, value, stopBits, flowControl, rs485, errorMarks,
                dtrAtOpen, rtsAtOpen, dropLinesOnClose);
    }

    /**
     * A copy of these settings with another stop bits.
     *
     * @param value the new stop bits
     * @return the changed copy; this object is unchanged
     */
    public SerialPortSettings withStopBits(StopBits value) {
        return new SerialPortSettings(baudRate, dataBits, parity, value, flowControl, rs485, errorMarks,
                dtrAtOpen, rtsAtOpen, dropLinesOnClose);
    }

    /**
     * A copy of these settings with another flow control.
     *
     * @param value the new flow control
     * @return the changed copy; this object is unchanged
     */
    public SerialPortSettings withFlowControl(FlowControl value) {
        return new SerialPortSettings(baudRate, dataBits, parity, stopBits, value, rs485, errorMarks,
                dtrAtOpen, rtsAtOpen, dropLinesOnClose);
    }

    /**
     * A copy that also sets the driver's RS-485 mode.
     *
     * @param value the RS-485 settings, or null to leave the driver's mode as it is
     * @return the changed copy
     */
    public SerialPortSettings withRs485(Rs485Settings value) {
        return new SerialPortSettings(baudRate, dataBits, parity, stopBits, flowControl, value, errorMarks,
                dtrAtOpen, rtsAtOpen, dropLinesOnClose);
    }

    /**
     * What the port does with DTR as the first step after it opens the device.
     *
     * @return the choice; {@link LineAtOpen#UNCHANGED} by default
     */
    public LineAtOpen dtrAtOpen() {
        return dtrAtOpen;
    }

    /**
     * What the port does with RTS as the first step after it opens the device.
     *
     * @return the choice; {@link LineAtOpen#UNCHANGED} by default
     */
    public LineAtOpen rtsAtOpen() {
        return rtsAtOpen;
    }

    /**
     * Whether the device's last close lowers DTR and RTS (true, the default) or leaves them as
     * they are; see {@link #withDropLinesOnClose}.
     *
     * @return true when close drops the lines
     */
    public boolean dropLinesOnClose() {
        return dropLinesOnClose;
    }

    /**
     * A copy that sets DTR as the first step after the device is opened, before the line settings
     * and before anything is sent or received; {@link SerialPort#setDTR} changes it later.
     *
     * <p>What Linux does at open, measured with the 8250 driver (a 16550A UART in loopback, whose
     * modem inputs then show its outputs), the ftdi_sio USB adapter driver and cdc_acm, which share
     * the kernel's tty port code: the open itself raises DTR and RTS, before it returns and so
     * before any program can act, whenever the speed the device holds is not 0, whatever the lines
     * were before and whether or not the previous close dropped them. The device keeps its line
     * settings (speed, HUPCL) from one close to the next open; this library never sets speed 0, so
     * once it has used a device, every open raises the lines. {@link LineAtOpen#OFF} therefore ends
     * a pulse that the open began; it cannot prevent it, and a board that resets on the edge of
     * DTR (through a capacitor, as many microcontroller boards do) sees that pulse. Lines asked off
     * are lowered in one request, then lines asked on raised in one request. A device that another program left at speed 0 keeps its lines as they
     * were through the open; the first line settings then raise them (the 8250 and ftdi_sio both
     * lines, cdc_acm DTR), and the port makes its choices again after those settings.
     *
     * <p>With {@link LineAtOpen#UNCHANGED} (the default) the port does not touch the line: as
     * before, it stays as the open left it. On a device without modem lines (a pseudo-terminal)
     * {@link LineAtOpen#OFF} is met as it is and {@link LineAtOpen#ON} is refused. Only the open
     * uses this choice: {@link SerialPort#setSettings} ignores it, and {@link SerialPort#getSettings}
     * reports the choice the port was opened with. A remote port over RFC 2217 that cannot carry
     * the choice refuses it at open ({@link UnsupportedPortOperationException}); a raw TCP port
     * takes it without effect, as it takes {@link SerialPort#setDTR}.
     *
     * @param value the choice
     * @return the changed copy
     */
    public SerialPortSettings withDtrAtOpen(LineAtOpen value) {
        return new SerialPortSettings(baudRate, dataBits, parity, stopBits, flowControl, rs485, errorMarks,
                value, rtsAtOpen, dropLinesOnClose);
    }

    /**
     * A copy that sets RTS as the first step after the device is opened, as {@link #withDtrAtOpen}
     * does for DTR (both in the same step). With RTS/CTS flow control the driver then lowers and
     * raises RTS itself as its input fills and empties.
     *
     * @param value the choice
     * @return the changed copy
     */
    public SerialPortSettings withRtsAtOpen(LineAtOpen value) {
        return new SerialPortSettings(baudRate, dataBits, parity, stopBits, flowControl, rs485, errorMarks,
                dtrAtOpen, value, dropLinesOnClose);
    }

    /**
     * A copy that chooses what the device's last close does to DTR and RTS: lower both (true, the
     * default: the termios flag HUPCL is set) or leave them as they are (false: HUPCL cleared), so
     * that a board which resets when DTR changes is not reset by the close. Applied with the other
     * settings (also by {@link SerialPort#setSettings}), the first time right after the open, and
     * read back by {@link SerialPort#getSettings}. The flag stays with the device after the close
     * (Linux keeps a serial device's settings from one open to the next), so other programs that
     * open it later find it as this port left it. Keeping the lines at close does not keep the
     * next open from raising them: see {@link #withDtrAtOpen}. A remote port over RFC 2217, which
     * has no such setting, refuses false; a raw TCP port takes it without effect.
     *
     * @param value true to drop the lines at close
     * @return the changed copy
     */
    public SerialPortSettings withDropLinesOnClose(boolean value) {
        return new SerialPortSettings(baudRate, dataBits, parity, stopBits, flowControl, rs485, errorMarks,
                dtrAtOpen, rtsAtOpen, value);
    }

    /**
     * For example "9600 8N1", "115200 7E2 rtscts", "3000000 8N1 fast-receive", "115200 8N1
     * dtr-off-at-open rts-off-at-open keep-lines-at-close" or "250000 8M1 rs485 rts-on-send delays 0/0
     * ms".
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
        if (dtrAtOpen != LineAtOpen.UNCHANGED) {
            text += " dtr-" + dtrAtOpen.text() + "-at-open";
        }
        if (rtsAtOpen != LineAtOpen.UNCHANGED) {
            text += " rts-" + rtsAtOpen.text() + "-at-open";
        }
        if (!dropLinesOnClose) {
            text += " keep-lines-at-close";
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
                && errorMarks == o.errorMarks && dtrAtOpen == o.dtrAtOpen && rtsAtOpen == o.rtsAtOpen
                && dropLinesOnClose == o.dropLinesOnClose;
    }

    @Override
    public int hashCode() {
        return Objects.hash(baudRate, dataBits, parity, stopBits, flowControl, rs485, errorMarks, dtrAtOpen,
                rtsAtOpen, dropLinesOnClose);
    }
}
