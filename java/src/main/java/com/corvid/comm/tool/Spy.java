// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.tool;

import com.corvid.comm.SerialPort;
import com.corvid.comm.SerialPortSettings;
import com.corvid.comm.spy.SpyBackend;
import com.corvid.comm.testing.PtyPair;
import java.io.IOException;
import java.io.PrintStream;
import java.net.URLEncoder;
import java.nio.charset.StandardCharsets;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.logging.Handler;
import java.util.logging.Level;
import java.util.logging.LogRecord;
import java.util.logging.Logger;

/**
 * {@code halcyon spy}: the port's traffic as it goes, one timestamped line each way, through the
 * library's traffic spy ({@code spy:} port names). Either it listens to the port alone, or it
 * stands between the port and a program, on a pseudo-terminal that the program opens instead of
 * the port.
 */
final class Spy {
    static final String USAGE = String.join("\n",
            "usage: halcyon spy PORT [RATE] [LINE] [--pty] [--link PATH] [--log FILE]",
            "Opens PORT and prints what goes through it, one line each, with the time (UTC):",
            "bytes received (RX) and sent (TX) in hex and as text, line events (EV: modem",
            "lines, breaks and errors received, the hang-up), settings (SET) and failures",
            "(ERR). Runs until Ctrl-C or until the device hangs up.",
            "Without --pty it listens: it reads PORT and sends nothing.",
            "  --pty        stands between PORT and a program: makes a pseudo-terminal, names",
            "               it on standard error, and carries what the program writes there",
            "               to PORT and what PORT receives to the program, logging both ways.",
            "               PORT keeps RATE and LINE: the program's own settings of the",
            "               pseudo-terminal do not reach it, nor do modem lines or breaks",
            "  --link PATH  (with --pty) a symbolic link PATH to the pseudo-terminal, for a",
            "               program that wants a fixed name; removed at the end",
            "  --log FILE   the lines go to FILE (appended; a new file is readable by its",
            "               owner only) instead of standard output",
            Halcyon.LINE_HELP, Halcyon.EXIT_HELP);

    private static final AtomicInteger SESSIONS = new AtomicInteger();
    /** How long the bridge waits before it looks again for a program on the pseudo-terminal. */
    private static final int NO_PROGRAM_MILLIS = 100;

    private Spy() {}

    static int run(Arguments args, PrintStream out, PrintStream err) throws Exception {
        String portName = args.port();
        boolean pty = false;
        String link = null;
        String logFile = null;
        List<String> line = new ArrayList<>();
        while (args.hasMore()) {
            String word = args.next();
            if (word.equals("--pty")) {
                pty = true;
            } else if (word.equals("--link")) {
                link = args.value(word);
                pty = true;
            } else if (word.equals("--log")) {
                logFile = args.value(word);
            } else {
                line.add(word);
            }
        }
        Arguments lineArgs = new Arguments(line.toArray(new String[0]), 0);
        lineArgs.rest("spy");
        SerialPortSettings settings = lineArgs.settings();

        // The log lines come to this command through a logger of its own, unless they go to a file.
        Logger logger = null;
        String spied;
        if (logFile != null) {
            spied = SpyBackend.PREFIX + "[file=" + optionValue(logFile) + "]" + portName;
        } else {
            String name = SpyBackend.LOGGER + ".tool" + SESSIONS.incrementAndGet();
            logger = Logger.getLogger(name);
            logger.setUseParentHandlers(false);
            logger.setLevel(Level.ALL);
            logger.addHandler(new Handler() {
                @Override
                public void publish(LogRecord record) {
                    out.println(record.getMessage());
                    out.flush();
                }

                @Override
                public void flush() {
                    out.flush();
                }

                @Override
                public void close() {}
            });
            spied = SpyBackend.PREFIX + "[logger=" + optionValue(name) + "]" + portName;
        }
        try (SerialPort port = Halcyon.openPort(spied, settings)) {
            // A listener makes the port watch its modem lines, breaks and errors, which the log shows.
            port.addListener(event -> {});
            if (pty) {
                bridge(port, portName, link, err);
            } else {
                listen(port);
            }
            err.println("halcyon: " + portName + " hung up");
        } finally {
            if (logger != null) {
                for (Handler h : logger.getHandlers()) {
                    logger.removeHandler(h);
                }
            }
        }
        return 0;
    }

