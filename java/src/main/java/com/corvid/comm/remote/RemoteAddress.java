// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.remote;

import java.io.IOException;
import java.net.InetSocketAddress;
import java.net.SocketTimeoutException;
import java.net.StandardSocketOptions;
import java.net.URI;
import java.net.URISyntaxException;
import java.net.UnknownHostException;
import java.nio.channels.SocketChannel;

/**
 * A remote port's URL, {@code rfc2217://HOST:PORT} or {@code socket://HOST:PORT}, or either over
 * TLS ({@code rfc2217+tls://}, {@code socket+tls://}), with the options {@code connect=MS} and
 * (rfc2217 only) {@code timeout=MS}, checked and taken apart.
 *
 * @param name the URL as given
 * @param telnet true for rfc2217, false for socket
 * @param tls true for the +tls forms
 * @param host the host, an IPv6 address without its brackets
 * @param port the TCP port
 * @param connectMillis how long the connection may take
 * @param answerMillis how long a request to the server waits for its answer
 */
record RemoteAddress(String name, boolean telnet, boolean tls, String host, int port, int connectMillis,
        int answerMillis) {
    static final String RFC2217 = "rfc2217";
    static final String SOCKET = "socket";
    static final String TLS_SUFFIX = "+tls";
    private static final int DEFAULT_CONNECT_MILLIS = 5000;
    private static final int DEFAULT_ANSWER_MILLIS = 3000;

    /** True when {@code name} has the form of a URL (a scheme, then "://"). */
    static boolean isUrl(String name) {
        return name.matches("[A-Za-z][A-Za-z0-9+.-]*://.*");
    }

    /**
     * Parses a port URL.
     *
     * @throws IOException a malformed URL, an unknown scheme or option, or a bad number
     */
    static RemoteAddress parse(String name) throws IOException {
        URI uri;
        try {
            uri = new URI(name);
        } catch (URISyntaxException e) {
            throw new IOException("Malformed port URL " + name + ": " + e.getReason());
        }
        String scheme = uri.getScheme();
        boolean tls = scheme != null && scheme.endsWith(TLS_SUFFIX);
        String plain = tls ? scheme.substring(0, scheme.length() - TLS_SUFFIX.length()) : scheme;
        boolean telnet = RFC2217.equals(plain);
        if (!telnet && !SOCKET.equals(plain)) {
            throw new IOException("Unknown port URL scheme '" + scheme + "' in " + name
                    + " (rfc2217://HOST:PORT or socket://HOST:PORT, over TLS rfc2217+tls:// or socket+tls://)");
        }
        String host = uri.getHost();
        int port = uri.getPort();
        if (host == null || port < 1 || port > 65535 || uri.getRawUserInfo() != null
                || !(uri.getRawPath() == null || uri.getRawPath().isEmpty() || uri.getRawPath().equals("/"))
                || uri.getRawFragment() != null) {
            throw new IOException("Malformed port URL " + name + ": expected " + scheme + "://HOST:PORT");
        }
        int connectMillis = DEFAULT_CONNECT_MILLIS;
        int answerMillis = DEFAULT_ANSWER_MILLIS;
        if (uri.getRawQuery() != null) {
            for (String option : uri.getRawQuery().split("&")) {
                String[] kv = option.split("=", 2);
                if (kv.length == 2 && kv[0].equals("connect")) {
                    connectMillis = millis(name, kv[1]);
                } else if (kv.length == 2 && kv[0].equals("timeout") && telnet) {
                    answerMillis = millis(name, kv[1]);
                } else {
                    throw new IOException("Unknown option '" + option + "' in port URL " + name);
                }
            }
        }
        String bare = host.startsWith("[") ? host.substring(1, host.length() - 1) : host;
        return new RemoteAddress(name, telnet, tls, bare, port, connectMillis, answerMillis);
    }

    private static int millis(String name, String text) throws IOException {
        try {
            int v = Integer.parseInt(text);
            if (v > 0) {
                return v;
            }
        } catch (NumberFormatException e) {
            // reported below
        }
        throw new IOException("Port URL " + name + ": a positive number of milliseconds expected, not '" + text + "'");
    }

    /** "HOST:PORT", with an IPv6 host in brackets. */
    String peer() {
        return (host.indexOf(':') >= 0 ? "[" + host + "]" : host) + ":" + port;
    }

    /**
     * Connects, waiting at most the connect time (for TLS, the handshake too), and returns the
     * channel in non-blocking mode.
     *
     * @throws IOException an unknown host, a refused or timed-out connection, a failed TLS handshake
     */
    SocketChannel connect() throws IOException {
        InetSocketAddress address = new InetSocketAddress(host, port);
        if (address.isUnresolved()) {
            throw new UnknownHostException("Unknown host " + host);
        }
        SocketChannel channel = SocketChannel.open();
        boolean done = false;
        try {
            channel.setOption(StandardSocketOptions.TCP_NODELAY, true);
            channel.setOption(StandardSocketOptions.SO_KEEPALIVE, true);
            try {
                channel.socket().connect(address, connectMillis);
            } catch (SocketTimeoutException e) {
                throw new IOException("Connecting to " + peer() + " timed out after " + connectMillis + " ms", e);
            } catch (IOException e) {
                throw new IOException("Cannot connect to " + peer() + ": " + e.getMessage(), e);
            }
            SocketChannel connected = tls ? TlsTunnel.over(this, channel) : channel;
            connected.configureBlocking(false);
            done = true;
            return connected;
        } finally {
            if (!done) {
                channel.close();
            }
        }
    }
}
