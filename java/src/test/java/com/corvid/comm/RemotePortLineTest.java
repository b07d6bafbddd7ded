// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import static com.corvid.comm.RemotePortTest.assertNoPortThreadsLeft;
import static com.corvid.comm.RemotePortTest.exchange;
import static com.corvid.comm.RemotePortTest.readFully;
import static com.corvid.comm.RemotePortTest.url;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import com.corvid.comm.remote.StubServer;
import com.corvid.comm.testing.PtyPair;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.List;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * The line of a remote port: settings refused part-way, features a remote port lacks, the modem
 * status after a refusal, breaks and purges over RFC 2217 (with ser2net's answer to a break
 * off), and a pseudo-terminal behind halcyon serve. Against a server in this process where a
 * real one cannot be made to refuse, and against halcyon serve and ser2net on a pty.
 */
class RemotePortLineTest {
    @TempDir
    Path dir;

    @Test
    void settingsRefusedPartWayLeaveThePreviousSettingsOnTheServer() throws Exception {
        try (StubServer server = new StubServer(true, 1 << 16);
                SerialPort port = SerialPort.open(server.url(), SerialPortSettings.DEFAULT)) {
            server.refusedDataBits = 7;
            SerialPortSettings ask = SerialPortSettings.DEFAULT.withBaudRate(115200).withDataBits(7)
                    .withParity(SerialPortSettings.Parity.MARK);
            UnsupportedPortOperationException e =
                    assertThrows(UnsupportedPortOperationException.class, () -> port.setSettings(ask));
            assertTrue(e.getMessage().contains("data bits 7") && e.getMessage().contains("set 8"), e.getMessage());
            assertEquals(9600, server.baud, "the speed set before the refusal is put back");
            assertEquals(SerialPortSettings.DEFAULT, port.getSettings(), "the settings as they were");
            port.setSettings(ask.withDataBits(8));
            assertEquals(ask.withDataBits(8), port.getSettings());
            assertEquals(115200, server.baud);
            // More than one stop bit: a server holding two for one and a half holds what was asked.
            port.setSettings(ask.withDataBits(8).withStopBits(SerialPortSettings.StopBits.ONE_POINT_FIVE));
            assertEquals(ask.withDataBits(8).withStopBits(SerialPortSettings.StopBits.TWO), port.getSettings());
        }
    }

    /** An answer that comes after the request gave up is not taken for the answer to the next one. */
    @Test
    void aLateAnswerIsNotTakenForTheNextRequest() throws Exception {
        try (StubServer server = new StubServer(true, 1 << 16);
                SerialPort port = SerialPort.open(server.url(), SerialPortSettings.DEFAULT)) {
            server.lateSpeedAnswers = 1;
            UnsupportedPortOperationException e = assertThrows(UnsupportedPortOperationException.class,
                    () -> port.setSettings(SerialPortSettings.DEFAULT.withBaudRate(19200)));
            assertTrue(e.getMessage().contains("did not answer"), e.getMessage());
            assertEquals(0, e.getSuppressed().length, "the previous speed was put back: "
                    + java.util.Arrays.toString(e.getSuppressed()));
            assertEquals(9600, server.baud, "the previous speed put back");
            assertEquals(SerialPortSettings.DEFAULT, port.getSettings());
            port.setSettings(SerialPortSettings.DEFAULT.withBaudRate(38400));
            assertEquals(38400, port.getSettings().baudRate());
            assertEquals(38400, server.baud);
        }
    }

    @Test
    void unsupportedFeaturesAreTypedRefusalsThatChangeNothing() throws Exception {
        for (String scheme : new String[] {"rfc2217", "socket"}) {
            try (PtyPair pty = PtyPair.open();
                    RemoteServers.Server server = RemoteServers.halcyonServe(dir, pty.slavePath(),
                            scheme.equals("rfc2217") ? new String[] {"--rfc2217"} : new String[0]);
                    SerialPort port = SerialPort.open(url(scheme, server.port), SerialPortSettings.DEFAULT)) {
                SerialPortSettings before = port.getSettings();
                assertThrows(UnsupportedPortOperationException.class,
                        () -> port.setSettings(before.withBaudRate(19200).withRs485(Rs485Settings.ENABLED)), scheme);
                assertEquals(before, port.getSettings(), scheme);
                if (scheme.equals("rfc2217")) {
                    assertEquals(9600, RemoteServers.speed(pty.slavePath()), "the speed put back");
                } else {
                    // Timed breaks, the break condition and purges need a server: refused over raw TCP.
                    assertThrows(UnsupportedPortOperationException.class, () -> port.sendBreak(100));
                    assertThrows(UnsupportedPortOperationException.class, () -> port.setBreak(true));
                    assertThrows(UnsupportedPortOperationException.class, () -> port.purge(true, false));
                }
                assertThrows(UnsupportedPortOperationException.class, () -> port.setLowLatency(true), scheme);
                exchange(port, pty);
            }
        }
        assertNoPortThreadsLeft();
    }

