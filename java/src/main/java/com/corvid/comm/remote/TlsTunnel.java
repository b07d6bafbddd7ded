// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.remote;

import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.SocketTimeoutException;
import java.net.StandardSocketOptions;
import java.nio.ByteBuffer;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;
import java.security.NoSuchAlgorithmException;
import java.util.List;
import javax.net.ssl.SNIHostName;
import javax.net.ssl.SSLContext;
import javax.net.ssl.SSLParameters;
import javax.net.ssl.SSLSocket;

/**
 * The client side of a remote port over TLS ({@code rfc2217+tls://}, {@code socket+tls://}):
 * a TLS connection made with {@link SSLContext#getDefault()}, so the trust store and key store
 * are the ones a Java program already has (the JDK's standard trust store and key store system
 * properties, else the JDK's own trusted certificates),
 * with the server's name checked against its certificate as HTTPS checks it.
 *
 * <p>The remote port works on a non-blocking channel; TLS here runs on a blocking socket. The
 * two meet through a connected pair of loopback sockets, whose far end two threads join to the
 * TLS socket, one each way. The pair's listener takes only the connection from the channel it
 * made itself (by its port) and is closed as soon as that one is taken. Closing the channel
 * closes the TLS connection; the server's close is the channel's end of stream, after every
 * byte the server sent.
 */
final class TlsTunnel {
    private TlsTunnel() {
    }

    /**
     * Makes the TLS connection over a connected channel (in blocking mode), waiting at most the
     * address's connect time for the handshake, and returns the channel the port works on.
     *
     * @throws IOException a failed handshake (an untrusted certificate, a name that does not
     *     match it, a refused client certificate) or one that timed out
     */
    static SocketChannel over(RemoteAddress address, SocketChannel connected) throws IOException {
        SSLContext context;
        try {
            context = SSLContext.getDefault();
        } catch (NoSuchAlgorithmException e) {
            throw new IOException("TLS is not available: " + e.getMessage(), e);
        }
        SSLSocket tls = (SSLSocket) context.getSocketFactory().createSocket(connected.socket(), address.host(),
                address.port(), true);
        boolean done = false;
        try {
            SSLParameters parameters = tls.getSSLParameters();
            parameters.setEndpointIdentificationAlgorithm("HTTPS");
            if (!Character.isDigit(address.host().charAt(0)) && address.host().indexOf(':') < 0) {
                parameters.setServerNames(List.of(new SNIHostName(address.host())));
            }
            tls.setSSLParameters(parameters);
            tls.setSoTimeout(address.connectMillis());
            try {
                tls.startHandshake();
            } catch (SocketTimeoutException e) {
                throw new IOException("TLS handshake with " + address.peer() + " timed out after "
                        + address.connectMillis() + " ms", e);
            } catch (IOException e) {
                throw new IOException("TLS handshake with " + address.peer() + " failed: " + e.getMessage(), e);
            }
            tls.setSoTimeout(0);
            SocketChannel channel = pair(tls, address.peer());
            done = true;
            return channel;
        } finally {
            if (!done) {
                tls.close();
            }
        }
    }

    /** A loopback pair: the channel returned, and a far end joined to {@code tls} by two threads. */
    private static SocketChannel pair(SSLSocket tls, String peer) throws IOException {
        try (ServerSocketChannel listener = ServerSocketChannel.open()) {
            listener.bind(new InetSocketAddress(InetAddress.getLoopbackAddress(), 0), 1);
            SocketChannel near = SocketChannel.open();
            boolean done = false;
            try {
                near.setOption(StandardSocketOptions.TCP_NODELAY, true);
                near.connect(listener.getLocalAddress());
                int nearPort = ((InetSocketAddress) near.getLocalAddress()).getPort();
                SocketChannel far = listener.accept();
                while (((InetSocketAddress) far.getRemoteAddress()).getPort() != nearPort) {
                    far.close(); // another program's connection: not ours
                    far = listener.accept();
                }
                SocketChannel farEnd = far;
                farEnd.setOption(StandardSocketOptions.TCP_NODELAY, true);
                start(peer + " out", () -> copy(farEnd, tls));
                start(peer + " in", () -> copy(tls, farEnd));
                done = true;
                return near;
            } finally {
                if (!done) {
                    near.close();
                }
            }
        }
    }

    private static void start(String name, Runnable body) {
        Thread t = new Thread(body, "halcyon-tls " + name);
        t.setDaemon(true);
        t.start();
    }

    /** The port's bytes to the server, until the port closes its channel. */
    private static void copy(SocketChannel from, SSLSocket to) {
        ByteBuffer buffer = ByteBuffer.allocate(16384);
        try {
            OutputStream out = to.getOutputStream();
            while (from.read(buffer) >= 0) {
                out.write(buffer.array(), 0, buffer.position());
                buffer.clear();
            }
        } catch (IOException e) {
            // one side failed: both end below
        }
        closeBoth(from, to);
    }

    /** The server's bytes to the port, until the server ends the connection. */
    private static void copy(SSLSocket from, SocketChannel to) {
        byte[] buffer = new byte[16384];
        try {
            InputStream in = from.getInputStream();
            int n;
            while ((n = in.read(buffer)) >= 0) {
                ByteBuffer b = ByteBuffer.wrap(buffer, 0, n);
                while (b.hasRemaining()) {
                    to.write(b);
                }
            }
        } catch (IOException e) {
            // the connection failed: the port sees its end as well
        }
        try {
            to.shutdownOutput(); // every byte the server sent is read before the end; the other thread closes
        } catch (IOException e) {
            closeBoth(to, from);
        }
    }

    private static void closeBoth(SocketChannel channel, SSLSocket tls) {
        try {
            channel.close();
        } catch (IOException e) {
            // closed already
        }
        try {
            tls.close();
        } catch (IOException e) {
            // closed already
        }
    }
}
