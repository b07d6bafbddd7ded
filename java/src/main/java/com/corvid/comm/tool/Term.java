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
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardOpenOption;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.atomic.AtomicBoolean;
import tessera.comm.UnsupportedCommOperationException;

/**
 * The interactive terminal: keyboard to port, port to screen. Ctrl-] quits, and so does Ctrl-A
 * q; Ctrl-A starts a command key (b break, d DTR, r RTS, s status, h help, Ctrl-A itself);
 * every other key, Ctrl-C included, goes to the device. On a terminal the bottom two rows show
 * a message line and a status line with the modem lines and the break and parity-error counts;
 * the terminal's own mode is restored however the program ends. With standard input not a
 * terminal it is a pipe bridge: input to the port, the port to standard output, until the
 * input ends and the device has been quiet for {@link #PIPE_QUIET_MILLIS}.
 */
final class Term {
    private static final int COMMAND_KEY = 0x01; // Ctrl-A
    private static final int EXIT_KEY = 0x1D; // Ctrl-]
    /** How long the device must be quiet after the end of piped input before the bridge ends. */
    static final int PIPE_QUIET_MILLIS = 500;
    private static final String HELP =
            "Ctrl-] quits; Ctrl-A then: b break, d DTR, r RTS, s status, q quit, Ctrl-A send Ctrl-A";

    static final String USAGE = String.join("\n",
            "usage: halcyon term PORT [LINE] [--echo] [--eol cr|lf|crlf] [--hex] [--raw] [--log FILE]",
            "                    [--dtr on|off] [--rts on|off]",
            "Keyboard to PORT, PORT to screen. Ctrl-] (or Ctrl-A q) quits; Ctrl-C and every other key go",
            "to the device. Ctrl-A then: b break, d toggle DTR, r toggle RTS, s redraw the status line,",
            "Ctrl-A send Ctrl-A.",
            "  --echo           show typed keys locally",
            "  --eol cr|lf|crlf the device's line end: Enter sends it, and it is shown as a new line",
            "  --hex            show received bytes as a hex dump",
            "  --raw            pass the device's control characters to the terminal (by default they",
            "                   are shown as ^X, so the device cannot move the cursor or retitle the window)",
            "  --log FILE       append a raw copy of everything received to FILE",
            "  --dtr on|off     DTR when the port opens (before any byte); likewise --rts",
            "Not on a terminal (input from a pipe), it copies input to PORT and PORT to output, and",
            "ends at the end of input once the device has been quiet for " + PIPE_QUIET_MILLIS + " ms.",
            Halcyon.LINE_HELP);

    /** The options of one terminal session. */
    static final class Options {
        SerialPortSettings settings = SerialPortSettings.DEFAULT;
        boolean echo;
        TermDisplay.Eol eol = TermDisplay.Eol.NONE;
        boolean hex;
        boolean raw;
        Path log;
        Boolean dtr;
        Boolean rts;

        /** The options after the port name. */
        static Options parse(Arguments args) throws Halcyon.UsageException {
            Options o = new Options();
            List<String> line = new ArrayList<>();
            while (args.hasMore()) {
                String option = args.next();
                switch (option) {
                    case "--echo":
                        o.echo = true;
                        break;
                    case "--eol":
                        o.eol = TermDisplay.Eol.parse(args.value(option));
                        break;
                    case "--hex":
                        o.hex = true;
                        break;
                    case "--raw":
                        o.raw = true;
                        break;
                    case "--log":
                        o.log = Paths.get(args.value(option));
                        break;
                    case "--dtr":
                        o.dtr = onOff(option, args.value(option));
                        break;
                    case "--rts":
                        o.rts = onOff(option, args.value(option));
                        break;
                    case Arguments.RS485: // a line option without a value
                        line.add(option);
                        break;
                    default:
                        if (!option.startsWith("--")) {
                            throw new Halcyon.UsageException("unexpected argument '" + option + "'");
                        }
                        line.add(option);
                        line.add(args.value(option));
                }
            }
            o.settings = new Arguments(line.toArray(new String[0]), 0).done();
            return o;
        }

        private static boolean onOff(String option, String text) throws Halcyon.UsageException {
            switch (text) {
                case "on":
                case "1":
                    return true;
                case "off":
                case "0":
                    return false;
                default:
                    throw new Halcyon.UsageException(option + " needs on or off: " + text);
            }
        }
    }

