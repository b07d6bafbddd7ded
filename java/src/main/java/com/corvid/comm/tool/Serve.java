// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.tool;

import com.corvid.comm.FollowOptions;
import com.corvid.comm.SerialPort;
import com.corvid.comm.UnsupportedPortOperationException;
import java.io.IOException;
import java.io.PrintStream;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.Socket;
import java.net.StandardSocketOptions;
import java.nio.channels.SelectionKey;
import java.nio.channels.Selector;
import java.nio.channels.ServerSocketChannel;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;

/**
 * {@code halcyon serve}: exposes local ports over TCP, as raw bytes or with the telnet serial
 * port control protocol (RFC 2217), optionally over TLS. One port from the command line, or
 * many from a configuration file ({@code --config FILE}, see {@link ServeConfig}), where each
 * port follows its device across unplugs. Each port has one owner at a time (a second one is
 * told who holds the port and since when) and, on a listener of its own, read-only watchers
 * ({@link ServedPort}). Only the ports' bytes and settings pass; nothing is ever executed.
 *
 * <p>One thread accepts the connections of every listener; each port has a thread that reads
 * its device, and each client a reader and a writer thread.
 */
final class Serve {
    static final String DEFAULT_LISTEN = ServeConfig.DEFAULT_LISTEN;

    /** The help page of the command. */
    static final String USAGE = String.join("\n",
            "usage: halcyon serve PORT [--listen ADDR:PORT] [--rfc2217] [OPTIONS] [LINE]",
            "       halcyon serve --config FILE",
            "Shares PORT over TCP with one owner at a time, who drives it (raw bytes, or RFC",
            "2217 with --rfc2217), and read-only watchers. A second owner is told who holds",
            "the port and since when. Listens on " + DEFAULT_LISTEN + " unless told.",
            "  --watch ADDR:PORT     watchers' listener: both directions as text lines",
            "                        ('<' from the device, '>' to it, '#' notices)",
            "  --watch-form raw      watchers get the device's bytes alone",
            "  --watchers N          at most N watchers (default 4)",
            "  --idle-timeout S      drop a client after S seconds with no byte either way",
            "  --stall-timeout S     drop an owner that takes no byte for S seconds while",
            "                        the device is held back for it (default 30; 0 none)",
            "  --handshake-timeout S TLS handshake, or RFC 2217 negotiation, within S (10)",
            "  --client-buffer BYTES each client's queue (default 262144); a watcher whose",
            "                        queue is full is dropped, the owner holds the device",
            "  --tls-keystore FILE   TLS with the server key in FILE (PKCS12), its password",
            "    --tls-password-file FILE | --tls-password-env NAME",
            "  --require-client-cert clients need a certificate that chains to",
            "    --tls-truststore FILE [--tls-truststore-password-file FILE | ...-env NAME]",
            "  --unencrypted-network listen off loopback without TLS",
            "  --config FILE         many ports: [port NAME] sections of KEY = VALUE lines,",
            "                        the keys being these options without their dashes,",
            "                        with device = PATH or a USB identity (usb-serial:SERIAL,",
            "                        VID:PID@LOCATION); each port follows its device across",
            "                        unplugs",
            "Clients: rfc2217://HOST:PORT, socket://HOST:PORT, over TLS rfc2217+tls:// and",
            "socket+tls:// (the JDK's standard TLS trust and key store properties).",
            Halcyon.LINE_HELP, Halcyon.EXIT_HELP);

    private Serve() {
    }

    /** The server's log (standard output), shared by the ports; a port's end wakes the acceptor. */
    static final class Log {
        private final PrintStream out;
        private volatile Selector acceptor;

        Log(PrintStream out) {
            this.out = out;
        }

        void line(String message) {
            synchronized (out) {
                out.println(message);
                out.flush();
            }
        }

        void portEnded(ServedPort port) {
            Selector s = acceptor;
            if (s != null) {
                s.wakeup();
            }
        }
    }

    static int run(Arguments args, PrintStream out) throws Exception {
        List<ServeConfig.Port> ports = new ArrayList<>();
        if (!args.hasMore()) {
            throw new Halcyon.UsageException("no port given");
        }
        String first = args.next();
        boolean fromFile = first.equals("--config");
        if (fromFile) {
            Path file = Path.of(args.value("--config"));
            if (args.hasMore()) {
                throw new Halcyon.UsageException("unexpected '" + args.next() + "' after --config FILE (the file"
                        + " holds every setting)");
            }
            ports.addAll(ServeConfig.read(file));
        } else {
            if (first.startsWith("--")) {
                throw new Halcyon.UsageException("no port given");
            }
            ports.add(commandLine(first, args));
        }
        List<ServedPort> served = new ArrayList<>();
        List<ServerSocketChannel> listeners = new ArrayList<>();
        Log log = new Log(out);
        try (Selector acceptor = Selector.open()) {
            for (ServeConfig.Port p : ports) {
                ServeTls tls = ServeTls.of(p);
                // The port first: a connection taken before it is open would find the device's first bytes gone.
                SerialPort port = open(p, fromFile);
                ServedPort s = new ServedPort(p, port, tls, log);
                served.add(s);
                ServerSocketChannel ownerListener = listen(p, p.listen, p.listenText, listeners);
                ServerSocketChannel watchListener = p.watch == null ? null : listen(p, p.watch, p.watchText, listeners);
                ownerListener.register(acceptor, SelectionKey.OP_ACCEPT, new Accept(s, ownerListener, false));
                if (watchListener != null) {
                    watchListener.register(acceptor, SelectionKey.OP_ACCEPT, new Accept(s, watchListener, true));
                }
                s.start(ownerListener);
                out.println("serving " + p.name + (p.name.equals(p.device) ? "" : " (" + p.device + ")") + " ("
                        + port.getSettings() + ") on " + hostPort(ownerListener.socket().getInetAddress(),
                        ownerListener.socket().getLocalPort()) + " " + p.describe());
                out.flush();
            }
            log.acceptor = acceptor;
            return acceptLoop(acceptor, served, fromFile);
        } finally {
            for (ServerSocketChannel l : listeners) {
                l.close();
            }
            for (ServedPort s : served) {
                s.port.close();
            }
        }
    }

