// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import com.corvid.comm.testing.PtyPair;
import java.io.IOException;
import java.io.InputStream;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.security.KeyStore;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import javax.net.ssl.SSLContext;
import javax.net.ssl.SSLSocket;
import javax.net.ssl.TrustManagerFactory;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/**
 * halcyon serve over TLS with our own client (rfc2217+tls:// and socket+tls://), keys made for
 * the run with keytool: every byte value and runs of 0xFF both ways, and for RFC 2217 the line,
 * DTR, breaks and purges; client certificates when required (a client without one is refused,
 * ours with one is taken); the server's name checked against its certificate; a plain client
 * to a TLS server and a TLS client to a plain one fail cleanly; connections that never start
 * their handshake hold up no other client; the key store's password is never in the log.
 */
class ServeTlsTest {
    static final String PASSWORD = "not-in-any-log-7f3a";

    @TempDir
    static Path keys;

    static Path passwordFile;

    static Path keytool() {
        return Paths.get(System.getProperty("java.home"), "bin", "keytool");
    }

    static void keytool(String... args) throws Exception {
        List<String> command = new ArrayList<>(List.of(keytool().toString()));
        command.addAll(List.of(args));
        Process p = new ProcessBuilder(command).redirectErrorStream(true).start();
        String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        assertTrue(p.waitFor(60, TimeUnit.SECONDS) && p.exitValue() == 0, String.join(" ", command) + ":\n" + out);
    }

    /** A key pair in {@code NAME.p12} and its certificate imported into {@code trustName.p12}. */
    static void keyPair(String name, String subject, String san, String trustName) throws Exception {
        Path store = keys.resolve(name + ".p12");
        List<String> args = new ArrayList<>(List.of("-genkeypair", "-alias", name, "-keyalg", "EC", "-groupname",
                "secp256r1", "-dname", "CN=" + subject, "-validity", "2", "-keystore", store.toString(),
                "-storetype", "PKCS12", "-storepass", PASSWORD, "-keypass", PASSWORD));
        if (san != null) {
            args.addAll(List.of("-ext", "san=" + san));
        }
        keytool(args.toArray(new String[0]));
        Path pem = keys.resolve(name + ".pem");
        keytool("-exportcert", "-alias", name, "-keystore", store.toString(), "-storepass", PASSWORD, "-rfc", "-file",
                pem.toString());
        keytool("-importcert", "-noprompt", "-alias", name, "-file", pem.toString(), "-keystore",
                keys.resolve(trustName + ".p12").toString(), "-storetype", "PKCS12", "-storepass", PASSWORD);
    }

    @BeforeAll
    static void makeKeys() throws Exception {
        assumeTrue(Files.isExecutable(keytool()), "no keytool in " + keytool());
        keyPair("server", "halcyon-test-server", "ip:127.0.0.1,dns:localhost", "client-trust");
        keyPair("elsewhere", "halcyon-test-elsewhere", "dns:elsewhere.example", "client-trust");
        keyPair("client", "halcyon-test-client", null, "server-trust");
        passwordFile = keys.resolve("password");
        Files.writeString(passwordFile, PASSWORD + "\n");
        // What a Java user already has: the standard properties, read by SSLContext.getDefault().
        System.setProperty("javax.net.ssl.trustStore", keys.resolve("client-trust.p12").toString());
        System.setProperty("javax.net.ssl.trustStorePassword", PASSWORD);
        System.setProperty("javax.net.ssl.keyStore", keys.resolve("client.p12").toString());
        System.setProperty("javax.net.ssl.keyStorePassword", PASSWORD);
    }

    @TempDir
    Path dir;

    List<String> tlsArgs(String key, boolean requireClientCert) {
        List<String> args = new ArrayList<>(List.of("--tls-keystore", keys.resolve(key + ".p12").toString(),
                "--tls-password-file", passwordFile.toString()));
        if (requireClientCert) {
            args.addAll(List.of("--require-client-cert", "--tls-truststore", keys.resolve("server-trust.p12").toString(),
                    "--tls-truststore-password-file", passwordFile.toString()));
        }
        return args;
    }

    RemoteServers.Server serve(PtyPair pty, List<String> args) throws Exception {
        return RemoteServers.halcyonServe(dir, pty.slavePath(), args.toArray(new String[0]));
    }

    static byte[] read(SerialPort port, int n) throws IOException {
        byte[] b = new byte[n];
        assertEquals(n, port.read(b, 0, n, SerialPort.ReadMode.EXACTLY, 10_000));
        return b;
    }

