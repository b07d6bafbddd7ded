// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.tool;

import com.corvid.comm.SerialPort;
import java.io.IOException;
import java.io.OutputStream;
import java.nio.file.Files;
import java.nio.file.StandardOpenOption;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.atomic.AtomicBoolean;

/**
 * A terminal session: keyboard or input to the port, port to screen. With standard input a
 * terminal it is {@link TermInteractive}, with its keys and status line; otherwise a pipe bridge,
 * {@link TermBridge}. This class is what both share: opening the port, the receiving side (port
 * to screen and the log file), how the session ends, and putting everything back at the end.
 */
abstract class Term {
    final SerialPort port;
    final TermOptions options;
    final TermDisplay display;
    final TermScreen screen;
    private final TermDisplay echoDisplay; // the input's thread has its own conversion state
    private final OutputStream logFile;
    private final AtomicBoolean finished = new AtomicBoolean();
    /**
     * How the session ends: the exit status from the keyboard or input side, or a
     * {@link Halcyon.ToolException} from the receiving side when the device hung up (or
     * receiving failed) first. The input is read on a thread of its own, so that a hang-up
     * ends the session while a read of the keyboard or of a pipe still waits.
     */
    private final CompletableFuture<Integer> ended = new CompletableFuture<>();
    volatile boolean quitting;

    Term(SerialPort port, TermOptions options, TermScreen screen, boolean screenIsTerminal, OutputStream logFile) {
        this.port = port;
        this.options = options;
        this.screen = screen;
        // Control characters are made harmless for a terminal only; a pipe gets them as they are.
        this.display = new TermDisplay(options.eol, options.hex, options.raw || !screenIsTerminal);
        this.echoDisplay = new TermDisplay(options.eol, false, options.raw || !screenIsTerminal);
        this.logFile = logFile;
    }

    static int run(Arguments args) throws Exception {
        String portName = args.port();
        TermOptions options = TermOptions.parse(args);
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
        Term term = terminal != null
                ? new TermInteractive(port, options, terminal, log)
                : new TermBridge(port, options, TerminalMode.outputIsTerminal(), log);
        Runtime.getRuntime().addShutdownHook(new Thread(term::finish, "halcyon-term-restore"));
        return term.session();
    }

    /** Runs the session until its input side or the receiving side ends it; the exit status. */
    abstract int session() throws Exception;

    /** DTR and RTS as asked, before any byte goes out; a port without modem lines refuses. */
    private static void setInitialLines(SerialPort port, TermOptions options)
            throws IOException, Halcyon.ToolException {
        try {
            if (options.dtr != null) {
                port.setDTR(options.dtr);
            }
            if (options.rts != null) {
                port.setRTS(options.rts);
            }
        } catch (IOException e) {
            port.close();
            throw new Halcyon.ToolException(port.getName() + ": cannot set DTR or RTS: " + whyNoModemLines(port, e));
        }
    }

    /** Why a modem line could not be set: a pseudo-terminal has none, else what the port said. */
    static String whyNoModemLines(SerialPort port, IOException e) {
        return port.isPseudoTerminal() ? "a pseudo-terminal has no modem lines" : e.getMessage();
    }

    /** The keyboard or pipe side of a session; returns the exit status. */
    interface InputSide {
        int run() throws Exception;
    }

    /** Runs `input` on a daemon thread and waits until it or the receiving side ends the session. */
    final int endedBy(String threadName, InputSide input) throws Exception {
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
            if (screen.isTerminal()) {
                finish(); // the terminal as it was before the message is printed
            }
            Throwable cause = e.getCause();
            throw cause instanceof Exception ? (Exception) cause : new IllegalStateException(cause);
        }
    }

    /** Ends the session with an exit status, unless it has ended already. */
    final void end(int status) {
        ended.complete(status);
    }

    final void startPortToScreen() {
        Thread toScreen = new Thread(this::portToScreen, "halcyon-term-screen");
        toScreen.setDaemon(true);
        toScreen.start();
    }

    /** Changes the line end of both ways from now on. */
    final void lineEnd(TermDisplay.Eol eol) {
        display.eol(eol);
        echoDisplay.eol(eol);
    }

    /** Sent bytes shown as the device's would be. */
    final void echo(byte[] bytes) {
        screen.show(echoDisplay.toScreen(bytes, 0, bytes.length));
    }

    /** Bytes have come from the device. */
    void received() {}

    /** The device hung up: the session fails, unless it has ended already. */
    void hungUp() {
        ended.completeExceptionally(new Halcyon.ToolException(port.getName() + " hung up"));
    }

    private void portToScreen() {
        byte[] buffer = new byte[4096];
        try {
            int n;
            while ((n = port.read(buffer, 0, buffer.length, SerialPort.NO_TIMEOUT)) >= 0) {
                received();
                if (logFile != null) {
                    logFile.write(buffer, 0, n);
                    logFile.flush();
                }
                screen.show(display.toScreen(buffer, 0, n));
            }
            hungUp();
        } catch (IOException e) {
            if (!quitting) {
                ended.completeExceptionally(
                        new Halcyon.ToolException(port.getName() + ": receiving stopped: " + e.getMessage()));
            }
        }
    }

    /** Restores the terminal and closes the port; runs once, from the shutdown hook. */
    private void finish() {
        if (!finished.compareAndSet(false, true)) {
            return;
        }
        quitting = true;
        screen.close(display.flush());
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
}