    /** A value for the options of a spied name: the characters that end a value escaped. */
    private static String optionValue(String value) {
        StringBuilder out = new StringBuilder();
        for (char c : value.toCharArray()) {
            if (c == '%' || c == ',' || c == ']' || c == '+') {
                out.append(URLEncoder.encode(String.valueOf(c), StandardCharsets.UTF_8));
            } else {
                out.append(c);
            }
        }
        return out.toString();
    }

    /** Reads until the device hangs up; the spy logs what comes. */
    private static void listen(SerialPort port) throws IOException {
        byte[] buffer = new byte[4096];
        while (port.read(buffer, 0, buffer.length, SerialPort.NO_TIMEOUT) >= 0) {
            // the log has it
        }
    }

    /**
     * Carries bytes between a new pseudo-terminal and the port until the port hangs up. While no
     * program has the pseudo-terminal open its master reads end of file, so the bridge looks
     * again a little later: programs may come and go.
     */
    private static void bridge(SerialPort port, String portName, String link, PrintStream err)
            throws IOException, Halcyon.ToolException {
        try (PtyPair pty = PtyPair.open()) {
            Path linkPath = link == null ? null : Paths.get(link);
            if (linkPath != null) {
                try {
                    Files.createSymbolicLink(linkPath, Paths.get(pty.slavePath()));
                } catch (FileAlreadyExistsException e) {
                    throw new Halcyon.ToolException("cannot make the link " + link + ": it exists");
                } catch (IOException e) {
                    throw new Halcyon.ToolException("cannot make the link " + link + ": " + Halcyon.reason(e));
                }
            }
            Thread cleanup = new Thread(() -> {
                try {
                    port.close(); // writes out the log
                } catch (IOException e) {
                    // the process is ending
                }
                deleteLink(linkPath);
            }, "halcyon-spy-exit");
            Runtime.getRuntime().addShutdownHook(cleanup);
            Thread toPort = new Thread(() -> programToPort(pty, port), "halcyon-spy-program");
            toPort.setDaemon(true);
            try {
                err.println("halcyon: spying on " + portName + " for the program on " + pty.slavePath()
                        + (link == null ? "" : " (" + link + ")"));
                toPort.start();
                byte[] buffer = new byte[4096];
                int n;
                while ((n = port.read(buffer, 0, buffer.length, SerialPort.NO_TIMEOUT)) >= 0) {
                    if (n > 0) {
                        pty.write(buffer, 0, n);
                    }
                }
            } finally {
                toPort.interrupt();
                deleteLink(linkPath);
                try {
                    Runtime.getRuntime().removeShutdownHook(cleanup);
                } catch (IllegalStateException e) {
                    // the process is exiting: the hook runs
                }
            }
        }
    }

    private static void programToPort(PtyPair pty, SerialPort port) {
        byte[] buffer = new byte[4096];
        try {
            while (port.isOpen() && !Thread.currentThread().isInterrupted()) {
                int n = pty.read(buffer, 0, buffer.length, 1000);
                if (n > 0) {
                    port.write(buffer, 0, n);
                } else if (n < 0) {
                    Thread.sleep(NO_PROGRAM_MILLIS);
                }
            }
        } catch (IOException | InterruptedException e) {
            // the port or the pseudo-terminal closed: the session is over
        }
    }

    private static void deleteLink(Path link) {
        if (link != null) {
            try {
                Files.deleteIfExists(link);
            } catch (IOException e) {
                // left for the user to remove
            }
        }
    }
}
