// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.tool;

import com.corvid.comm.HalcyonLibrary;
import com.corvid.comm.PortDiscovery;
import com.corvid.comm.SerialPort;
import com.corvid.comm.SerialPortSettings;
import com.corvid.comm.UnsupportedPortOperationException;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.io.PrintStream;
import java.nio.file.Files;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardOpenOption;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Optional;

/**
 * The halcyon command: lists ports, talks to a port interactively, sends and receives files and
 * checks the whole path over a virtual null-modem cable.
 */
public final class Halcyon {
    static final String USAGE = String.join("\n",
            "usage: halcyon COMMAND [ARGS]",
            "  list [--map FILE]           list the serial and parallel ports (FILE: port map)",
            "  list -v | --json            what is behind each serial port: a table, or JSON",
            "  list --watch                the serial ports, then each arrival (+) and removal (-)",
            "  term PORT [LINE] [OPTIONS]  interactive terminal on PORT (Ctrl-] quits; see help term)",
            "  send PORT FILE [LINE]       send FILE to PORT",
            "  recv PORT FILE [LINE] [--count N] [--idle S]",
            "                              receive into FILE until N bytes, or S seconds (default 5)",
            "                              without data once data has come",
            "  serve PORT [--listen ADDR:PORT] [--rfc2217] [LINE]",
            "                              share PORT over TCP with one client at a time (raw, or",
            "                              RFC 2217 with --rfc2217); listens on " + Serve.DEFAULT_LISTEN + " unless told",
            "  selftest [--bytes N]        check the library over a virtual null-modem cable",
            "  doctor [PORT] [--json]      why a port cannot be opened or behaves oddly, and the fixes",
            "  help [COMMAND]              this text, or all about one command",
            "  --version                   the versions of the jar and of the native library",
            "  --verbose (with any command) the native library's diagnostic lines on standard error",
            "LINE: --baud N (any rate)  --data 5|6|7|8  --parity none|even|odd|mark|space",
            "      --stop 1|1.5|2  --flow none|rtscts|xonxoff  --rs485 (RTS raised while sending)",
            "      (default 9600 8N1, no flow control)",
            "PORT: a device, rfc2217://HOST:PORT (telnet serial port control) or socket://HOST:PORT (raw TCP)");

    /** A mistake in the command line; exit status 2. */
    static final class UsageException extends Exception {
        private static final long serialVersionUID = 1L;

        UsageException(String message) {
            super(message);
        }
    }

    /** A failure worth one line to the user; exit status 1. */
    static final class ToolException extends Exception {
        private static final long serialVersionUID = 1L;

        ToolException(String message) {
            super(message);
        }
    }

    private Halcyon() {}

    public static void main(String[] args) {
        int status = run(args, System.out, System.err);
        System.out.flush();
        System.exit(status);
    }

    /** Runs one command; returns the exit status. Only {@code term} needs the real terminal. */
    static int run(String[] args, PrintStream out, PrintStream err) {
        List<String> words = new ArrayList<>(Arrays.asList(args));
        NativeLog.configure(words.removeIf(NativeLog.VERBOSE::equals), err);
        args = words.toArray(new String[0]);
        try {
            if (args.length == 0) {
                throw new UsageException("no command given");
            }
            String command = args[0];
            Arguments rest = new Arguments(args, 1);
            switch (command) {
                case "list":
                    return list(rest, out, err);
                case "term":
                    return Term.run(rest);
                case "send":
                    return send(rest, err);
                case "recv":
                    return receive(rest, err);
                case "serve":
                    return Serve.run(rest, out);
                case "selftest":
                    return SelfTest.run(rest, out);
                case "doctor":
                    return Doctor.run(rest, out);
                case "--version":
                    return version(out);
                case "help":
                case "--help":
                case "-h":
                    out.println(rest.hasMore() ? commandHelp(rest.next()) : USAGE);
                    rest.done();
                    return 0;
                default:
                    throw new UsageException("unknown command '" + command + "'");
            }
        } catch (UsageException e) {
            err.println("halcyon: " + e.getMessage() + " (try 'halcyon help')");
            return 2;
        } catch (UnsupportedPortOperationException e) {
            err.println("halcyon: the port does not support these settings: " + e.getMessage());
            return 1;
        } catch (ToolException | IOException e) {
            err.println("halcyon: " + e.getMessage());
            return 1;
        } catch (LinkageError e) {
            err.println("halcyon: the native library cannot be loaded: " + e.getMessage());
            return 1;
        } catch (RuntimeException e) {
            err.println("halcyon: internal error: " + e);
            return 70;
        } catch (Exception e) {
            err.println("halcyon: " + e.getMessage());
            return 1;
        }
    }

