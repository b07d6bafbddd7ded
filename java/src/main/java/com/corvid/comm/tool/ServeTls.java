// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.tool;

import java.io.IOException;
import java.io.InputStream;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.GeneralSecurityException;
import java.security.KeyStore;
import java.security.cert.Certificate;
import java.security.cert.X509Certificate;
import javax.net.ssl.KeyManagerFactory;
import javax.net.ssl.SSLContext;
import javax.net.ssl.SSLPeerUnverifiedException;
import javax.net.ssl.SSLSocket;
import javax.net.ssl.TrustManagerFactory;

/**
 * The server side of TLS for {@code halcyon serve}, with the JDK's own provider: the server's
 * key from a PKCS12 key store, and, when client certificates are required, the certificates
 * they must chain to from a trust store. Passwords come from a file or an environment variable,
 * so that they are never on a command line (which other users can read) nor in the log.
 */
final class ServeTls {
    private final SSLContext context;
    private final boolean requireClientCert;

    private ServeTls(SSLContext context, boolean requireClientCert) {
        this.context = context;
        this.requireClientCert = requireClientCert;
    }

    /** The TLS of a port, or null when it has none. */
    static ServeTls of(ServeConfig.Port p) throws Halcyon.ToolException {
        if (!p.tls()) {
            return null;
        }
        try {
            KeyStore keys = load(p.keyStore, password(p.keyPasswordFile, p.keyPasswordEnv, "tls-password"));
            KeyManagerFactory kmf = KeyManagerFactory.getInstance(KeyManagerFactory.getDefaultAlgorithm());
            kmf.init(keys, password(p.keyPasswordFile, p.keyPasswordEnv, "tls-password"));
            TrustManagerFactory tmf = null;
            if (p.trustStore != null) {
                tmf = TrustManagerFactory.getInstance(TrustManagerFactory.getDefaultAlgorithm());
                tmf.init(load(p.trustStore, password(p.trustPasswordFile, p.trustPasswordEnv, null)));
            }
            SSLContext context = SSLContext.getInstance("TLS");
            context.init(kmf.getKeyManagers(), tmf == null ? null : tmf.getTrustManagers(), null);
            return new ServeTls(context, p.requireClientCert);
        } catch (IOException | GeneralSecurityException e) {
            throw new Halcyon.ToolException((p.follow ? p.where + ": " : "") + "port " + p.name + ": TLS: "
                    + e.getMessage());
        }
    }

    private static KeyStore load(Path file, char[] password) throws IOException, GeneralSecurityException {
        KeyStore store = KeyStore.getInstance("PKCS12");
        try (InputStream in = Files.newInputStream(file)) {
            store.load(in, password);
        } catch (java.nio.file.NoSuchFileException e) {
            throw new IOException("no such file " + file, e);
        }
        return store;
    }

    /** The password from the file (its first line) or the environment variable; null when neither is given. */
    private static char[] password(String file, String env, String what) throws IOException {
        if (file != null) {
            try {
                String text = Files.readString(Path.of(file), StandardCharsets.UTF_8);
                int end = text.indexOf('\n');
                return (end >= 0 ? text.substring(0, end) : text).replace("\r", "").toCharArray();
            } catch (IOException e) {
                throw new IOException("cannot read the password file " + file, e);
            }
        }
        if (env != null) {
            String value = System.getenv(env);
            if (value == null) {
                throw new IOException("the environment variable " + env + " is not set");
            }
            return value.toCharArray();
        }
        if (what != null) {
            throw new IOException(what + " not given");
        }
        return null;
    }

    /**
     * Wraps an accepted connection as the server's end and completes the handshake within
     * {@code millis} (0: no limit).
     *
     * @throws IOException the handshake failed or timed out; the connection is closed
     */
    SSLSocket handshake(Socket plain, int millis) throws IOException {
        SSLSocket socket = (SSLSocket) context.getSocketFactory().createSocket(plain, null, plain.getPort(), true);
        boolean done = false;
        try {
            socket.setUseClientMode(false);
            socket.setNeedClientAuth(requireClientCert);
            socket.setSoTimeout(millis);
            socket.startHandshake();
            socket.setSoTimeout(0);
            done = true;
            return socket;
        } finally {
            if (!done) {
                socket.close();
            }
        }
    }

    /** The subject of the client's certificate, for the log; null without one. */
    static String clientSubject(SSLSocket socket) {
        try {
            Certificate[] chain = socket.getSession().getPeerCertificates();
            return chain.length > 0 && chain[0] instanceof X509Certificate
                    ? ((X509Certificate) chain[0]).getSubjectX500Principal().getName() : null;
        } catch (SSLPeerUnverifiedException e) {
            return null;
        }
    }
}