    @Test
    void theModemStatusShowsDtrAsTheServerAnsweredIt() throws Exception {
        try (StubServer server = new StubServer(true, 1 << 16);
                SerialPort port = SerialPort.open(server.url(), SerialPortSettings.DEFAULT)) {
            assertFalse(port.getModemStatus().dtr(), "no answer yet: DTR is not shown on");
            server.dtrStaysOff = true;
            IOException e = assertThrows(IOException.class, () -> port.setDTR(true));
            assertTrue(e.getMessage().contains("DTR off"), e.getMessage());
            assertFalse(port.getModemStatus().dtr(), "refused: DTR as the server holds it");
            port.setDTR(false);
            assertFalse(port.getModemStatus().dtr());
            server.dtrStaysOff = false;
            port.setDTR(true);
            assertTrue(port.getModemStatus().dtr());
        }
        // A pseudo-terminal behind halcyon serve has no DTR: the server keeps the state the client
        // set, answers with it and says so in its log; the status shows it as answered.
        try (PtyPair pty = PtyPair.open();
                RemoteServers.Server server = RemoteServers.halcyonServe(dir, pty.slavePath(), "--rfc2217");
                SerialPort port = SerialPort.open(url("rfc2217", server.port), SerialPortSettings.DEFAULT)) {
            port.setDTR(true);
            assertTrue(port.getModemStatus().dtr(), port.getModemStatus().toString());
            port.setDTR(false);
            assertFalse(port.getModemStatus().dtr(), port.getModemStatus().toString());
            String log = server.awaitLog("no modem lines");
            assertTrue(log.contains("DTR and RTS kept by the server: a pseudo-terminal has no modem lines"), log);
        }
        assertNoPortThreadsLeft();
    }

    /**
     * With the receive buffer full, the answer to a request comes behind more data than the
     * buffer holds: the request is answered all the same, and no byte is lost or reordered.
     */
    @Test
    void requestsAreAnsweredWithTheReceiveBufferFull() throws Exception {
        try (StubServer server = new StubServer(true, 1 << 16);
                SerialPort port = SerialPort.open(server.url(), SerialPortSettings.DEFAULT)) {
            byte[] flood = RemotePortTest.payload();
            flood = java.util.Arrays.copyOf(flood, 256 << 10);
            for (int i = 4608; i < flood.length; i++) {
                flood[i] = (byte) (i * 7);
            }
            byte[] sent = flood;
            Thread sender = new Thread(() -> {
                try {
                    server.send(sent);
                } catch (IOException e) {
                    throw new RuntimeException(e);
                }
            });
            sender.start();
            long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(5);
            while (port.available() < 65536 && System.nanoTime() < deadline) {
                Thread.sleep(5);
            }
            port.setDTR(false);
            port.setDTR(true);
            assertTrue(port.getModemStatus().dtr());
            assertEquals(SerialPortSettings.DEFAULT, port.getSettings());
            port.sendBreak(10);
            assertArrayEquals(flood, readFully(port, flood.length), "every byte, in order");
            sender.join(5000);
            assertEquals(0, port.available());
        }
    }

    @Test
    void aCloseEndsATimedBreak() throws Exception {
        try (StubServer server = new StubServer(true, 1 << 16)) {
            SerialPort port = SerialPort.open(server.url(), SerialPortSettings.DEFAULT);
            Object[] outcome = new Object[1];
            Thread breaking = new Thread(() -> {
                try {
                    port.sendBreak(20_000);
                    outcome[0] = "the whole break";
                } catch (Exception e) {
                    outcome[0] = e;
                }
            });
            breaking.start();
            Thread.sleep(300);
            assertTrue(breaking.isAlive(), "the break lasts");
            port.close();
            breaking.join(5000);
            assertFalse(breaking.isAlive(), "a close ends the break");
            assertTrue(outcome[0] instanceof IOException, String.valueOf(outcome[0]));
        }
        assertNoPortThreadsLeft();
    }

