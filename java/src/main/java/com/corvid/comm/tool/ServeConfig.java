// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.tool;

import com.corvid.comm.DeviceIdentity;
import com.corvid.comm.SerialPortSettings;
import java.io.IOException;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.UnknownHostException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;

/**
 * What {@code halcyon serve} serves: one port from the command line, or many from a
 * configuration file. Each command-line option {@code --KEY VALUE} is the file's
 * {@code KEY = VALUE}, so both are read by {@link #set}.
 *
 * <p>The file is written by hand: lines {@code KEY = VALUE}, {@code [port NAME]} starting each
 * port, {@code #} or {@code ;} starting a comment line. Keys before the first section hold for
 * every port that does not set them itself. A mistake names the file, the line and the value.
 */
final class ServeConfig {
    static final String DEFAULT_LISTEN = "127.0.0.1:2217";

    /** The keys a port takes besides the line settings (baud, data, parity, stop, flow; rs485 = yes|no). */
    static final List<String> KEYS = List.of("device", "listen", "mode", "watch", "watchers", "watch-form",
            "idle-timeout", "stall-timeout", "handshake-timeout", "client-buffer", "tls-keystore",
            "tls-password-file", "tls-password-env", "tls-truststore", "tls-truststore-password-file",
            "tls-truststore-password-env", "tls-client-auth", "unencrypted-network");

    /** One served port; its fields are set by {@link #set} and checked by {@link #check}. */
    static final class Port {
        String name; // the section's name, or the device on the command line
        String where = "the command line"; // "FILE:LINE" of the section, for messages
        String device;
        boolean follow; // open with SerialPort.openFollowing (from a file: survives unplugs)
        String listenText = DEFAULT_LISTEN;
        InetSocketAddress listen;
        boolean telnet;
        String watchText; // null: no watchers
        InetSocketAddress watch;
        int maxWatchers = 4;
        boolean watchRaw; // the device's bytes only, unmarked; else the text log form
        long idleMillis; // 0: none
        long stallMillis = 30_000;
        long handshakeMillis = 10_000;
        int clientBuffer = 256 * 1024;
        final Map<String, String> line = new java.util.LinkedHashMap<>();
        SerialPortSettings settings = SerialPortSettings.DEFAULT;
        Path keyStore;
        String keyPasswordFile;
        String keyPasswordEnv;
        Path trustStore;
        String trustPasswordFile;
        String trustPasswordEnv;
        boolean requireClientCert;
        boolean unencryptedNetwork;

        Port copy() {
            Port p = new Port();
            p.device = device;
            p.listenText = listenText;
            p.telnet = telnet;
            p.watchText = watchText;
            p.maxWatchers = maxWatchers;
            p.watchRaw = watchRaw;
            p.idleMillis = idleMillis;
            p.stallMillis = stallMillis;
            p.handshakeMillis = handshakeMillis;
            p.clientBuffer = clientBuffer;
            p.line.putAll(line);
            p.keyStore = keyStore;
            p.keyPasswordFile = keyPasswordFile;
            p.keyPasswordEnv = keyPasswordEnv;
            p.trustStore = trustStore;
            p.trustPasswordFile = trustPasswordFile;
            p.trustPasswordEnv = trustPasswordEnv;
            p.requireClientCert = requireClientCert;
            p.unencryptedNetwork = unencryptedNetwork;
            return p;
        }

        boolean tls() {
            return keyStore != null;
        }

        /** A description for the log: mode, TLS, watchers and limits. */
        String describe() {
            StringBuilder b = new StringBuilder(telnet ? "with RFC 2217" : "as raw TCP");
            if (tls()) {
                b.append(" over TLS").append(requireClientCert ? " (client certificates required)" : "");
            }
            if (watch != null) {
                b.append(", watchers (at most ").append(maxWatchers).append(watchRaw ? ", raw" : ", log form")
                        .append(") on ").append(Serve.hostPort(watch.getAddress(), watch.getPort()));
            }
            if (idleMillis > 0) {
                b.append(", idle limit ").append(idleMillis / 1000).append(" s");
            }
            return b.toString();
        }
    }

    private ServeConfig() {
    }