    /**
     * The jar's version first, so it shows even when the native library cannot be loaded. On a
     * platform the jar has no library for, that is said instead of the library's version, and the
     * command succeeds: the jar works there for remote ports.
     */
    private static int version(PrintStream out) {
        out.println("halcyon-comm " + HalcyonLibrary.version());
        out.flush();
        Optional<String> missing = PortDiscovery.unavailableReason();
        if (missing.isPresent()) {
            out.println("native library: " + withRemoteNote(missing.get()));
            return 0;
        }
        out.println("native library " + HalcyonLibrary.nativeVersion() + " (" + HalcyonLibrary.nativeLocation() + ")");
        return 0;
    }

    /** All about one command. */
    static String commandHelp(String command) throws UsageException {
        switch (command) {
            case "term":
                return TermOptions.USAGE;
            case "list":
                return String.join("\n",
                        "usage: halcyon list [--map FILE] [-v | --json | --watch]",
                        "Lists the serial and parallel ports this machine has (in a session, the session's own),",
                        "one name a line, each name one that the other commands open.",
                        "  --map FILE   the port map of the session (logical names such as COM1)",
                        "  -v, --json   what is behind each serial port: a table, or JSON",
                        "  --watch      the table, then one line per serial port arriving (+) or going (-),",
                        "               until Ctrl-C or SIGTERM");
            case "send":
                return String.join("\n",
                        "usage: halcyon send PORT FILE [LINE]",
                        "Sends FILE to PORT, with a progress line on standard error, and returns once the",
                        "device has transmitted every byte.",
                        LINE_HELP);
            case "recv":
                return String.join("\n",
                        "usage: halcyon recv PORT FILE [LINE] [--count N] [--idle S]",
                        "Writes what PORT receives into FILE (replacing it) until N bytes have come, or the",
                        "device has been quiet for S seconds (default 5) once data has come, or it hangs up.",
                        LINE_HELP);
            case "selftest":
                return String.join("\n",
                        "usage: halcyon selftest [--bytes N]",
                        "Joins two virtual serial ports with a null-modem cable (pty pairs, no hardware), sends",
                        "N bytes (default 1 MiB) each way at several line settings with every byte checked,",
                        "and prints throughput and round-trip times.");
            case "doctor":
                return String.join("\n",
                        "usage: halcyon doctor [PORT] [--json]",
                        "Looks at PORT (without PORT: at every serial port listed) without opening it, and says",
                        "what stands in the way: access (the device's group and mode against this user's groups),",
                        "the processes holding it (pid and command; known port-grabbers flagged), ModemManager",
                        "probing it, the native library's cache on a noexec mount, the USB latency timer, a stable",
                        "name; then prints the udev rule that names the device by its serial number and keeps",
                        "ModemManager away. Nothing is changed. Exit status 0 when nothing is wrong, 1 otherwise.",
                        "  --json   the findings as JSON");
            case "help":
                return "usage: halcyon help [COMMAND]";
            default:
                // A command without a page of its own: its lines of the summary.
                StringBuilder lines = new StringBuilder();
                boolean in = false;
                for (String line : USAGE.split("\n")) {
                    if (line.startsWith("  " + command + " ") || line.equals("  " + command)) {
                        in = true;
                    } else if (!line.startsWith("                ")) {
                        in = false;
                    }
                    if (in) {
                        lines.append(line).append('\n');
                    }
                }
                if (lines.length() == 0) {
                    throw new UsageException("no help for '" + command + "': not a command");
                }
                return "usage: halcyon " + lines.toString().trim() + "\n" + LINE_HELP;
        }
    }

    static final String LINE_HELP = String.join("\n",
            "LINE: --baud N (any rate)  --data 5|6|7|8  --parity none|even|odd|mark|space  --stop 1|1.5|2",
            "      --flow none|rtscts|xonxoff  --rs485 (RTS raised while sending)");

    /** The reason the native library is missing, with what works without it. */
    private static String withRemoteNote(String reason) {
        return reason + "; remote ports (rfc2217://, socket://) work without it";
    }

    private static int list(Arguments args, PrintStream out, PrintStream err) throws UsageException, IOException {
        Path map = null;
        boolean verbose = false;
        boolean json = false;
        boolean watch = false;
        while (args.hasMore()) {
            String option = args.next();
            if (option.equals("--map")) {
                map = Paths.get(args.value(option));
            } else if (option.equals("-v")) {
                verbose = true;
            } else if (option.equals("--json")) {
                json = true;
            } else if (option.equals("--watch")) {
                watch = true;
            } else {
                throw new UsageException("unknown option '" + option + "' for list");
            }
        }
        if (watch && (json || map != null)) {
            throw new UsageException("--watch goes with neither --json nor --map");
        }
        // The listings below are empty then; the reason goes beside them, off the listing's own output.
        PortDiscovery.unavailableReason().ifPresent(reason ->
                err.println("halcyon: no local ports: " + withRemoteNote(reason)));
        if (watch) {
            try {
                return PortTable.watch(out);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
                return 0;
            }
        }
        if (json) {
            PortTable.printJson(PortDiscovery.describeSerialPorts(), out);
            return 0;
        }
        if (verbose) {
            PortTable.printTable(PortDiscovery.describeSerialPorts(), out);
            return 0;
        }
        List<String> serial = PortDiscovery.serialPorts(map);
        List<String> parallel = PortDiscovery.parallelPorts();
        out.println("serial ports:" + (serial.isEmpty() ? " none" : ""));
        for (String name : serial) {
            out.println("  " + name);
        }
        out.println("parallel ports:" + (parallel.isEmpty() ? " none" : ""));
        for (String name : parallel) {
            out.println("  " + name);
        }
        return 0;
    }

