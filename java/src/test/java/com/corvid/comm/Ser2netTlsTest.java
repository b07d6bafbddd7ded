// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import com.corvid.comm.testing.PtyPair;
import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.Key;
import java.security.KeyStore;
import java.security.cert.Certificate;
import java.util.Base64;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * Our client over TLS against ser2net's TLS accepter (gensio's ssl), keys made for the run with
 * keytool: rfc2217+tls:// and socket+tls://, every byte value and runs of 0xFF both ways, and
 * for RFC 2217 the line, breaks, a purge and the modem lines; with client certificates
 * required, a client without one is refused and ours, with a certificate from the trusted
 * authority, is let in.
 */
class Ser2netTlsTest {
    static final String PASSWORD = "s2n-test-7d1e";

    @TempDir
    static Path keys;

    @TempDir
    Path dir;

    static void pem(Path file, String type, byte[] der) throws IOException {
        Files.writeString(file, "-----BEGIN " + type + "-----\n"
                + Base64.getMimeEncoder(64, "\n".getBytes(StandardCharsets.US_ASCII)).encodeToString(der)
                + "\n-----END " + type + "-----\n");
    }

    static KeyStore load(Path file) throws Exception {
        KeyStore store = KeyStore.getInstance("PKCS12");
        try (InputStream in = Files.newInputStream(file)) {
            store.load(in, PASSWORD.toCharArray());
        }
        return store;
    }

    static void keytool(String... args) throws Exception {
        ServeTlsTest.keytool(args);
    }

    static String store(String name) {
        return keys.resolve(name + ".p12").toString();
    }

    @BeforeAll
    static void makeKeys() throws Exception {
        assumeTrue(RemoteServers.hasSer2net(), "ser2net is not installed");
        assumeTrue(Files.isExecutable(ServeTlsTest.keytool()), "no keytool in " + ServeTlsTest.keytool());
        String[] common = {"-keyalg", "EC", "-groupname", "secp256r1", "-validity", "2", "-storetype", "PKCS12",
                "-storepass", PASSWORD, "-keypass", PASSWORD};
        // The server's key and certificate, as ser2net reads them (PEM), and trusted by our client.
        keytool(concat(new String[] {"-genkeypair", "-alias", "server", "-dname", "CN=s2n-test-server", "-ext",
                "san=ip:127.0.0.1", "-keystore", store("server")}, common));
        KeyStore server = load(keys.resolve("server.p12"));
        Key key = server.getKey("server", PASSWORD.toCharArray());
        pem(keys.resolve("server-key.pem"), "PRIVATE KEY", key.getEncoded());
        Certificate cert = server.getCertificate("server");
        pem(keys.resolve("server-cert.pem"), "CERTIFICATE", cert.getEncoded());
        keytool("-importcert", "-noprompt", "-alias", "server", "-file", keys.resolve("server-cert.pem").toString(),
                "-keystore", store("client-trust"), "-storetype", "PKCS12", "-storepass", PASSWORD);
        // An authority, and the client's key with a certificate it signed.
        keytool(concat(new String[] {"-genkeypair", "-alias", "ca", "-dname", "CN=s2n-test-ca", "-ext", "bc:c",
                "-keystore", store("ca")}, common));
        keytool("-exportcert", "-rfc", "-alias", "ca", "-keystore", store("ca"), "-storepass", PASSWORD, "-file",
                keys.resolve("ca.pem").toString());
        keytool(concat(new String[] {"-genkeypair", "-alias", "client", "-dname", "CN=s2n-test-client", "-keystore",
                store("client")}, common));
        keytool("-certreq", "-alias", "client", "-keystore", store("client"), "-storepass", PASSWORD, "-file",
                keys.resolve("client.csr").toString());
        keytool("-gencert", "-alias", "ca", "-keystore", store("ca"), "-storepass", PASSWORD, "-validity", "2",
                "-infile", keys.resolve("client.csr").toString(), "-outfile", keys.resolve("client.pem").toString(),
                "-rfc");
        keytool("-importcert", "-noprompt", "-alias", "ca", "-file", keys.resolve("ca.pem").toString(), "-keystore",
                store("client"), "-storepass", PASSWORD);
        keytool("-importcert", "-noprompt", "-alias", "client", "-file", keys.resolve("client.pem").toString(),
                "-keystore", store("client"), "-storepass", PASSWORD);
        System.setProperty("javax.net.ssl.trustStore", store("client-trust"));
        System.setProperty("javax.net.ssl.trustStorePassword", PASSWORD);
        System.setProperty("javax.net.ssl.keyStore", store("client"));
        System.setProperty("javax.net.ssl.keyStorePassword", PASSWORD);
    }

