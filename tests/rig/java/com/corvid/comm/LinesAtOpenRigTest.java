// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.corvid.comm.SerialPortSettings.LineAtOpen;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.function.IntFunction;
import org.junit.jupiter.api.Test;

/**
 * DTR and RTS across open and close on the real 8250 driver, with the 16550 in internal loopback
 * so that its modem inputs show its outputs (DSR shows DTR, CTS shows RTS). While the port is
 * closed the lines are read from the serial driver's table in /proc (root only), which asks the
 * UART itself. Prints the table of what each step leaves: for each way the previous close left
 * the device and each choice of DTR and RTS at open, the lines right after the system's open (as
 * the library first sees the device), after the library's first step, once the port is open with
 * its settings, and after its close with and without HUPCL.
 */
class LinesAtOpenRigTest {
    private static final SerialPortSettings START = SerialPortSettings.DEFAULT.withBaudRate(115200);

    /** How the previous program left the device when it closed it. */
    private enum Previous {
        HUPCL("HUPCL on, lines were on", true, true, false),
        KEPT_OFF("HUPCL off, lines were off", false, false, false),
        KEPT_ON("HUPCL off, lines were on", false, true, false),
        SPEED_ZERO("speed 0, HUPCL off, lines off", false, false, true);

        final String text;
        final boolean hupcl;
        final boolean lines;
        final boolean speedZero;

        Previous(String text, boolean hupcl, boolean lines, boolean speedZero) {
            this.text = text;
            this.hupcl = hupcl;
            this.lines = lines;
            this.speedZero = speedZero;
        }
    }

    /** DTR and RTS as the looped-back inputs show them (DSR, CTS), with the driver's own view where it differs. */
    private static String lines(int flags) {
        boolean dtr = (flags & SerialConstants.STATUS_DSR) != 0;
        boolean rts = (flags & SerialConstants.STATUS_CTS) != 0;
        String text = "DTR" + (dtr ? "+" : "-") + " RTS" + (rts ? "+" : "-");
        boolean driverDtr = (flags & SerialConstants.STATUS_DTR) != 0;
        boolean driverRts = (flags & SerialConstants.STATUS_RTS) != 0;
        return driverDtr == dtr && driverRts == rts ? text : text + " (driver: " + lines(driverDtr, driverRts) + ")";
    }

    private static String lines(boolean dtr, boolean rts) {
        return "DTR" + (dtr ? "+" : "-") + " RTS" + (rts ? "+" : "-");
    }

    private static boolean dtrOf(String lines) {
        return lines.charAt(3) == '+';
    }

    private static boolean rtsOf(String lines) {
        return lines.charAt(8) == '+';
    }

    private static int code(LineAtOpen line) {
        return line == LineAtOpen.ON ? 1 : line == LineAtOpen.OFF ? 2 : 0;
    }

    /** The lines of a closed 8250 port from /proc/tty/driver/serial: its modem inputs, which loopback ties to the outputs. */
    private static int closedLines(String path) throws IOException {
        String index = path.substring(path.lastIndexOf("ttyS") + 4);
        for (String line : Files.readAllLines(Path.of("/proc/tty/driver/serial"))) {
            if (!line.startsWith(index + ":")) continue;
            String[] words = line.trim().split(" ");
            int flags = 0;
            for (String bit : words[words.length - 1].split("\\|")) {
                switch (bit) {
                    case "DTR" -> flags |= SerialConstants.STATUS_DTR;
                    case "RTS" -> flags |= SerialConstants.STATUS_RTS;
                    case "DSR" -> flags |= SerialConstants.STATUS_DSR;
                    case "CTS" -> flags |= SerialConstants.STATUS_CTS;
                    default -> { }
                }
            }
            return flags;
        }
        throw new IOException("no line for " + path + " in /proc/tty/driver/serial");
    }

    /** Leaves the device as `previous` says, as another program's open, settings and close would. */
    private static void leave(String path, Previous previous) throws Exception {
        HalcyonSerial serial = new HalcyonSerial();
        int handle = serial.openNativePort(path);
        assertTrue(handle > 0, "open " + path + ": " + handle);
        try {
            serial.nApplyLineClose(handle, 115200, 8, 10, 'N', 0, true, previous.hupcl);
            serial.nativeSetDTR(handle, previous.lines);
            serial.nativeSetRTS(handle, previous.lines);
        } finally {
            serial.closeNativePort(handle);
        }
        if (previous.speedZero) {
            // Speed 0 drops both lines at once (the way a program hangs up a modem); no HUPCL.
            String script = "import os, sys, termios\n"
                    + "fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)\n"
                    + "a = termios.tcgetattr(fd)\n"
                    + "a[2] &= ~termios.HUPCL\n"
                    + "a[4] = a[5] = termios.B0\n"
                    + "termios.tcsetattr(fd, termios.TCSANOW, a)\n"
                    + "assert termios.tcgetattr(fd)[5] == termios.B0\n";
            Process p = new ProcessBuilder("python3", "-c", script, path).inheritIO().start();
            assertTrue(p.waitFor(60, TimeUnit.SECONDS) && p.exitValue() == 0, "speed 0 on " + path);
        }
    }