    /**
     * Sets one key of a port; {@code value} is null for a flag given without one.
     *
     * @throws IllegalArgumentException the key is unknown or the value is wrong (the message
     *     says which and what is expected)
     */
    static void set(Port p, String key, String value) {
        switch (key) {
            case "device":
                p.device = value;
                break;
            case "listen":
                p.listenText = value;
                break;
            case "mode":
                p.telnet = choice(key, value, "raw", "rfc2217");
                break;
            case "watch":
                p.watchText = value;
                break;
            case "watchers":
                p.maxWatchers = (int) number(key, value, 1, 10_000);
                break;
            case "watch-form":
                p.watchRaw = choice(key, value, "log", "raw");
                break;
            case "idle-timeout":
                p.idleMillis = seconds(key, value, 0);
                break;
            case "stall-timeout":
                p.stallMillis = seconds(key, value, 0);
                break;
            case "handshake-timeout":
                p.handshakeMillis = seconds(key, value, 1);
                break;
            case "client-buffer":
                p.clientBuffer = (int) number(key, value, 4096, 1 << 30);
                break;
            case "tls-keystore":
                p.keyStore = Path.of(value);
                break;
            case "tls-password-file":
                p.keyPasswordFile = value;
                break;
            case "tls-password-env":
                p.keyPasswordEnv = value;
                break;
            case "tls-truststore":
                p.trustStore = Path.of(value);
                break;
            case "tls-truststore-password-file":
                p.trustPasswordFile = value;
                break;
            case "tls-truststore-password-env":
                p.trustPasswordEnv = value;
                break;
            case "tls-client-auth":
                p.requireClientCert = choice(key, value, "none", "require");
                break;
            case "unencrypted-network":
                p.unencryptedNetwork = choice(key, value, "no", "yes");
                break;
            case "rs485":
                if (choice(key, value, "no", "yes")) {
                    p.line.put(key, value);
                } else {
                    p.line.remove(key);
                }
                break;
            default:
                if (!Arguments.isLineOption("--" + key)) {
                    throw new IllegalArgumentException("unknown key '" + key + "'");
                }
                p.line.put(key, value);
        }
    }

    /** False for the first word, true for the second; anything else is refused. */
    private static boolean choice(String key, String value, String no, String yes) {
        String v = value.toLowerCase(Locale.ROOT);
        if (v.equals(no) || v.equals(yes)) {
            return v.equals(yes);
        }
        throw new IllegalArgumentException(key + " needs " + no + " or " + yes + ": '" + value + "'");
    }

    private static long number(String key, String value, long min, long max) {
        long v;
        try {
            v = Long.parseLong(value);
        } catch (NumberFormatException e) {
            v = min - 1;
        }
        if (v < min || v > max) {
            throw new IllegalArgumentException(key + " needs a whole number from " + min + " to " + max + ": '"
                    + value + "'");
        }
        return v;
    }

    /** Whole seconds from {@code min} to 2147483, in milliseconds. */
    static long seconds(String key, String value, long min) {
        long max = Integer.MAX_VALUE / 1000;
        long v;
        try {
            v = Long.parseLong(value);
        } catch (NumberFormatException e) {
            v = -1;
        }
        if (v < min || v > max) {
            throw new IllegalArgumentException(key + " needs whole seconds, " + (min == 0 ? "0 (none)" : min)
                    + " to " + max + ": " + value);
        }
        return v * 1000;
    }

    /**
     * Checks a port once all its keys are set: addresses, line settings, TLS files, and that a
     * listener off loopback without TLS was said to be unencrypted.
     *
     * @throws IllegalArgumentException what is wrong, naming the value
     */
    static void check(Port p) {
        if (p.device == null || p.device.isEmpty()) {
            throw new IllegalArgumentException("no device given");
        }
        if (p.follow) {
            DeviceIdentity.parse(p.device);
        }
        String prefix = p.follow ? "" : "--";
        p.listen = address(prefix + "listen", p.listenText);
        p.watch = p.watchText == null ? null : address(prefix + "watch", p.watchText);
        List<String> words = new ArrayList<>();
        for (Map.Entry<String, String> e : p.line.entrySet()) {
            words.add("--" + e.getKey());
            if (!e.getKey().equals("rs485")) {
                words.add(e.getValue());
            }
        }
        try {
            p.settings = new Arguments(words.toArray(new String[0]), 0).done();
        } catch (Halcyon.UsageException e) {
            throw new IllegalArgumentException(e.getMessage(), e);
        }
        boolean anyTls = p.keyStore != null || p.keyPasswordFile != null || p.keyPasswordEnv != null
                || p.trustStore != null || p.requireClientCert;
        if (anyTls && p.keyStore == null) {
            throw new IllegalArgumentException("TLS needs tls-keystore (a PKCS12 file with the server's key)");
        }
        if (p.keyStore != null && (p.keyPasswordFile == null) == (p.keyPasswordEnv == null)) {
            throw new IllegalArgumentException("tls-keystore needs its password from tls-password-file or "
                    + "tls-password-env (one of them)");
        }
        if (p.requireClientCert && p.trustStore == null) {
            throw new IllegalArgumentException("tls-client-auth require needs tls-truststore (the certificates "
                    + "that clients' certificates must chain to)");
        }
        if (!p.tls() && !p.unencryptedNetwork) {
            for (InetSocketAddress a : new InetSocketAddress[] {p.listen, p.watch}) {
                if (a != null && !a.getAddress().isLoopbackAddress()) {
                    throw new IllegalArgumentException(Serve.hostPort(a.getAddress(), a.getPort())
                            + " is not loopback: listening there without TLS needs --unencrypted-network"
                            + " (unencrypted-network = yes), as anyone on the network can read and drive the port");
                }
            }
        }
    }