    private final SerialPort port;
    private final Options options;
    private final SerialPortSettings settings;
    private final TerminalMode terminal;
    private final TermDisplay display;
    private final TermDisplay echoDisplay; // the keyboard's thread has its own conversion state
    private final OutputStream logFile;
    private final OutputStream screen = new FileOutputStream(FileDescriptor.out);
    private final Object screenLock = new Object();
    private final AtomicBoolean finished = new AtomicBoolean();
    /**
     * How the session ends: the exit status from the keyboard or input side, or a
     * {@link Halcyon.ToolException} from the receiving side when the device hung up (or
     * receiving failed) first. The input is read on a thread of its own, so that a hang-up
     * ends the session while a read of the keyboard or of a pipe still waits.
     */
    private final CompletableFuture<Integer> ended = new CompletableFuture<>();
    private volatile boolean inputEnded;
    private volatile boolean quitting;
    private volatile long lastReceived = System.nanoTime();
    private volatile int breaks;
    private volatile int parityErrors;
    private volatile ModemStatus modem = new ModemStatus(0);
    private volatile boolean dtr = true;
    private volatile boolean rts = true;
    private volatile String message = HELP;

    private Term(SerialPort port, Options options, TerminalMode terminal, boolean screenIsTerminal,
            OutputStream logFile) {
        this.port = port;
        this.options = options;
        this.settings = options.settings;
        this.terminal = terminal;
        // Control characters are made harmless for a terminal only; a pipe gets them as they are.
        this.display = new TermDisplay(options.eol, options.hex, options.raw || !screenIsTerminal);
        this.echoDisplay = new TermDisplay(options.eol, false, options.raw || !screenIsTerminal);
        this.logFile = logFile;
    }

    static int run(Arguments args) throws Exception {
        String portName = args.port();
        Options options = Options.parse(args);
        OutputStream log = null;
        if (options.log != null) {
            try {
                log = Files.newOutputStream(options.log, StandardOpenOption.CREATE, StandardOpenOption.APPEND,
                        StandardOpenOption.WRITE);
            } catch (IOException e) {
                throw new Halcyon.ToolException("cannot write " + options.log + ": " + Halcyon.reason(e));
            }
        }
        SerialPort port;
        try {
            port = Halcyon.openPort(portName, options.settings);
            setInitialLines(port, options);
        } catch (IOException | Halcyon.ToolException | RuntimeException e) {
            if (log != null) {
                log.close();
            }
            throw e;
        }
        TerminalMode terminal = TerminalMode.enterRaw();
        Term term = new Term(port, options, terminal, terminal != null || TerminalMode.outputIsTerminal(), log);
        Runtime.getRuntime().addShutdownHook(new Thread(term::finish, "halcyon-term-restore"));
        return terminal == null ? term.bridge() : term.loop();
    }

    /** Runs `input` on a daemon thread and waits until it or the receiving side ends the session. */
    private int endedBy(String threadName, InputSide input) throws Exception {
        Thread thread = new Thread(() -> {
            try {
                ended.complete(input.run());
            } catch (Exception | Error e) {
                ended.completeExceptionally(e);
            }
        }, threadName);
        thread.setDaemon(true);
        thread.start();
        try {
            return ended.get();
        } catch (ExecutionException e) {
            if (terminal != null) {
                finish(); // the terminal as it was before the message is printed
            }
            Throwable cause = e.getCause();
            throw cause instanceof Exception ? (Exception) cause : new IllegalStateException(cause);
        }
    }

    /** The keyboard or pipe side of a session; returns the exit status. */
    private interface InputSide {
        int run() throws Exception;
    }

    /** DTR and RTS as asked, before any byte goes out; a port without modem lines refuses. */
    private static void setInitialLines(SerialPort port, Options options) throws IOException, Halcyon.ToolException {
        try {
            if (options.dtr != null) {
                port.setDTR(options.dtr);
            }
            if (options.rts != null) {
                port.setRTS(options.rts);
            }
        } catch (IOException e) {
            port.close();
            throw new Halcyon.ToolException(port.getName() + ": cannot set DTR or RTS: "
                    + (port.isPseudoTerminal() ? "a pseudo-terminal has no modem lines" : e.getMessage()));
        }
    }

    private int loop() throws Exception {
        if (!port.isPseudoTerminal()) {
            ModemStatus now = port.getModemStatus();
            modem = now;
            dtr = now.dtr();
            rts = now.rts();
        }
        port.addListener(this::onEvent);
        synchronized (screenLock) {
            int rows = terminal.rows();
            // Clear, keep the bottom two rows out of the scrolling region, start at the top.
            write("\033[2J\033[1;" + (rows - 2) + "r\033[1;1H");
            write("[Connected to " + port.getName() + " at " + settings + "; Ctrl-A h: keys, Ctrl-]: quit]\r\n");
        }
        say("Connected to " + port.getName() + " at " + settings + ". " + HELP);
        drawStatus();
        startPortToScreen();
        return endedBy("halcyon-term-keys", this::keysToPort);
    }

