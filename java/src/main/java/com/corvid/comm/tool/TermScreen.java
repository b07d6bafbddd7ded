// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.tool;

import com.corvid.comm.ModemStatus;
import com.corvid.comm.SerialPort;
import com.corvid.comm.SerialPortEvent;
import com.corvid.comm.SerialPortSettings;
import java.io.FileDescriptor;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;

/**
 * Standard output of a terminal session. On a terminal the bottom two rows are kept out of the
 * scrolling region for a message line and a status line (the modem lines and the break and
 * parity-error counts); without a terminal, messages are lines on standard error. Everything
 * written goes through one lock, so a status line is never drawn into the middle of received
 * bytes.
 */
final class TermScreen {
    private final SerialPort port;
    private volatile SerialPortSettings settings;
    private final TerminalMode terminal; // null: not a terminal
    private final OutputStream screen = new FileOutputStream(FileDescriptor.out);
    private final Object screenLock = new Object();
    private volatile boolean closed;
    private volatile int breaks;
    private volatile int parityErrors;
    private volatile ModemStatus modem = new ModemStatus(0);
    private volatile boolean dtr = true;
    private volatile boolean rts = true;
    private volatile String message;

    TermScreen(SerialPort port, SerialPortSettings settings, TerminalMode terminal, String message) {
        this.port = port;
        this.settings = settings;
        this.terminal = terminal;
        this.message = message;
    }

    /** The line settings the status line shows, after a change mid-session. */
    void settings(SerialPortSettings now) {
        settings = now;
    }

    boolean isTerminal() {
        return terminal != null;
    }

    /** The modem lines as the port has them when the session starts. */
    void lines(ModemStatus now) {
        modem = now;
        dtr = now.dtr();
        rts = now.rts();
    }

    boolean dtr() {
        return dtr;
    }

    void dtr(boolean on) {
        dtr = on;
    }

    boolean rts() {
        return rts;
    }

    void rts(boolean on) {
        rts = on;
    }

    /** Clears the terminal, keeps the bottom two rows out of the scrolling region, shows `first` at the top. */
    void begin(String first) {
        synchronized (screenLock) {
            int rows = terminal.rows();
            write("\033[2J\033[1;" + (rows - 2) + "r\033[1;1H");
            write(first);
        }
    }

    /** The status line follows the port's events; a hang-up is told on the message line. */
    void onEvent(SerialPortEvent event) {
        switch (event.type()) {
            case BREAK:
                breaks += event.count();
                break;
            case PARITY_ERROR:
                parityErrors += event.count();
                break;
            case MODEM_LINES:
                modem = event.newStatus();
                break;
            case HANGUP:
                if (terminal == null) {
                    return; // the session's end reports it
                }
                say(port.getName() + " hung up");
                break;
            default:
                return;
        }
        drawStatus();
    }

    void show(byte[] bytes) {
        synchronized (screenLock) {
            put(bytes);
        }
    }

    /** Shows a message: on the message row of a terminal, else as a line on standard error. */
    void say(String text) {
        message = text;
        if (terminal == null) {
            System.err.println("halcyon: " + text);
            return;
        }
        drawStatus();
    }

    void drawStatus() {
        if (terminal == null || closed) {
            return;
        }
        String lines = port.isPseudoTerminal()
                ? "modem lines: none (pseudo-terminal)"
                : "DTR" + (dtr ? '+' : '-') + " RTS" + (rts ? '+' : '-') + " CTS" + sign(modem.cts()) + " DSR"
                        + sign(modem.dsr()) + " CD" + sign(modem.cd()) + " RI" + sign(modem.ri());
        String status = port.getName() + " " + settings + " | " + lines + " | breaks " + breaks + " | parity errors "
                + parityErrors;
        int rows = terminal.rows();
        int cols = terminal.columns();
        synchronized (screenLock) {
            // Save the cursor, draw both rows, restore the cursor.
            write("\0337\033[" + (rows - 1) + ";1H\033[2K" + fit(message, cols) + "\033[" + rows + ";1H\033[2K\033[7m"
                    + pad(fit(status, cols), cols) + "\033[0m\0338");
        }
    }

    /**
     * The end of the session: no more status lines, `last` shown, and the terminal given back
     * its whole height and its own mode.
     */
    void close(byte[] last) {
        closed = true;
        show(last);
        if (terminal != null) {
            synchronized (screenLock) {
                write("\033[r\033[" + terminal.rows() + ";1H\r\n");
            }
            terminal.restore();
        }
    }

    private static char sign(boolean on) {
        return on ? '+' : '-';
    }

    private static String fit(String text, int cols) {
        return text.length() <= cols ? text : text.substring(0, Math.max(0, cols - 1)) + "~";
    }

    private static String pad(String text, int cols) {
        return text.length() >= cols ? text : text + " ".repeat(cols - text.length());
    }

    private void write(String text) {
        put(text.getBytes(StandardCharsets.UTF_8));
    }

    private void put(byte[] bytes) {
        try {
            screen.write(bytes);
            screen.flush();
        } catch (IOException e) {
            // the screen is gone; nothing to tell
        }
    }
}
