// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.tool;

import com.corvid.comm.HalcyonLibrary;
import com.corvid.comm.PortDescriptor;
import com.corvid.comm.PortDiscovery;
import com.corvid.comm.SerialPort;
import com.corvid.comm.SerialPortSettings;
import com.corvid.comm.UnsupportedPortOperationException;
import java.io.FilterInputStream;
import java.io.FilterOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.InterruptedIOException;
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
import java.util.Map;
import java.util.Optional;
import java.util.concurrent.ArrayBlockingQueue;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.TimeUnit;
import java.util.function.BooleanSupplier;
import java.util.stream.Collectors;

/**
 * The halcyon command: lists ports, talks to a port interactively, sends and receives files and
 * checks the whole path over a virtual null-modem cable.
 */
public final class Halcyon {
    /** What the exit status means, in every help text. */
    static final String EXIT_HELP =
            "exit status: 0 done, 1 failed (port, file, device), 2 usage error (command line)";

    static final String USAGE = String.join("\n",
            "usage: halcyon COMMAND [ARGS]",
            "  list [PATTERN] [--usb VID:PID] [--map FILE]",
            "                              the serial and parallel ports (FILE: port map)",
            "  list -v | --json            what is behind each serial port: table or JSON",
            "  list --watch                the serial ports, then each arrival and removal",
            "  term PORT [RATE] [LINE] [OPTIONS]",
            "                              interactive terminal on PORT (see help term)",
            "  send PORT FILE|- [RATE] [LINE] [--timeout MS]",
            "                              send FILE (-: standard input) to PORT",
            "  recv PORT FILE|- [RATE] [LINE] [--count N] [--idle S] [--timeout MS]",
            "                              receive into FILE (-: standard output) until N",
            "                              bytes, or S seconds (default 5) without data",
            "  serve PORT [--listen ADDR:PORT] [--rfc2217] [OPTIONS] [LINE]",
            "  serve --config FILE",
            "                              share PORT over TCP: one owner at a time (raw, or",
            "                              RFC 2217), read-only watchers, limits, TLS; many",
            "                              ports from FILE (see help serve)",
            "  spy PORT [RATE] [LINE] [--pty [--link PATH]] [--log FILE]",
            "                              print PORT's traffic both ways with the time; with",
            "                              --pty between PORT and a program (see help spy)",
            "  selftest [--bytes N]        check the library over a virtual null-modem cable",
            "  doctor [PORT] [--json]      why a port cannot be opened or behaves oddly",
            "  help [COMMAND]              this text, or all about one command",
            "  COMMAND --help, -h          all about one command",
            "  --version                   the versions of the jar and of the native library",
            "  --verbose                   (with any command) the native library's diagnostic",
            "                              lines on standard error",
            "LINE: --baud N, -b N (any rate)  --data 5|6|7|8  --stop 1|1.5|2",
            "      --parity none|even|odd|mark|space  --flow none|rtscts|xonxoff",
            "      --rs485 (RTS raised while sending); --opt=value is --opt value",
            "      (default 9600 8N1, no flow control)",
            "RATE: the rate as a bare number (115200), the same as --baud 115200",
            "PORT: a device, rfc2217://HOST:PORT (telnet serial port control),",
            "      socket://HOST:PORT (raw TCP), rfc2217+tls://HOST:PORT or",
            "      socket+tls://HOST:PORT (over TLS), spy:PORT (with a traffic log)",
            EXIT_HELP);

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
        int status = run(args, System.in, System.out, System.err, TerminalMode::errorIsTerminal);
        System.out.flush();
        System.exit(status);
    }

    /** Runs one command with this process's standard input and no progress bar; the exit status. */
    static int run(String[] args, PrintStream out, PrintStream err) {
        return run(args, System.in, out, err, () -> false);
    }

    /**
     * Runs one command; returns the exit status. Only {@code term} needs the real terminal.
     * {@code errIsTerminal} is asked only by commands that draw a progress bar.
     */
    static int run(String[] args, InputStream in, PrintStream out, PrintStream err, BooleanSupplier errIsTerminal) {
        List<String> words = new ArrayList<>(Arrays.asList(args));
        NativeLog.configure(words.removeIf(NativeLog.VERBOSE::equals), err);
        args = words.toArray(new String[0]);
        try {
            if (args.length == 0) {
                throw new UsageException("no command given");
            }
            String command = args[0];
            Arguments rest = new Arguments(args, 1);
            if (COMMANDS.contains(command) && rest.asksForHelp()) {
                out.println(commandHelp(command));
                return 0;
            }
            switch (command) {
                case "list":
                    return list(rest, out, err);
                case "term":
                    return Term.run(rest);
                case "send":
                    return send(rest, in, err, errIsTerminal.getAsBoolean());
                case "recv":
                    return receive(rest, out, err, errIsTerminal.getAsBoolean());
                case "serve":
                    return Serve.run(rest, out);
                case "spy":
                    return Spy.run(rest, out, err);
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

    /** The commands; "COMMAND --help" (or -h) anywhere on their line prints their help. */
    static final List<String> COMMANDS = List.of("list", "term", "send", "recv", "serve", "spy", "selftest", "doctor");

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
            case "spy":
                return Spy.USAGE;
            case "serve":
                return Serve.USAGE;
            case "list":
                return String.join("\n",
                        "usage: halcyon list [PATTERN] [--usb VID:PID] [--map FILE]",
                        "                    [-v | --json | --watch]",
                        "Lists the serial and parallel ports this machine has (in a session, the",
                        "session's own), one name a line, each name one that the other commands open.",
                        "  PATTERN      only the ports whose name or path matches (* and ? as in",
                        "               the shell, quoted: 'ttyUSB*', '/dev/ttyS?')",
                        "  --usb VID:PID  only the USB serial ports of that vendor and product",
                        "               (hex: 0403:6001)",
                        "  --map FILE   the port map of the session (logical names such as COM1)",
                        "  -v, --json   what is behind each serial port: a table, or JSON",
                        "  --watch      the table, then one line per serial port arriving (+) or",
                        "               going (-), until Ctrl-C or SIGTERM");
            case "send":
                return String.join("\n",
                        "usage: halcyon send PORT FILE|- [RATE] [LINE] [--timeout MS]",
                        "Sends FILE (-: standard input) to PORT, with a progress line on standard",
                        "error (redrawn on a terminal, else written once at the end), and returns once",
                        "the device has transmitted every byte.",
                        "  --timeout MS  the whole send may take that long; then it stops and fails,",
                        "                saying how many bytes were sent",
                        LINE_HELP, EXIT_HELP);
            case "recv":
                return String.join("\n",
                        "usage: halcyon recv PORT FILE|- [RATE] [LINE] [--count N] [--idle S]",
                        "                    [--timeout MS]",
                        "Writes what PORT receives into FILE (replacing it; -: standard output) until",
                        "N bytes have come, or the device has been quiet for S seconds (default 5), or",
                        "it hangs up. The quiet time counts from the start too: nothing at all in S",
                        "seconds is a failure.",
                        "  --timeout MS  receive for at most that long; not done by then is a failure",
                        "A failure keeps what came and says how much that was.",
                        LINE_HELP, EXIT_HELP);
            case "selftest":
                return String.join("\n",
                        "usage: halcyon selftest [--bytes N]",
                        "Joins two virtual serial ports with a null-modem cable (pty pairs, no",
                        "hardware), sends N bytes (default 1 MiB) each way at several line settings",
                        "with every byte checked, and prints throughput and round-trip times.");
            case "doctor":
                return String.join("\n",
                        "usage: halcyon doctor [PORT] [--json]",
                        "Looks at PORT (without PORT: at every serial port listed) without opening it,",
                        "and says what stands in the way: access (the device's group and mode against",
                        "this user's groups), the processes holding it (pid and command; known",
                        "port-grabbers flagged), ModemManager probing it, the native library's cache",
                        "on a noexec mount, the USB latency timer, a stable name; then prints the udev",
                        "rule that names the device by its serial number and keeps ModemManager away.",
                        "Nothing is changed. Exit status 0 when nothing is wrong, 1 otherwise.",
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
                return "usage: halcyon " + lines.toString().trim() + "\n" + LINE_HELP + "\n" + EXIT_HELP;
        }
    }

    static final String LINE_HELP = String.join("\n",
            "RATE: the rate as a bare number (115200), the same as --baud 115200",
            "LINE: --baud N, -b N (any rate)  --data 5|6|7|8  --stop 1|1.5|2",
            "      --parity none|even|odd|mark|space  --flow none|rtscts|xonxoff",
            "      --rs485 (RTS raised while sending); --opt=value is --opt value");

    /** The reason the native library is missing, with what works without it. */
    private static String withRemoteNote(String reason) {
        return reason + "; remote ports (rfc2217://, socket://) work without it";
    }

    private static int list(Arguments args, PrintStream out, PrintStream err) throws UsageException, IOException {
        Path map = null;
        boolean verbose = false;
        boolean json = false;
        boolean watch = false;
        PortTable.Filter filter = new PortTable.Filter();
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
            } else if (option.equals("--usb")) {
                filter.usb(option, args.value(option));
            } else if (!option.startsWith("-")) {
                filter.pattern(option);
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
                return PortTable.watch(out, filter);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
                return 0;
            }
        }
        if (json) {
            PortTable.printJson(filter.select(PortDiscovery.describeSerialPorts()), out);
            return 0;
        }
        if (verbose) {
            PortTable.printTable(filter.select(PortDiscovery.describeSerialPorts()), out);
            return 0;
        }
        List<String> serial = PortDiscovery.serialPorts(map);
        if (filter.byUsb()) {
            // Only a described port has USB ids; the names in the listing are kept in its order.
            List<String> usb = new ArrayList<>();
            for (PortDescriptor d : filter.select(PortDiscovery.describeSerialPorts())) {
                usb.add(d.device());
            }
            serial = serial.stream().filter(usb::contains).collect(Collectors.toList());
        }
        List<String> parallel = filter.byUsb() ? List.of() : PortDiscovery.parallelPorts();
        serial = filter.selectNames(serial);
        parallel = filter.selectNames(parallel);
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

    /** Opens a port, turning the API's exceptions into one-line messages that name the value refused. */
    static SerialPort openPort(String name, SerialPortSettings settings) throws IOException, ToolException {
        try {
            return SerialPort.open(name, settings);
        } catch (UnsupportedPortOperationException e) {
            throw new ToolException(name + " does not support " + settings + ": " + namingValue(e.getMessage(), settings));
        }
    }

    /** The device's refusal of one setting, with the value of that setting. */
    static String namingValue(String refusal, SerialPortSettings settings) {
        if (refusal == null) {
            return "refused";
        }
        if (refusal.startsWith("Baud rate not supported")) {
            return refusal + ": " + settings.baudRate();
        }
        if (refusal.startsWith("databit value not supported")) {
            return refusal + ": " + settings.dataBits() + " (5, 6, 7 or 8)";
        }
        if (refusal.startsWith("stopbit value not supported")) {
            return refusal + ": " + settings.stopBits();
        }
        if (refusal.startsWith("parity value not supported")) {
            return refusal + ": " + settings.parity();
        }
        return refusal;
    }

    private static int send(Arguments args, InputStream stdin, PrintStream err, boolean live) throws Exception {
        String portName = args.port();
        String source = args.fileName();
        Map<String, String> own = args.rest("send", TIMEOUT);
        SerialPortSettings settings = args.settings();
        long timeoutMillis = own.containsKey(TIMEOUT) ? Arguments.longValue(TIMEOUT, own.get(TIMEOUT), 1) : -1;
        boolean fromStdin = source.equals(Arguments.STANDARD_STREAM);
        Path file = Paths.get(source);
        long size = -1;
        if (!fromStdin) {
            if (!Files.isRegularFile(file) || !Files.isReadable(file)) {
                throw new ToolException("cannot read " + file + (Files.exists(file) ? "" : ": no such file"));
            }
            size = Files.size(file);
        }
        try (InputStream in = fromStdin ? new FilterInputStream(stdin) {
                    @Override
                    public void close() {} // standard input stays open
                } : openInput(file);
                SerialPort port = openPort(portName, settings)) {
            // About a tenth of a second of line time per write, so the progress moves smoothly.
            int chunk = (int) Math.max(64, Math.min(16384, settings.baudRate() / 100L));
            byte[] buffer = new byte[chunk];
            Progress progress = new Progress(err, live, "sent", size);
            Deadline deadline = new Deadline(timeoutMillis);
            long sent = 0;
            // With a time limit the input is read on a thread of its own, so that a pipe that
            // stays open without sending cannot hold the send past it.
            try (TimedInput timed = deadline.isSet() ? new TimedInput(in, chunk) : null) {
                while (true) {
                    byte[] data = buffer;
                    int n;
                    if (timed == null) {
                        n = in.read(buffer);
                    } else {
                        data = timed.next(deadline);
                        if (data == null) {
                            progress.finish(sent);
                            throw sendTimedOut(portName, sent, size, timeoutMillis);
                        }
                        n = data.length;
                    }
                    if (n <= 0) {
                        break;
                    }
                    try {
                        port.setWriteTimeout(deadline.leftMillis());
                        port.write(data, 0, n);
                    } catch (InterruptedIOException e) {
                        if (!deadline.isSet()) {
                            throw e;
                        }
                        sent += e.bytesTransferred;
                        progress.finish(sent);
                        throw sendTimedOut(portName, sent, size, timeoutMillis);
                    }
                    sent += n;
                    progress.update(sent);
                }
            }
            if (!drain(port, deadline)) {
                progress.finish(sent);
                throw sendTimedOut(portName, sent, size, timeoutMillis);
            }
            progress.finish(sent);
        }
        return 0;
    }

    static final String TIMEOUT = "--timeout";

    /** Waits for the output to go out, within the deadline when there is one; false when it ran out. */
    private static boolean drain(SerialPort port, Deadline deadline) throws IOException {
        if (!deadline.isSet()) {
            port.drain();
            return true;
        }
        try {
            return port.drain(Math.max(0, deadline.leftMillis()));
        } catch (UnsupportedPortOperationException e) {
            // A port that cannot tell when its output has gone: its writes returning is the end.
            return true;
        }
    }

    private static ToolException sendTimedOut(String portName, long sent, long size, long timeoutMillis) {
        return new ToolException(portName + ": time is up: " + sent + (size >= 0 ? " of " + size : "")
                + " bytes sent in " + timeoutMillis + " ms (the device took no more)");
    }

    /** An input read on a daemon thread, handed over in chunks, so that waiting for it can end. */
    private static final class TimedInput implements AutoCloseable {
        private static final byte[] END = new byte[0];
        private final BlockingQueue<byte[]> chunks = new ArrayBlockingQueue<>(4);
        private final Thread reader;
        private volatile IOException failure;

        TimedInput(InputStream in, int chunk) {
            reader = new Thread(() -> {
                try {
                    byte[] b = new byte[chunk];
                    int n;
                    while ((n = in.read(b)) >= 0) {
                        if (n > 0) {
                            chunks.put(Arrays.copyOf(b, n));
                        }
                    }
                } catch (InterruptedIOException | InterruptedException e) {
                    return; // the send has ended
                } catch (IOException e) {
                    failure = e;
                }
                try {
                    chunks.put(END);
                } catch (InterruptedException e) {
                    // the send has ended
                }
            }, "halcyon-send-input");
            reader.setDaemon(true);
            reader.start();
        }

        /** The next bytes read; empty at the end of the input; null when the deadline passed first. */
        byte[] next(Deadline deadline) throws IOException {
            byte[] data;
            try {
                data = chunks.poll(deadline.leftMillis(), TimeUnit.MILLISECONDS);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
                throw new InterruptedIOException("interrupted");
            }
            if (data == null || deadline.passed()) {
                return null;
            }
            if (data == END && failure != null) {
                throw failure;
            }
            return data;
        }

        /** Ends the reading thread once it is not inside a read that cannot be interrupted. */
        @Override
        public void close() {
            reader.interrupt();
        }
    }

    /** The time left of a limit in milliseconds; without a limit, none. */
    private static final class Deadline {
        private final long end;
        private final boolean set;

        Deadline(long millis) {
            set = millis > 0;
            end = set ? System.nanoTime() + millis * 1_000_000L : 0;
        }

        boolean isSet() {
            return set;
        }

        /** Milliseconds left, at least 1 so that a timeout of 0 (do not wait) is never asked; -1 without a limit. */
        int leftMillis() {
            if (!set) {
                return -1;
            }
            return (int) Math.max(1, Math.min(Integer.MAX_VALUE, (end - System.nanoTime() + 999_999) / 1_000_000));
        }

        boolean passed() {
            return set && System.nanoTime() - end >= 0;
        }
    }

    private static InputStream openInput(Path file) throws ToolException {
        try {
            return Files.newInputStream(file);
        } catch (IOException e) {
            throw new ToolException("cannot read " + file + ": " + reason(e));
        }
    }

    private static int receive(Arguments args, PrintStream stdout, PrintStream err, boolean live) throws Exception {
        String portName = args.port();
        String target = args.fileName();
        Map<String, String> own = args.rest("recv", "--count", "--idle", TIMEOUT);
        SerialPortSettings settings = args.settings();
        long count = own.containsKey("--count") ? Arguments.longValue("--count", own.get("--count"), 1) : -1;
        double idleSeconds = own.containsKey("--idle") ? Arguments.doubleValue("--idle", own.get("--idle")) : 5;
        long timeoutMillis = own.containsKey(TIMEOUT) ? Arguments.longValue(TIMEOUT, own.get(TIMEOUT), 1) : -1;
        boolean toStdout = target.equals(Arguments.STANDARD_STREAM);
        Path file = Paths.get(target);
        if (!toStdout) {
            checkWritable(file);
        }
        try (SerialPort port = openPort(portName, settings);
                OutputStream out = toStdout ? new FilterOutputStream(stdout) {
                    @Override
                    public void write(byte[] b, int off, int len) {
                        stdout.write(b, off, len);
                    }

                    @Override
                    public void close() {
                        stdout.flush(); // standard output stays open
                    }
                } : openOutput(file)) {
            byte[] buffer = new byte[16384];
            Progress progress = new Progress(err, live, "received", count);
            Deadline deadline = new Deadline(timeoutMillis);
            long received = 0;
            // The quiet time counts from the start, so that a device that never sends ends it too.
            long lastData = System.nanoTime();
            long idleNanos = (long) (idleSeconds * 1e9);
            boolean hungUp = false;
            boolean timedOut = false;
            while (count < 0 || received < count) {
                if (deadline.passed()) {
                    timedOut = true;
                    break;
                }
                int want = count < 0 ? buffer.length : (int) Math.min(buffer.length, count - received);
                int wait = deadline.isSet() ? Math.min(200, deadline.leftMillis()) : 200;
                int n = port.read(buffer, 0, want, wait);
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
                } else if (now - lastData >= idleNanos) {
                    break;
                }
            }
            progress.finish(received);
            // The file holds what came; the status says whether that is all that was asked for.
            String of = received + (count >= 0 ? " of " + count : "") + " bytes";
            if (hungUp) {
                throw new ToolException(portName + ": device hung up after " + received + " bytes");
            }
            if (timedOut) {
                throw new ToolException(portName + ": time is up: "
                        + (received == 0 ? "nothing received" : of + " received") + " in " + timeoutMillis + " ms");
            }
            if (received == 0) {
                throw new ToolException(portName + ": nothing received in " + seconds(idleSeconds) + " s");
            }
            if (count >= 0 && received < count) {
                throw new ToolException(portName + ": received " + of + ", then nothing for " + idleSeconds + " s");
            }
        }
        return 0;
    }

    /** Seconds as given: 5 for 5.0, 0.3 for 0.3. */
    private static String seconds(double value) {
        return value == Math.rint(value) && value < 1e15 ? String.valueOf((long) value) : String.valueOf(value);
    }

    /** Refuses a file that cannot be written, with the reason, before the port is opened. */
    private static void checkWritable(Path file) throws ToolException {
        Path parent = file.toAbsolutePath().getParent();
        String refused = "cannot write " + file + ": ";
        if (Files.isDirectory(file)) {
            throw new ToolException(refused + "is a directory");
        }
        if (parent == null || !Files.exists(parent)) {
            throw new ToolException(refused + "no such directory " + (parent == null ? file : parent));
        }
        if (!Files.isDirectory(parent)) {
            throw new ToolException(refused + parent + " is not a directory");
        }
        if ((Files.exists(file) && !Files.isWritable(file)) || (!Files.exists(file) && !Files.isWritable(parent))) {
            throw new ToolException(refused + "permission denied");
        }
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