    /** One port from the command line: PORT, then "--KEY VALUE" for the keys of a configuration file. */
    private static ServeConfig.Port commandLine(String device, Arguments args) throws Halcyon.UsageException {
        ServeConfig.Port p = new ServeConfig.Port();
        p.device = device;
        p.name = p.device;
        while (args.hasMore()) {
            String option = args.next();
            String key = option.startsWith("--") ? option.substring(2) : "";
            String value;
            switch (option) {
                case "--rfc2217":
                    key = "mode";
                    value = "rfc2217";
                    break;
                case "--require-client-cert":
                    key = "tls-client-auth";
                    value = "require";
                    break;
                case "--unencrypted-network":
                    value = "yes";
                    break;
                case "--rs485":
                    value = "yes";
                    break;
                default:
                    if (key.isEmpty() || key.equals("device")
                            || !(ServeConfig.KEYS.contains(key) || Arguments.isLineOption(option))) {
                        throw new Halcyon.UsageException("unexpected '" + option + "' for serve");
                    }
                    value = args.value(option);
            }
            try {
                ServeConfig.set(p, key, value);
            } catch (IllegalArgumentException e) {
                throw new Halcyon.UsageException("--" + e.getMessage());
            }
        }
        try {
            ServeConfig.check(p);
        } catch (IllegalArgumentException e) {
            throw new Halcyon.UsageException(e.getMessage());
        }
        return p;
    }

    private static ServerSocketChannel listen(ServeConfig.Port p, InetSocketAddress address, String text,
            List<ServerSocketChannel> listeners) throws IOException, Halcyon.ToolException {
        ServerSocketChannel server = ServerSocketChannel.open();
        listeners.add(server);
        server.setOption(StandardSocketOptions.SO_REUSEADDR, true);
        try {
            server.bind(address, 16);
        } catch (IOException e) {
            throw new Halcyon.ToolException((p.where.equals("the command line") ? "" : p.where + ": port " + p.name
                    + ": ") + "cannot listen on " + text + ": " + e.getMessage());
        }
        server.configureBlocking(false);
        return server;
    }

    /**
     * The command line's port is opened as it is and ends the server when it hangs up; a
     * configured port follows its device: when it goes away, reads and writes wait for it to
     * come back (an owner's bytes wait in its connection meanwhile).
     */
    private static SerialPort open(ServeConfig.Port p, boolean follow) throws IOException, Halcyon.ToolException {
        if (!follow) {
            return Halcyon.openPort(p.device, p.settings);
        }
        try {
            return SerialPort.openFollowing(p.device, p.settings,
                    FollowOptions.DEFAULT.withWrites(FollowOptions.Gap.WAIT));
        } catch (UnsupportedPortOperationException e) {
            throw new Halcyon.ToolException(p.where + ": port " + p.name + ": " + p.device + " does not support "
                    + p.settings + ": " + Halcyon.namingValue(e.getMessage(), p.settings));
        } catch (IOException e) {
            throw new Halcyon.ToolException(p.where + ": port " + p.name + ": " + e.getMessage());
        }
    }

    /** A listener's connections go to its port. */
    private static final class Accept {
        final ServedPort port;
        final ServerSocketChannel listener;
        final boolean watcher;

        Accept(ServedPort port, ServerSocketChannel listener, boolean watcher) {
            this.port = port;
            this.listener = listener;
            this.watcher = watcher;
        }
    }

    /**
     * Accepts connections for every port until the command line's port hangs up, or every
     * configured port has ended.
     */
    private static int acceptLoop(Selector acceptor, List<ServedPort> served, boolean fromFile)
            throws IOException, Halcyon.ToolException {
        for (;;) {
            for (ServedPort s : served) {
                if (s.ended() && !fromFile) {
                    throw new Halcyon.ToolException(s.port.getName() + " hung up");
                }
            }
            if (served.stream().allMatch(ServedPort::ended)) {
                throw new Halcyon.ToolException("every port has ended");
            }
            acceptor.select();
            for (SelectionKey key : acceptor.selectedKeys()) {
                Accept a = (Accept) key.attachment();
                if (a.port.ended()) {
                    key.cancel();
                    a.listener.close();
                    continue;
                }
                try {
                    a.port.accept(a.listener, a.watcher);
                } catch (IOException e) {
                    // Out of descriptors, say: the connection waits in the queue; look again a moment later.
                    a.port.logLine("cannot take a connection: " + e.getMessage());
                    pause();
                }
            }
            acceptor.selectedKeys().clear();
        }
    }

    private static void pause() {
        try {
            Thread.sleep(100);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }

    static String hostPort(InetAddress address, int port) {
        String host = address.getHostAddress();
        return (host.indexOf(':') >= 0 ? "[" + host + "]" : host) + ":" + port;
    }

    static String who(Socket socket) {
        return hostPort(socket.getInetAddress(), socket.getPort());
    }

    static void startThread(String name, Runnable body) {
        Thread t = new Thread(body, name);
        t.setDaemon(true);
        t.start();
    }

    static void closeQuietly(Socket socket) {
        try {
            socket.close();
        } catch (IOException e) {
            // already gone
        }
    }
}