    @Test
    void breaksAndPurgesGoOverRfc2217() throws Exception {
        try (StubServer server = new StubServer(true, 1 << 16);
                SerialPort port = SerialPort.open(server.url(), SerialPortSettings.DEFAULT)) {
            server.requests.clear();
            port.sendBreak(100);
            port.setBreak(true);
            port.setBreak(false);
            port.sendBreak();
            assertEquals(List.of("break on", "break off", "break on", "break off", "break on", "break off"),
                    server.requests);
            assertThrows(IllegalArgumentException.class, () -> port.sendBreak(0));

            // Bytes from before the purge go, also those just in front of the server's answer.
            server.send("old".getBytes(StandardCharsets.US_ASCII));
            long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(5);
            while (port.available() < 3 && System.nanoTime() < deadline) {
                Thread.sleep(5);
            }
            server.beforePurgeAnswer = "older".getBytes(StandardCharsets.US_ASCII);
            server.requests.clear();
            port.purge(true, false);
            assertEquals(0, port.available());
            server.beforePurgeAnswer = new byte[0];
            server.send("new".getBytes(StandardCharsets.US_ASCII));
            assertArrayEquals("new".getBytes(StandardCharsets.US_ASCII), readFully(port, 3));
            port.purge(false, true);
            port.purge(true, true);
            assertEquals(List.of("purge 1", "purge 2", "purge 3"), server.requests);

            // With our receive buffer full the answer comes behind the data in flight: a purge of
            // the input gets through to it all the same.
            byte[] flood = new byte[256 << 10];
            Thread sender = new Thread(() -> {
                try {
                    server.send(flood);
                } catch (IOException e) {
                    throw new RuntimeException(e);
                }
            });
            sender.start();
            deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(5);
            while (port.available() < 65536 && System.nanoTime() < deadline) {
                Thread.sleep(5);
            }
            assertEquals(65536, port.available(), "the receive buffer is full");
            port.purge(true, false);
            sender.join(5000);
            assertEquals(0, port.available(), "every byte from before the purge went");
            server.send("new".getBytes(StandardCharsets.US_ASCII));
            assertArrayEquals("new".getBytes(StandardCharsets.US_ASCII), readFully(port, 3));
        }
        assumeTrue(RemoteServers.hasSer2net(), "ser2net is not installed");
        // ser2net 4 answers a break-off request with the break-on value: the break is over all the same.
        try (PtyPair pty = PtyPair.open();
                RemoteServers.Server server = RemoteServers.ser2net(dir, "telnet(rfc2217),tcp,127.0.0.1,PORT",
                        pty.slavePath());
                SerialPort port = SerialPort.open(url("rfc2217", server.port), SerialPortSettings.DEFAULT)) {
            port.sendBreak();
            port.sendBreak(100);
            port.setBreak(true);
            port.setBreak(false);
            pty.write("stale".getBytes(StandardCharsets.US_ASCII));
            long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(5);
            while (port.available() < 5 && System.nanoTime() < deadline) {
                Thread.sleep(5);
            }
            port.purge(true, true);
            assertEquals(0, port.available());
            exchange(port, pty);
        }
        assertNoPortThreadsLeft();
    }

    @Test
    void aPseudoTerminalBehindHalcyonServeTakesAFrameAndReportsWhatItHolds() throws Exception {
        try (PtyPair pty = PtyPair.open();
                RemoteServers.Server server = RemoteServers.halcyonServe(dir, pty.slavePath(), "--rfc2217");
                SerialPort port = SerialPort.open(url("rfc2217", server.port), SerialPortSettings.DEFAULT)) {
            SerialPortSettings ask = SerialPortSettings.DEFAULT.withBaudRate(57600).withDataBits(7)
                    .withParity(SerialPortSettings.Parity.EVEN);
            port.setSettings(ask);
            assertEquals(SerialPortSettings.DEFAULT.withBaudRate(57600), port.getSettings(), "what the device holds");
            assertEquals(57600, RemoteServers.speed(pty.slavePath()));
            assertTrue(port.isPseudoTerminal(), "the server's device takes a frame without holding it");
            assertThrows(UnsupportedPortOperationException.class, port::sendBreak);
            exchange(port, pty);
            String log = server.awaitLog("line set to 57600");
            for (String line : log.split("\n")) {
                if (line.contains("line set to")) {
                    assertTrue(line.contains("line set to 57600 8N1") || line.contains("line set to 9600 8N1"),
                            "the log shows what the device holds: " + line);
                }
            }
            assertTrue(log.contains("line set to 57600 8N1"), log);
        }
        assertNoPortThreadsLeft();
    }
}