    @ParameterizedTest(name = "{0}, client certificate required: {1}")
    @CsvSource({"rfc2217+tls, false", "rfc2217+tls, true", "socket+tls, false", "socket+tls, true"})
    void ourClientOverTls(String scheme, boolean requireClientCert) throws Exception {
        byte[] bytes = ServeWatchersTest.allBytes();
        List<String> args = tlsArgs("server", requireClientCert);
        if (scheme.startsWith("rfc2217")) {
            args.add("--rfc2217");
        }
        try (PtyPair pty = PtyPair.open(); RemoteServers.Server server = serve(pty, args);
                SerialPort port = SerialPort.open(scheme + "://127.0.0.1:" + server.port)) {
            port.getOutputStream().write(bytes);
            assertArrayEquals(bytes, pty.readExactly(bytes.length, 10_000));
            pty.write(bytes);
            assertArrayEquals(bytes, read(port, bytes.length));
            String log = server.awaitLog("connected");
            assertTrue(log.contains("over TLS"), log);
            if (requireClientCert) {
                assertTrue(log.contains("(CN=halcyon-test-client) connected"), log);
            }
            if (scheme.startsWith("rfc2217")) {
                port.setSettings(port.getSettings().withBaudRate(57600).withParity(SerialPortSettings.Parity.EVEN));
                assertEquals(57600, RemoteServers.speed(pty.slavePath()));
                port.setDTR(true);
                assertTrue(port.getModemStatus().dtr(), "DTR kept by the server");
                // A pty takes no break: the server says so, as a local open of the pty does.
                UnsupportedPortOperationException e = assertThrows(UnsupportedPortOperationException.class,
                        () -> port.setBreak(true));
                assertTrue(e.getMessage().contains("refused break on"), e.toString());
                pty.write("stale".getBytes(StandardCharsets.US_ASCII));
                port.purge(true, true);
                port.getOutputStream().write("fresh".getBytes(StandardCharsets.US_ASCII));
                assertArrayEquals("fresh".getBytes(StandardCharsets.US_ASCII), pty.readExactly(5, 10_000));
            }
            assertFalse(server.log().contains(PASSWORD), "the password is in the log");
        }
    }

    /**
     * A TLS connection that trusts the server (by the trust store given) and has no certificate
     * of its own is refused: in the handshake or, with TLS 1.3, at the first read after it.
     */
    static void assertRefusedWithoutCertificate(int port, Path trustStore, String password) throws Exception {
        try (SSLSocket s = withoutCertificate(port, trustStore, password)) {
            assertThrows(IOException.class, () -> {
                s.startHandshake();
                s.getOutputStream().write('x');
                if (s.getInputStream().read() < 0) {
                    throw new IOException("closed");
                }
            });
        }
    }

    private static SSLSocket withoutCertificate(int port, Path trustStore, String password) throws Exception {
        KeyStore trust = KeyStore.getInstance("PKCS12");
        try (InputStream in = Files.newInputStream(trustStore)) {
            trust.load(in, password.toCharArray());
        }
        TrustManagerFactory tmf = TrustManagerFactory.getInstance(TrustManagerFactory.getDefaultAlgorithm());
        tmf.init(trust);
        SSLContext context = SSLContext.getInstance("TLS");
        context.init(null, tmf.getTrustManagers(), null);
        SSLSocket s = (SSLSocket) context.getSocketFactory().createSocket("127.0.0.1", port);
        s.setSoTimeout(10_000);
        return s;
    }

    @Test
    void aClientWithoutACertificateIsRefusedWhenOneIsRequired() throws Exception {
        try (PtyPair pty = PtyPair.open(); RemoteServers.Server server = serve(pty, tlsArgs("server", true))) {
            assertRefusedWithoutCertificate(server.port, keys.resolve("client-trust.p12"), PASSWORD);
            assertTrue(server.awaitLog("TLS handshake failed").contains("TLS handshake failed"), server.log());
            try (SerialPort port = SerialPort.open("socket+tls://127.0.0.1:" + server.port)) {
                port.getOutputStream().write("with one".getBytes(StandardCharsets.US_ASCII));
                assertArrayEquals("with one".getBytes(StandardCharsets.US_ASCII), pty.readExactly(8, 10_000));
            }
        }
    }