    /** One row of the table; columns as the class comment lists them. */
    private record Row(String previous, String choice, String closed, String atOpen, String firstStep,
            String open, String closedDrop, String closedKeep, String fallbackOpen) {
        String markdown() {
            return "| " + String.join(" | ", previous, choice, closed, atOpen, firstStep, open, closedDrop, closedKeep)
                    + " |";
        }
    }

    @Test
    void linesAtOpenAndCloseOnTheUartInLoopback() throws Exception {
        String path = RigHost.device("uart.plain");
        RigHost.setUartLoopback(path, true);
        List<Row> rows = new ArrayList<>();
        try {
            for (Previous previous : Previous.values()) {
                for (LineAtOpen dtr : LineAtOpen.values()) {
                    for (LineAtOpen rts : LineAtOpen.values()) {
                        rows.add(row(path, previous, dtr, rts));
                    }
                }
            }
        } finally {
            RigHost.setUartLoopback(path, false);
        }
        System.out.println("Lines on the 16550 (8250 driver) in loopback; DTR as DSR shows it, RTS as CTS shows it.");
        System.out.println("| previous close | DTR/RTS at open | while closed | right after open(2) | after the first step"
                + " | port open (settings applied) | after close, drop (HUPCL) | after close, keep |");
        System.out.println("| --- | --- | --- | --- | --- | --- | --- | --- |");
        for (Row r : rows) {
            System.out.println(r.markdown());
        }
        for (Row r : rows) {
            assertEquals(r.open, r.fallbackOpen, "open by name, choices applied with the first settings: " + r);
        }
    }

    private Row row(String path, Previous previous, LineAtOpen dtr, LineAtOpen rts) throws Exception {
        String choice = dtr.text() + "/" + rts.text();
        String where = previous.text + ", " + choice;
        leave(path, previous);
        String closed = lines(closedLines(path));
        String[] step = firstStep(path, dtr, rts, LinesAtOpenRigTest::lines, where);
        String atOpen = step[0];
        String firstStep = step[1];
        expectChoice(dtr, rts, atOpen, firstStep, where + ", first step");
        // The port's own open, with the settings applied, and its close either way.
        String open = null;
        String[] afterClose = new String[2];
        for (boolean drop : new boolean[] {true, false}) {
            leave(path, previous);
            SerialPortSettings settings = START.withDtrAtOpen(dtr).withRtsAtOpen(rts).withDropLinesOnClose(drop);
            try (SerialPort port = SerialPort.open(path, NativePortBackend.open(path, settings), settings)) {
                String now = lines(port.getModemStatus().flags());
                assertEquals(settings, port.getSettings(), where);
                if (open == null) open = now;
                assertEquals(open, now, where + ": the close choice changed the open");
            }
            afterClose[drop ? 0 : 1] = lines(closedLines(path));
        }
        expectChoice(dtr, rts, null, open, where + ", port open");
        assertEquals(lines(false, false), afterClose[0], where + ": close with HUPCL");
        assertEquals(open, afterClose[1], where + ": close without HUPCL");
        // The public open by name: the choices come with the first settings.
        leave(path, previous);
        String fallback;
        SerialPortSettings settings = START.withDtrAtOpen(dtr).withRtsAtOpen(rts);
        try (SerialPort port = SerialPort.open(path, settings)) {
            fallback = lines(port.getModemStatus().flags());
        }
        return new Row(previous.text, choice, closed, atOpen, firstStep, open, afterClose[0], afterClose[1], fallback);
    }