    /** "HOST:PORT", "[V6]:PORT" or "PORT" (on 127.0.0.1). */
    static InetSocketAddress address(String key, String text) {
        String host = "127.0.0.1";
        String portText = text;
        int colon = text.lastIndexOf(':');
        if (colon >= 0) {
            host = text.substring(0, colon);
            portText = text.substring(colon + 1);
            if (host.startsWith("[") && host.endsWith("]")) {
                host = host.substring(1, host.length() - 1);
            }
        }
        int number;
        try {
            number = Integer.parseInt(portText);
        } catch (NumberFormatException e) {
            number = -1;
        }
        if (number < 0 || number > 65535 || host.isEmpty()) {
            throw new IllegalArgumentException(key + " needs ADDR:PORT or PORT: " + text);
        }
        try {
            return new InetSocketAddress(InetAddress.getByName(host), number);
        } catch (UnknownHostException e) {
            throw new IllegalArgumentException(key + ": unknown address " + host);
        }
    }

    /**
     * Reads a configuration file: its ports, each checked, with no two listening on one address.
     *
     * @throws Halcyon.UsageException the file cannot be read, or a line or a port is wrong:
     *     "FILE:LINE: what"
     */
    static List<Port> read(Path file) throws Halcyon.UsageException {
        List<String> lines;
        try {
            lines = Files.readAllLines(file, StandardCharsets.UTF_8);
        } catch (IOException e) {
            throw new Halcyon.UsageException("cannot read the configuration " + file + ": "
                    + (Files.exists(file) ? e.getMessage() : "no such file"));
        }
        Port defaults = new Port();
        List<Port> ports = new ArrayList<>();
        Port current = null;
        for (int i = 0; i < lines.size(); i++) {
            String where = file + ":" + (i + 1);
            String text = lines.get(i).trim();
            if (text.isEmpty() || text.startsWith("#") || text.startsWith(";")) {
                continue;
            }
            if (text.startsWith("[")) {
                if (!text.endsWith("]") || !text.substring(1).startsWith("port ")
                        || text.substring(6, text.length() - 1).trim().isEmpty()) {
                    throw new Halcyon.UsageException(where + ": a section is [port NAME]: " + text);
                }
                current = defaults.copy();
                current.name = text.substring(6, text.length() - 1).trim();
                current.where = where;
                current.follow = true;
                for (Port p : ports) {
                    if (p.name.equals(current.name)) {
                        throw new Halcyon.UsageException(where + ": port " + current.name + " is named twice (first at "
                                + p.where + ")");
                    }
                }
                ports.add(current);
                continue;
            }
            int equals = text.indexOf('=');
            if (equals <= 0) {
                throw new Halcyon.UsageException(where + ": expected KEY = VALUE or [port NAME]: " + text);
            }
            String key = text.substring(0, equals).trim().toLowerCase(Locale.ROOT);
            String value = text.substring(equals + 1).trim();
            if (value.isEmpty()) {
                throw new Halcyon.UsageException(where + ": " + key + " has no value");
            }
            try {
                set(current == null ? defaults : current, key, value);
            } catch (IllegalArgumentException e) {
                throw new Halcyon.UsageException(where + ": " + e.getMessage());
            }
        }
        if (ports.isEmpty()) {
            throw new Halcyon.UsageException(file + ": no [port NAME] section");
        }
        Map<InetSocketAddress, Port> taken = new HashMap<>();
        for (Port p : ports) {
            try {
                check(p);
            } catch (IllegalArgumentException e) {
                throw new Halcyon.UsageException(p.where + ": port " + p.name + ": " + e.getMessage());
            }
            for (InetSocketAddress a : new InetSocketAddress[] {p.listen, p.watch}) {
                if (a == null || a.getPort() == 0) {
                    continue;
                }
                Port other = taken.putIfAbsent(a, p);
                if (other != null) {
                    throw new Halcyon.UsageException(p.where + ": port " + p.name + ": "
                            + Serve.hostPort(a.getAddress(), a.getPort()) + " is taken by port " + other.name + " ("
                            + other.where + ")");
                }
            }
        }
        return ports;
    }
}
