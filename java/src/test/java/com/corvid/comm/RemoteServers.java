// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import java.io.IOException;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import java.util.function.Predicate;

/**
 * Real serial-over-network programs for the remote-port tests, started on loopback: ser2net,
 * pyserial's example server and client, and our own halcyon serve in a child JVM.
 */
final class RemoteServers {
    static final String SER2NET = "/usr/sbin/ser2net";
    static final String PYTHON = "/usr/bin/python3";
    static final String PYSERIAL_SERVER = "/usr/share/doc/python3-serial/examples/rfc2217_server.py";

    private RemoteServers() {}

    static boolean hasSer2net() {
        return Files.isExecutable(Paths.get(SER2NET));
    }

    static boolean hasPyserial() {
        try {
            Process p = new ProcessBuilder(PYTHON, "-c", "import serial.rfc2217").redirectErrorStream(true).start();
            return p.waitFor(20, TimeUnit.SECONDS) && p.exitValue() == 0;
        } catch (IOException e) {
            return false;
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            return false;
        }
    }

    /** A TCP port that was free on loopback a moment ago. */
    static int freePort() throws IOException {
        try (ServerSocket s = new ServerSocket(0, 1, InetAddress.getLoopbackAddress())) {
            return s.getLocalPort();
        }
    }

    /** A started server process; killed (and waited for) on close. */
    static final class Server implements AutoCloseable {
        final Process process;
        final int port;
        final Path log;

        Server(Process process, int port, Path log) {
            this.process = process;
            this.port = port;
            this.log = log;
        }

        String log() throws IOException {
            return Files.exists(log) ? Files.readString(log, StandardCharsets.UTF_8) : "";
        }

        /** The log once it holds {@code text}, or as it is after 5 s. */
        String awaitLog(String text) throws IOException, InterruptedException {
            long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(5);
            String now = log();
            while (!now.contains(text) && System.nanoTime() < deadline) {
                Thread.sleep(20);
                now = log();
            }
            return now;
        }

        /** SIGKILL, as when the server machine dies; returns once the process is gone. */
        void kill() {
            process.destroyForcibly();
            try {
                process.waitFor(10, TimeUnit.SECONDS);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        }

        @Override
        public void close() {
            kill();
        }
    }

    /** ser2net with one connection: accepter {@code accepter} (PORT stands for the port), the pty slave. */
    static Server ser2net(Path dir, String accepter, String device) throws IOException, InterruptedException {
        int port = freePort();
        Path config = dir.resolve("ser2net-" + port + ".yaml");
        Files.writeString(config, String.join("\n",
                "connection: &port" + port,
                "  accepter: " + accepter.replace("PORT", Integer.toString(port)),
                "  connector: serialdev," + device + ",9600n81,local",
                ""));
        // -n: stay in the foreground, -u: no UUCP lock files, -d: log to standard error.
        return start(dir, port, "ser2net", SER2NET, "-n", "-d", "-u", "-c", config.toString());
    }

    /**
     * pyserial's example RFC 2217 server on the pty slave, bound to loopback only. It sets and
     * polls the modem lines, which a pty lacks: the modem-line stand-in fakes them, starting with
     * {@code modemLines} (TIOCM_* bits).
     */
    static Server pyserialServer(Path dir, String device, int modemLines) throws IOException, InterruptedException {
        int port = freePort();
        // The example binds every address; run it unchanged with its bind held to loopback.
        String shim = "import runpy, socket, sys\n"
                + "bind = socket.socket.bind\n"
                + "socket.socket.bind = lambda self, a: bind(self, ('127.0.0.1', a[1]))\n"
                + "sys.argv = sys.argv[1:]\n"
                + "runpy.run_path(sys.argv[0], run_name='__main__')\n";
        return start(dir, port, "pyserial-server", modemLinesStandin(modemLines), PYTHON, "-c", shim,
                PYSERIAL_SERVER, "-p", Integer.toString(port), device);
    }

    /**
     * The environment that preloads the modem-line stand-in into a child: its ioctl calls on a
     * pty then see the modem lines {@code modemLines} (TIOCM_* bits).
     */
    static Map<String, String> modemLinesStandin(int modemLines) {
        String standin = System.getProperty("halcyon.test.build") + "/standin/libmodem_lines_standin.so";
        return Map.of("LD_PRELOAD", standin, "HALCYON_FAKE_MODEM_LINES", Integer.toString(modemLines));
    }