    /**
     * The same steps on the USB devices, whose drivers sit on the same tty port code: the lines as
     * each driver reports the outputs it set (neither has a loopback), right after the system's
     * open, after the library's first step and once the port is open. The time from before the
     * system's open to the end of the first step bounds the pulse the open begins; it is printed,
     * not checked (the guest runs under emulation).
     */
    @Test
    void linesAtOpenOnTheUsbAdapterAndTheAcmDevice() throws Exception {
        System.out.println("Lines as the USB drivers report their outputs (ftdi_sio, cdc_acm).");
        System.out.println("| device | previous close | DTR/RTS at open | right after open(2) | after the first step"
                + " | port open (settings applied) |");
        System.out.println("| --- | --- | --- | --- | --- | --- |");
        for (String device : new String[] {"usb", "acm"}) {
            String path = RigHost.device(device);
            for (Previous previous : Previous.values()) {
                for (LineAtOpen line : new LineAtOpen[] {LineAtOpen.UNCHANGED, LineAtOpen.OFF}) {
                    String where = device + ", " + previous.text + ", " + line.text();
                    leave(path, previous);
                    String[] step = firstStep(path, line, line, LinesAtOpenRigTest::driverLines, where);
                    String atOpen = step[0];
                    String firstStep = step[1];
                    leave(path, previous);
                    SerialPortSettings settings = START.withDtrAtOpen(line).withRtsAtOpen(line);
                    String open;
                    try (SerialPort port = SerialPort.open(path, NativePortBackend.open(path, settings), settings)) {
                        open = driverLines(port.getModemStatus().flags());
                    }
                    expectChoice(line, line, atOpen, firstStep, where + ", first step");
                    expectChoice(line, line, null, open, where + ", port open");
                    System.out.println("| " + String.join(" | ", path, previous.text, line.text() + "/" + line.text(),
                            atOpen, firstStep, open) + " |");
                }
            }
        }
        for (String device : new String[] {"uart.plain", "usb"}) {
            String path = RigHost.device(device);
            leave(path, Previous.KEPT_OFF);
            SerialPortSettings settings = START.withDtrAtOpen(LineAtOpen.OFF).withRtsAtOpen(LineAtOpen.OFF);
            long[] backend = new long[21];
            long[] byName = new long[21];
            for (int i = 0; i < backend.length; i++) {
                long start = System.nanoTime();
                NativePortBackend opened = NativePortBackend.open(path, settings);
                backend[i] = (System.nanoTime() - start) / 1000;
                opened.close();
                // By name the choices come with the first settings, after the port is built.
                start = System.nanoTime();
                SerialPort port = SerialPort.open(path, settings);
                byName[i] = (System.nanoTime() - start) / 1000;
                port.close();
            }
            java.util.Arrays.sort(backend);
            java.util.Arrays.sort(byName);
            System.out.println(path + ", " + backend.length + " opens (emulated machine), the start of open(2) to the"
                    + " lines set: through the backend median " + backend[backend.length / 2] + " us, worst "
                    + backend[backend.length - 1] + " us; by name (to the end of the open) median "
                    + byName[byName.length / 2] + " us, worst " + byName[byName.length - 1] + " us");
        }
    }

    /**
     * The system's open and the library's first step, one native call each: the lines right after
     * the open and after the step, as {@code show} writes them.
     */
    private static String[] firstStep(String path, LineAtOpen dtr, LineAtOpen rts, IntFunction<String> show,
            String where) throws Exception {
        HalcyonSerial serial = new HalcyonSerial();
        int handle = serial.openNativePort(path);
        assertTrue(handle > 0, where + ": open " + handle);
        try {
            String atOpen = show.apply(serial.nModemLines(handle));
            serial.nApplyOpenLines(handle, code(dtr), code(rts), true);
            return new String[] {atOpen, show.apply(serial.nModemLines(handle))};
        } finally {
            serial.closeNativePort(handle);
        }
    }

    /** DTR and RTS as the driver reports the outputs it set. */
    private static String driverLines(int flags) {
        return lines((flags & SerialConstants.STATUS_DTR) != 0, (flags & SerialConstants.STATUS_RTS) != 0);
    }

    /**
     * A line asked on or off is so after the step; with {@code before}, a line left unchanged is
     * as it was before the step.
     */
    private static void expectChoice(LineAtOpen dtr, LineAtOpen rts, String before, String after, String where) {
        if (dtr != LineAtOpen.UNCHANGED || before != null) {
            assertEquals(dtr == LineAtOpen.UNCHANGED ? dtrOf(before) : dtr == LineAtOpen.ON, dtrOf(after),
                    where + ": DTR " + after);
        }
        if (rts != LineAtOpen.UNCHANGED || before != null) {
            assertEquals(rts == LineAtOpen.UNCHANGED ? rtsOf(before) : rts == LineAtOpen.ON, rtsOf(after),
                    where + ": RTS " + after);
        }
    }
}