    /** Opens a port, turning the API's exceptions into one-line messages. */
    static SerialPort openPort(String name, SerialPortSettings settings) throws IOException, ToolException {
        try {
            return SerialPort.open(name, settings);
        } catch (UnsupportedPortOperationException e) {
            throw new ToolException(name + " does not support " + settings + ": " + e.getMessage());
        }
    }

    private static int send(Arguments args, PrintStream err) throws Exception {
        String portName = args.port();
        Path file = args.file();
        SerialPortSettings settings = args.settings();
        args.done();
        if (!Files.isRegularFile(file) || !Files.isReadable(file)) {
            throw new ToolException("cannot read " + file + (Files.exists(file) ? "" : ": no such file"));
        }
        long size = Files.size(file);
        try (InputStream in = openInput(file); SerialPort port = openPort(portName, settings)) {
            // About a tenth of a second of line time per write, so the progress moves smoothly.
            int chunk = (int) Math.max(64, Math.min(16384, settings.baudRate() / 100L));
            byte[] buffer = new byte[chunk];
            Progress progress = new Progress(err, "sent", size);
            long sent = 0;
            int n;
            while ((n = in.read(buffer)) > 0) {
                port.write(buffer, 0, n);
                sent += n;
                progress.update(sent);
            }
            port.drain();
            progress.finish(sent);
        }
        return 0;
    }

    private static InputStream openInput(Path file) throws ToolException {
        try {
            return Files.newInputStream(file);
        } catch (IOException e) {
            throw new ToolException("cannot read " + file + ": " + reason(e));
        }
    }

    private static int receive(Arguments args, PrintStream err) throws Exception {
        String portName = args.port();
        Path file = args.file();
        long count = -1;
        double idleSeconds = 5;
        List<String> line = new ArrayList<>();
        while (args.hasMore()) {
            String option = args.next();
            if (option.equals("--count")) {
                count = args.longValue(option, 1);
            } else if (option.equals("--idle")) {
                idleSeconds = args.doubleValue(option);
            } else if (option.equals(Arguments.RS485)) {
                line.add(option);
            } else if (Arguments.isLineOption(option)) {
                line.add(option);
                line.add(args.value(option));
            } else {
                throw new UsageException("unknown option '" + option + "' for recv");
            }
        }
        SerialPortSettings settings = new Arguments(line.toArray(new String[0]), 0).settings();
        Path parent = file.toAbsolutePath().getParent();
        if (Files.isDirectory(file) || (Files.exists(file) && !Files.isWritable(file))
                || parent == null || !Files.isDirectory(parent) || !Files.isWritable(parent)) {
            throw new ToolException("cannot write " + file);
        }
        try (SerialPort port = openPort(portName, settings);
                OutputStream out = openOutput(file)) {
            byte[] buffer = new byte[16384];
            Progress progress = new Progress(err, "received", count);
            long received = 0;
            long lastData = 0;
            long idleNanos = (long) (idleSeconds * 1e9);
            boolean hungUp = false;
            while (count < 0 || received < count) {
                int want = count < 0 ? buffer.length : (int) Math.min(buffer.length, count - received);
                int n = port.read(buffer, 0, want, 200);
                if (n < 0) {
                    hungUp = true;
                    break;
                }
                long now = System.nanoTime();
                if (n > 0) {
                    out.write(buffer, 0, n);
                    received += n;
                    lastData = now;
                    progress.update(received);
                } else if (received > 0 && now - lastData >= idleNanos) {
                    break;
                }
            }
            progress.finish(received);
            // The file holds what came; the status says whether that is all that was asked for.
            if (hungUp) {
                throw new ToolException(portName + ": device hung up after " + received + " bytes");
            }
            if (count >= 0 && received < count) {
                throw new ToolException(portName + ": received " + received + " of " + count
                        + " bytes, then nothing for " + idleSeconds + " s");
            }
        }
        return 0;
    }

    private static OutputStream openOutput(Path file) throws ToolException {
        try {
            return Files.newOutputStream(file, StandardOpenOption.CREATE, StandardOpenOption.TRUNCATE_EXISTING,
                    StandardOpenOption.WRITE);
        } catch (IOException e) {
            throw new ToolException("cannot write " + file + ": " + reason(e));
        }
    }

    static String reason(IOException e) {
        if (e instanceof NoSuchFileException) {
            return "no such file";
        }
        if (e instanceof java.nio.file.AccessDeniedException) {
            return "permission denied";
        }
        return e.getMessage();
    }
}
