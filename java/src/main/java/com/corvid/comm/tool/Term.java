// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.tool;

import com.corvid.comm.ModemStatus;
import com.corvid.comm.SerialPort;
import com.corvid.comm.SerialPortEvent;
import com.corvid.comm.SerialPortSettings;
import java.io.FileDescriptor;
import java.io.FileInputStream;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.util.concurrent.atomic.AtomicBoolean;
import tessera.comm.UnsupportedCommOperationException;

/**
 * The interactive terminal: keyboard to port, port to screen. Ctrl-A starts a command key
 * (b break, d DTR, r RTS, s status, h help, q quit, Ctrl-A itself); Ctrl-C quits. On a terminal
 * the bottom two rows show a message line and a status line with the modem lines and the
 * break and parity-error counts; the terminal's own mode is restored however the program ends.
 */
final class Term {
    private static final int COMMAND_KEY = 0x01; // Ctrl-A
    private static final String HELP =
            "Ctrl-A then: b break, d DTR, r RTS, s status, q quit, Ctrl-A send Ctrl-A; Ctrl-C quits";

    private final SerialPort port;
    private final SerialPortSettings settings;
    private final TerminalMode terminal;
    private final OutputStream screen = new FileOutputStream(FileDescriptor.out);
    private final Object screenLock = new Object();
    private final AtomicBoolean finished = new AtomicBoolean();
    private volatile boolean quitting;
    private volatile int breaks;
    private volatile int parityErrors;
    private volatile ModemStatus modem = new ModemStatus(0);
    private volatile boolean dtr = true;
    private volatile boolean rts = true;
    private volatile String message = HELP;

    private Term(SerialPort port, SerialPortSettings settings, TerminalMode terminal) {
        this.port = port;
        this.settings = settings;
        this.terminal = terminal;
    }

    static int run(String portName, SerialPortSettings settings) throws Exception {
        SerialPort port = Halcyon.openPort(portName, settings);
        TerminalMode terminal = TerminalMode.enterRaw();
        Term term = new Term(port, settings, terminal);
        Runtime.getRuntime().addShutdownHook(new Thread(term::finish, "halcyon-term-restore"));
        return term.loop();
    }

    private int loop() throws IOException {
        if (!port.isPseudoTerminal()) {
            ModemStatus now = port.getModemStatus();
            modem = now;
            dtr = now.dtr();
            rts = now.rts();
        }
        port.addListener(this::onEvent);
        if (terminal != null) {
            synchronized (screenLock) {
                int rows = terminal.rows();
                // Clear, keep the bottom two rows out of the scrolling region, start at the top.
                write("\033[2J\033[1;" + (rows - 2) + "r\033[1;1H");
                write("[Connected to " + port.getName() + " at " + settings + "; Ctrl-A h: keys, Ctrl-C: quit]\r\n");
            }
        }
        say("Connected to " + port.getName() + " at " + settings + ". " + HELP);
        drawStatus();
        Thread toScreen = new Thread(this::portToScreen, "halcyon-term-screen");
        toScreen.setDaemon(true);
        toScreen.start();
        InputStream keyboard = new FileInputStream(FileDescriptor.in);
        byte[] keys = new byte[256];
        boolean command = false;
        int n;
        while ((n = keyboard.read(keys)) > 0) {
            byte[] send = new byte[n];
            int count = 0;
            for (int i = 0; i < n; i++) {
                int key = keys[i] & 0xFF;
                if (command) {
                    command = false;
                    if (key == COMMAND_KEY) {
                        send[count++] = (byte) key;
                    } else if (!commandKey(key)) {
                        return 0;
                    }
                } else if (key == COMMAND_KEY) {
                    command = true;
                } else {
                    send[count++] = (byte) key;
                }
            }
            if (count > 0 && !quitting) {
                port.write(send, 0, count);
            }
        }
        return 0; // end of input (not a terminal)
    }

    /** Acts on the key after Ctrl-A; false to quit. */
    private boolean commandKey(int key) {
        switch (Character.toLowerCase((char) key)) {
            case 'q':
            case 'x':
                return false;
            case 'b':
                try {
                    port.sendBreak();
                    say("break sent");
                } catch (UnsupportedCommOperationException e) {
                    say("break not sent: " + e.getMessage());
                } catch (IOException e) {
                    say("break failed: " + e.getMessage());
                }
                break;
            case 'd':
                try {
                    port.setDTR(!dtr);
                    dtr = !dtr;
                    say("DTR " + (dtr ? "raised" : "lowered"));
                } catch (IOException e) {
                    say("DTR not changed: " + noModemLines(e));
                }
                break;
            case 'r':
                try {
                    port.setRTS(!rts);
                    rts = !rts;
                    say("RTS " + (rts ? "raised" : "lowered"));
                } catch (IOException e) {
                    say("RTS not changed: " + noModemLines(e));
                }
                break;
            case 's':
                say("status redrawn");
                break;
            default:
                say(HELP);
        }
        drawStatus();
        return true;
    }