    @Test
    void theServersNameIsCheckedAgainstItsCertificate() throws Exception {
        try (PtyPair pty = PtyPair.open(); RemoteServers.Server server = serve(pty, tlsArgs("elsewhere", false))) {
            IOException e = assertThrows(IOException.class,
                    () -> SerialPort.open("socket+tls://127.0.0.1:" + server.port).close());
            assertTrue(e.getMessage().contains("TLS handshake with 127.0.0.1:" + server.port + " failed"), e.toString());
        }
        try (PtyPair pty = PtyPair.open(); RemoteServers.Server server = serve(pty, tlsArgs("server", false));
                SerialPort port = SerialPort.open("socket+tls://localhost:" + server.port)) {
            port.getOutputStream().write("by name".getBytes(StandardCharsets.US_ASCII));
            assertArrayEquals("by name".getBytes(StandardCharsets.US_ASCII), pty.readExactly(7, 10_000));
        }
    }

    @Test
    void aPlainClientToATlsServerAndATlsClientToAPlainServerFailCleanly() throws Exception {
        List<String> args = tlsArgs("server", false);
        args.addAll(List.of("--rfc2217", "--handshake-timeout", "2"));
        try (PtyPair pty = PtyPair.open(); RemoteServers.Server server = serve(pty, args)) {
            assertThrows(IOException.class, () -> SerialPort.open("rfc2217://127.0.0.1:" + server.port).close());
            try (SerialPort port = SerialPort.open("rfc2217+tls://127.0.0.1:" + server.port)) {
                port.getOutputStream().write("after".getBytes(StandardCharsets.US_ASCII));
                assertArrayEquals("after".getBytes(StandardCharsets.US_ASCII), pty.readExactly(5, 10_000));
            }
        }
        try (PtyPair pty = PtyPair.open();
                RemoteServers.Server server = RemoteServers.halcyonServe(dir, pty.slavePath(), "--rfc2217")) {
            IOException e = assertThrows(IOException.class,
                    () -> SerialPort.open("rfc2217+tls://127.0.0.1:" + server.port + "?connect=3000").close());
            assertTrue(e.getMessage().contains("TLS handshake with"), e.toString());
        }
    }

    @Test
    void connectionsThatNeverStartTheirHandshakeHoldUpNoOtherClient() throws Exception {
        List<String> args = tlsArgs("server", false);
        int watchPort = RemoteServers.freePort();
        args.addAll(List.of("--handshake-timeout", "1", "--watch", "127.0.0.1:" + watchPort, "--watch-form", "raw"));
        try (PtyPair pty = PtyPair.open(); RemoteServers.Server server = serve(pty, args)) {
            List<Socket> stalled = new ArrayList<>();
            try {
                for (int i = 0; i < 10; i++) {
                    stalled.add(new Socket("127.0.0.1", i % 2 == 0 ? server.port : watchPort));
                }
                try (SerialPort port = SerialPort.open("socket+tls://127.0.0.1:" + server.port)) {
                    port.getOutputStream().write("not held up".getBytes(StandardCharsets.US_ASCII));
                    assertArrayEquals("not held up".getBytes(StandardCharsets.US_ASCII), pty.readExactly(11, 10_000));
                    pty.write("reply".getBytes(StandardCharsets.US_ASCII));
                    assertArrayEquals("reply".getBytes(StandardCharsets.US_ASCII), read(port, 5));
                }
                for (Socket s : stalled) {
                    s.setSoTimeout(20_000);
                    s.getInputStream().readAllBytes(); // an alert, perhaps, then the end: dropped at its limit

                }
                String log = ServeClientsTest.awaitLog(server, "no TLS handshake within 1 s", 10);
                assertEquals(10, log.split("no TLS handshake within 1 s \\(--handshake-timeout\\)", -1).length - 1, log);
            } finally {
                for (Socket s : stalled) {
                    s.close();
                }
            }
        }
    }

    @Test
    void thePasswordMayComeFromTheEnvironment() throws Exception {
        try (PtyPair pty = PtyPair.open();
                RemoteServers.Server server = RemoteServers.halcyonServe(dir, Map.of("HALCYON_TEST_TLS_PASSWORD", PASSWORD),
                        pty.slavePath(), "--tls-keystore", keys.resolve("server.p12").toString(), "--tls-password-env",
                        "HALCYON_TEST_TLS_PASSWORD");
                SerialPort port = SerialPort.open("socket+tls://127.0.0.1:" + server.port)) {
            port.getOutputStream().write("env".getBytes(StandardCharsets.US_ASCII));
            assertArrayEquals("env".getBytes(StandardCharsets.US_ASCII), pty.readExactly(3, 10_000));
            assertFalse(server.log().contains(PASSWORD), server.log());
        }
    }
}