    /** {@code halcyon serve DEVICE --listen 127.0.0.1:PORT ARGS...} in a child JVM. */
    static Server halcyonServe(Path dir, String device, String... args) throws IOException, InterruptedException {
        return halcyonServe(dir, Map.of(), device, args);
    }

    /** The same with {@code env} added to the child's environment. */
    static Server halcyonServe(Path dir, Map<String, String> env, String device, String... args)
            throws IOException, InterruptedException {
        int port = freePort();
        List<String> command = halcyon("serve", device, "--listen", "127.0.0.1:" + port);
        command.addAll(List.of(args));
        return start(dir, port, "serve", env, command.toArray(new String[0]));
    }

    /** The command line of the halcyon tool from the build, in a child JVM, with {@code args}. */
    static List<String> halcyon(String... args) {
        List<String> command = new ArrayList<>(List.of(javaCommand(), "-Djava.library.path="
                + System.getProperty("halcyon.test.build") + "/lib", "-cp",
                System.getProperty("halcyon.test.build") + "/java/halcyon-comm.jar", "com.corvid.comm.tool.Halcyon"));
        command.addAll(List.of(args));
        return command;
    }

    static String javaCommand() {
        return Paths.get(System.getProperty("java.home"), "bin", "java").toString();
    }

    private static Server start(Path dir, int port, String name, String... command)
            throws IOException, InterruptedException {
        return start(dir, port, name, Map.of(), command);
    }

    private static Server start(Path dir, int port, String name, Map<String, String> env, String... command)
            throws IOException, InterruptedException {
        Path log = dir.resolve(name + "-" + port + ".log");
        ProcessBuilder builder = new ProcessBuilder(command).redirectErrorStream(true).redirectOutput(log.toFile());
        builder.environment().putAll(env);
        Process process = builder.start();
        Server server = new Server(process, port, log);
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(20);
        while (!listening(port)) {
            if (!process.isAlive() || System.nanoTime() > deadline) {
                server.close();
                throw new IOException(name + " did not start listening on " + port + ":\n" + server.log());
            }
            Thread.sleep(20);
        }
        return server;
    }

    /** True when a socket listens on the loopback port (read from /proc, without connecting). */
    static boolean listening(int port) throws IOException {
        return anySocket(port, "0A"::equals);
    }

    /**
     * True when a TCP socket on the local {@code port} is in a state that {@code state} accepts
     * (the kernel's state code, "0A" listening, "06" TIME_WAIT, ...), as /proc lists them.
     */
    static boolean anySocket(int port, Predicate<String> state) throws IOException {
        String hex = String.format(":%04X", port);
        for (String table : new String[] {"/proc/net/tcp", "/proc/net/tcp6"}) {
            Path path = Paths.get(table);
            if (!Files.exists(path)) {
                continue;
            }
            for (String line : Files.readAllLines(path)) {
                String[] f = line.trim().split("\\s+");
                if (f.length > 3 && f[1].endsWith(hex) && state.test(f[3])) {
                    return true;
                }
            }
        }
        return false;
    }

    /** Runs a Python program to its end; returns its output, failing on a non-zero exit. */
    static String python(Path dir, String program, String... args) throws IOException, InterruptedException {
        List<String> command = new ArrayList<>(List.of(PYTHON, "-c", program));
        command.addAll(List.of(args));
        Path log = dir.resolve("python-" + System.nanoTime() + ".log");
        Process p = new ProcessBuilder(command).redirectErrorStream(true).redirectOutput(log.toFile()).start();
        if (!p.waitFor(60, TimeUnit.SECONDS)) {
            p.destroyForcibly();
            throw new IOException("python did not finish: " + Files.readString(log));
        }
        String out = Files.readString(log, StandardCharsets.UTF_8);
        if (p.exitValue() != 0) {
            throw new IOException("python exited " + p.exitValue() + ":\n" + out);
        }
        return out;
    }

    /** The speed of a terminal device as stty on its own descriptor reports it. */
    static int speed(String device) throws IOException, InterruptedException {
        Process p = new ProcessBuilder("stty", "-F", device, "speed").redirectErrorStream(true).start();
        String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8).trim();
        p.waitFor(10, TimeUnit.SECONDS);
        try {
            return Integer.parseInt(out);
        } catch (NumberFormatException e) {
            throw new IOException("stty -F " + device + " speed: " + out);
        }
    }
}