    static String[] concat(String[] a, String[] b) {
        String[] all = java.util.Arrays.copyOf(a, a.length + b.length);
        System.arraycopy(b, 0, all, a.length, b.length);
        return all;
    }

    /** ser2net's accepter on the pty, over TLS; with client certificates from the authority required. */
    RemoteServers.Server ser2net(PtyPair pty, boolean telnet, boolean clientAuth) throws Exception {
        String ssl = "ssl(key=" + keys.resolve("server-key.pem") + ",cert=" + keys.resolve("server-cert.pem")
                + (clientAuth ? ",CA=" + keys.resolve("ca.pem") + ",clientauth" : "") + ")";
        return RemoteServers.ser2net(dir, (telnet ? "telnet(rfc2217)," : "") + ssl + ",tcp,127.0.0.1,PORT",
                pty.slavePath());
    }

    /** ser2net flushes the device a moment after opening it for a client: a probe shows when bytes pass. */
    static void awaitFlowing(SerialPort port, PtyPair pty) throws IOException {
        byte[] one = {0x55};
        for (int tries = 0; tries < 20; tries++) {
            pty.write(one);
            if (port.read(new byte[1], 0, 1, 500) == 1) {
                return;
            }
        }
        throw new IOException("no byte passes ser2net");
    }

    static void bothWays(SerialPort port, PtyPair pty) throws IOException {
        byte[] bytes = ServeWatchersTest.allBytes();
        port.getOutputStream().write(bytes);
        assertArrayEquals(bytes, pty.readExactly(bytes.length, 10_000));
        pty.write(bytes);
        assertArrayEquals(bytes, ServeTlsTest.read(port, bytes.length));
    }

    @ParameterizedTest(name = "{0}")
    @ValueSource(strings = {"rfc2217+tls", "socket+tls"})
    void ourClientAgainstSer2netOverTls(String scheme) throws Exception {
        boolean telnet = scheme.startsWith("rfc2217");
        try (PtyPair pty = PtyPair.open(); RemoteServers.Server server = ser2net(pty, telnet, false);
                SerialPort port = SerialPort.open(scheme + "://127.0.0.1:" + server.port)) {
            awaitFlowing(port, pty);
            bothWays(port, pty);
            if (telnet) {
                port.setSettings(port.getSettings().withBaudRate(57600));
                assertEquals(57600, RemoteServers.speed(pty.slavePath()));
                port.sendBreak(100);
                port.setBreak(true);
                port.setBreak(false);
                port.getModemStatus();
                pty.write("stale".getBytes(StandardCharsets.US_ASCII));
                long deadline = System.nanoTime() + java.util.concurrent.TimeUnit.SECONDS.toNanos(5);
                while (port.available() < 5 && System.nanoTime() < deadline) {
                    Thread.sleep(5);
                }
                port.purge(true, true);
                assertEquals(0, port.available(), "every byte from before the purge went");
                bothWays(port, pty);
            }
        }
    }

    @Test
    void withClientCertificatesRequiredOneWithoutIsRefusedAndOursIsLetIn() throws Exception {
        try (PtyPair pty = PtyPair.open(); RemoteServers.Server server = ser2net(pty, true, true)) {
            ServeTlsTest.assertRefusedWithoutCertificate(server.port, keys.resolve("client-trust.p12"), PASSWORD);
            assertTrue(server.awaitLog("Certificate not provided").contains("Certificate not provided"), server.log());
            SerialPort port;
            try {
                port = SerialPort.open("rfc2217+tls://127.0.0.1:" + server.port);
            } catch (IOException e) {
                String log = server.awaitLog("Error verifying certificate");
                // This ser2net loads the authority but checks no client certificate against it.
                assumeTrue(!log.contains("Error verifying certificate: unable to get local issuer certificate"),
                        "ser2net refuses every client certificate here (" + log.trim().replace('\n', ' ') + ")");
                throw e;
            }
            try (port) {
                awaitFlowing(port, pty);
                bothWays(port, pty);
            }
        }
    }
}