    private String noModemLines(IOException e) {
        return port.isPseudoTerminal() ? "a pseudo-terminal has no modem lines" : e.getMessage();
    }

    private void onEvent(SerialPortEvent event) {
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
                say(port.getName() + " hung up");
                break;
            default:
                return;
        }
        drawStatus();
    }

    private void portToScreen() {
        byte[] buffer = new byte[4096];
        try {
            int n;
            while ((n = port.read(buffer, 0, buffer.length, -1)) >= 0) {
                synchronized (screenLock) {
                    screen.write(buffer, 0, n);
                    screen.flush();
                }
            }
            say(port.getName() + " hung up; Ctrl-A q quits");
        } catch (IOException e) {
            if (!quitting) {
                say("receiving stopped: " + e.getMessage());
            }
        }
    }

    /** Shows a message: on the message row of a terminal, else as a line on standard error. */
    private void say(String text) {
        message = text;
        if (terminal == null) {
            System.err.println("halcyon: " + text);
            return;
        }
        drawStatus();
    }

    private void drawStatus() {
        if (terminal == null || quitting) {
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
        try {
            screen.write(text.getBytes(StandardCharsets.UTF_8));
            screen.flush();
        } catch (IOException e) {
            // the screen is gone; nothing to tell
        }
    }

    /** Restores the terminal and closes the port; runs once, from the shutdown hook. */
    private void finish() {
        if (!finished.compareAndSet(false, true)) {
            return;
        }
        quitting = true;
        if (terminal != null) {
            synchronized (screenLock) {
                write("\033[r\033[" + terminal.rows() + ";1H\r\n");
            }
            terminal.restore();
        }
        try {
            port.close();
        } catch (IOException e) {
            // leaving anyway
        }
    }

    /** The mode of the terminal on standard input, switched with stty. */
    static final class TerminalMode {
        private final String saved;
        private final int rows;
        private final int columns;

        private TerminalMode(String saved, int rows, int columns) {
            this.saved = saved;
            this.rows = rows;
            this.columns = columns;
        }

        /**
         * Keys reach the program one by one, unechoed and untranslated; Ctrl-C still raises
         * SIGINT so that it ends the program. Null when standard input is not a terminal.
         */
        static TerminalMode enterRaw() {
            String saved = stty("-g");
            // stty -g prints hex numbers and colons; anything else is not handed back to the shell.
            if (saved == null || !saved.trim().matches("[0-9A-Fa-f:]+")) {
                return null;
            }
            String size = stty("size");
            int rows = 24;
            int columns = 80;
            if (size != null) {
                String[] parts = size.trim().split("\\s+");
                try {
                    rows = Integer.parseInt(parts[0]);
                    columns = Integer.parseInt(parts[1]);
                } catch (RuntimeException e) {
                    // keep the defaults
                }
            }
            if (rows < 4 || columns < 20) {
                rows = Math.max(rows, 24);
                columns = Math.max(columns, 80);
            }
            if (stty("-icanon -echo -icrnl -inlcr -igncr -ixon -ixoff -iexten isig min 1 time 0 "
                    + "quit undef susp undef") == null) {
                return null;
            }
            return new TerminalMode(saved.trim(), rows, columns);
        }

        int rows() {
            return rows;
        }

        int columns() {
            return columns;
        }

        void restore() {
            stty(saved);
        }

        /** Runs stty on this process's standard input; its output, or null when it failed. */
        private static String stty(String arguments) {
            ProcessBuilder builder = new ProcessBuilder("/bin/sh", "-c", "stty " + arguments);
            builder.redirectInput(ProcessBuilder.Redirect.INHERIT);
            builder.redirectError(ProcessBuilder.Redirect.DISCARD);
            try {
                Process process = builder.start();
                String out = new String(process.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
                return process.waitFor() == 0 ? out : null;
            } catch (IOException e) {
                return null;
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
                return null;
            }
        }
    }
}