    /** Typed keys to the port until Ctrl-] or Ctrl-A q, or the end of the keyboard. */
    private int keysToPort() throws IOException {
        InputStream keyboard = new FileInputStream(FileDescriptor.in);
        byte[] keys = new byte[256];
        boolean command = false;
        int n;
        while ((n = keyboard.read(keys)) > 0) {
            java.io.ByteArrayOutputStream send = new java.io.ByteArrayOutputStream(n + 8);
            for (int i = 0; i < n; i++) {
                int key = keys[i] & 0xFF;
                if (command) {
                    command = false;
                    if (key == COMMAND_KEY) {
                        send.write(key);
                    } else if (!commandKey(key)) {
                        return 0;
                    }
                } else if (key == COMMAND_KEY) {
                    command = true;
                } else if (key == EXIT_KEY) {
                    return 0;
                } else {
                    send.writeBytes(display.toDevice((byte) key, (byte) '\r'));
                }
            }
            if (send.size() > 0 && !quitting) {
                byte[] bytes = send.toByteArray();
                port.write(bytes, 0, bytes.length);
                if (options.echo) {
                    echo(bytes);
                }
            }
        }
        return 0; // the keyboard is gone
    }

    /**
     * Standard input to the port and the port to standard output, with no keys of its own. At
     * the end of the input it waits until the device has been quiet for
     * {@link #PIPE_QUIET_MILLIS}, so that the answer to the last line is not cut off.
     */
    private int bridge() throws Exception {
        startPortToScreen();
        return endedBy("halcyon-term-input", this::inputToPort);
    }

    private int inputToPort() throws IOException, InterruptedException {
        InputStream in = new FileInputStream(FileDescriptor.in);
        byte[] chunk = new byte[4096];
        int n;
        while ((n = in.read(chunk)) > 0) {
            java.io.ByteArrayOutputStream send = new java.io.ByteArrayOutputStream(n + 8);
            for (int i = 0; i < n; i++) {
                send.writeBytes(display.toDevice(chunk[i], (byte) '\n'));
            }
            byte[] bytes = send.toByteArray();
            port.write(bytes, 0, bytes.length);
            if (options.echo) {
                echo(bytes);
            }
        }
        inputEnded = true;
        port.drain();
        lastReceived = System.nanoTime();
        while (port.isOpen() && System.nanoTime() - lastReceived < PIPE_QUIET_MILLIS * 1_000_000L) {
            Thread.sleep(20);
        }
        return 0;
    }

    private void startPortToScreen() {
        Thread toScreen = new Thread(this::portToScreen, "halcyon-term-screen");
        toScreen.setDaemon(true);
        toScreen.start();
    }

    /** Typed bytes shown as the device's would be. */
    private void echo(byte[] bytes) {
        show(echoDisplay.toScreen(bytes, 0, bytes.length));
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

    private void portToScreen() {
        byte[] buffer = new byte[4096];
        try {
            int n;
            while ((n = port.read(buffer, 0, buffer.length, SerialPort.NO_TIMEOUT)) >= 0) {
                lastReceived = System.nanoTime();
                if (logFile != null) {
                    logFile.write(buffer, 0, n);
                    logFile.flush();
                }
                show(display.toScreen(buffer, 0, n));
            }
            if (inputEnded) {
                // All input was sent: the hang-up only ends the wait for the device's answer.
                say(port.getName() + " hung up");
                ended.complete(0);
            }
            ended.completeExceptionally(new Halcyon.ToolException(port.getName() + " hung up"));
        } catch (IOException e) {
            if (!quitting) {
                ended.completeExceptionally(
                        new Halcyon.ToolException(port.getName() + ": receiving stopped: " + e.getMessage()));
            }
        }
    }

    private void show(byte[] bytes) {
        synchronized (screenLock) {
            try {
                screen.write(bytes);
                screen.flush();
            } catch (IOException e) {
                // the screen is gone; nothing to tell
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
        show(display.flush());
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
        if (logFile != null) {
            try {
                logFile.close();
            } catch (IOException e) {
                // what was written was flushed
            }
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
         * Keys reach the program one by one, unechoed and untranslated, Ctrl-C, Ctrl-Z and
         * Ctrl-\\ included (they raise no signal). Null when standard input is not a terminal.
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
            if (stty("-icanon -echo -icrnl -inlcr -igncr -ixon -ixoff -iexten -isig min 1 time 0") == null) {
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

        /** True when standard output is a terminal (control characters then need care). */
        static boolean outputIsTerminal() {
            ProcessBuilder builder = new ProcessBuilder("/bin/sh", "-c", "[ -t 1 ]");
            builder.redirectOutput(ProcessBuilder.Redirect.INHERIT);
            try {
                return builder.start().waitFor() == 0;
            } catch (IOException e) {
                return false;
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
                return false;
            }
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
