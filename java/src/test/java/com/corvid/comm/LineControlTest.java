// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTimeoutPreemptively;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.corvid.comm.SerialPortSettings.FlowControl;
import com.corvid.comm.SerialPortSettings.Parity;
import com.corvid.comm.SerialPortSettings.StopBits;
import com.corvid.comm.testing.PtyPair;
import java.io.IOException;
import java.io.InterruptedIOException;
import java.time.Duration;
import java.util.LinkedHashMap;
import java.util.Map;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

/** Line control beyond the baud table through the SerialPort API, on a real pty pair. */
class LineControlTest {
    private static final Duration LIMIT = Duration.ofSeconds(20);
    private static final SerialPortSettings GOOD =
            new SerialPortSettings(19200, 8, Parity.NONE, StopBits.TWO, FlowControl.NONE);

    /** Runs a piece of port code that may throw anything. */
    interface PortAction {
        void run(SerialPort port) throws Exception;
    }

    private PtyPair pty;
    private SerialPort port;

    @BeforeEach
    void open() throws Exception {
        pty = PtyPair.open();
        port = SerialPort.open(pty.slavePath(), GOOD);
    }

    @AfterEach
    void close() throws IOException {
        port.close();
        pty.close();
    }

    /** The port still carries bytes both ways. */
    private void assertUsable() throws IOException {
        port.write(new byte[] {'o', 'k'}, 0, 2);
        assertArrayEquals(new byte[] {'o', 'k'}, pty.readExactly(2, 5000));
        pty.write(new byte[] {'!'});
        byte[] one = new byte[1];
        assertEquals(1, port.read(one, 0, 1, 5000));
        assertEquals('!', one[0]);
    }

    @Test
    void anyRateRoundTripsAndThePtyHoldsNoFrame() throws Exception {
        for (int rate : new int[] {250000, 31250, 74880, 10400, 1800, 76800, 1843200, 9600}) {
            SerialPortSettings s = GOOD.withBaudRate(rate).withFlowControl(FlowControl.RTSCTS);
            port.setSettings(s);
            assertEquals(s, port.getSettings(), s.toString());
        }
        // Data bits and parity are passed on, but a pty holds 8 bits without parity.
        for (Parity parity : new Parity[] {Parity.MARK, Parity.SPACE, Parity.EVEN}) {
            port.setSettings(GOOD.withDataBits(7).withParity(parity));
            assertEquals(GOOD, port.getSettings(), parity.toString());
        }
        assertEquals("250000 8M1", SerialPortSettings.DEFAULT.withBaudRate(250000).withParity(Parity.MARK).toString());
        assertUsable();
    }

    @Test
    void badInputIsRefusedWithATypedExceptionAndChangesNothing() throws Exception {
        Map<String, PortAction> refusals = new LinkedHashMap<>();
        refusals.put("rate 0", p -> p.setSettings(GOOD.withBaudRate(0)));
        refusals.put("rate -1", p -> p.setSettings(GOOD.withBaudRate(-1)));
        refusals.put("RS-485 on a pty", p -> p.setSettings(GOOD.withRs485(Rs485Settings.ENABLED)));
        refusals.put("low latency on a pty", p -> p.setLowLatency(true));
        refusals.put("timed break on a pty", p -> p.sendBreak(100));
        refusals.put("break on a pty", p -> p.setBreak(true));
        refusals.put("driver counters of a pty", SerialPort::getDriverCounters);
        for (Map.Entry<String, PortAction> refusal : refusals.entrySet()) {
            UnsupportedPortOperationException e = assertThrows(UnsupportedPortOperationException.class,
                    () -> refusal.getValue().run(port), refusal.getKey());
            assertFalse(e.getMessage().isEmpty(), refusal.getKey());
            assertEquals(GOOD, port.getSettings(), "unchanged after " + refusal.getKey());
        }
        Map<String, PortAction> malformed = new LinkedHashMap<>();
        malformed.put("break of 0 ms", p -> p.sendBreak(0));
        malformed.put("break of -5 ms", p -> p.sendBreak(-5));
        malformed.put("RS-485 delay 101 ms", p -> p.setSettings(GOOD.withRs485(Rs485Settings.ENABLED.withDelays(0, 101))));
        malformed.put("RS-485 delay -1 ms", p -> p.setSettings(GOOD.withRs485(Rs485Settings.ENABLED.withDelays(-1, 0))));
        for (Map.Entry<String, PortAction> bad : malformed.entrySet()) {
            assertThrows(IllegalArgumentException.class, () -> bad.getValue().run(port), bad.getKey());
            assertEquals(GOOD, port.getSettings(), "unchanged after " + bad.getKey());
        }
        assertNull(port.getSettings().rs485(), "a pty has no RS-485 mode");
        assertUsable();
    }

    @Test
    void purgeDropsWhatWaitsAndTheInputQueueCountsDriverAndBuffer() throws Exception {
        assertTimeoutPreemptively(LIMIT, () -> {
            pty.write(new byte[100]);
            while (port.available() < 100) {
                Thread.sleep(5);
            }
            assertEquals(100, port.getInputQueueSize());
            port.purge(true, false);
            assertEquals(0, port.available());
            assertEquals(0, port.getInputQueueSize());
            assertEquals(0, port.getOutputQueueSize(), "a pty queues no output");
            port.purge(true, true);
            port.purge(false, true);
            assertUsable();
        });
        port.close();
        assertThrows(IOException.class, () -> port.purge(true, true));
        assertThrows(IOException.class, () -> port.getOutputQueueSize());
    }

    @Test
    void bytesHeldBackAfterTheFramingByteCountAsQueuedAndArePurged() throws Exception {
        assertTimeoutPreemptively(LIMIT, () -> {
            port.setFramingByte('\r');
            pty.write("AB\rCDE".getBytes(java.nio.charset.StandardCharsets.US_ASCII));
            while (port.available() < 6) {
                Thread.sleep(5);
            }
            byte[] buffer = new byte[16];
            // The read takes all six bytes from the port and keeps the three after the framing byte.
            assertEquals(3, port.read(buffer, 0, buffer.length, SerialPort.ReadMode.UNTIL_FRAMING_BYTE, 1000));
            assertEquals(3, port.available());
            assertEquals(3, port.getInputQueueSize());
            port.purge(true, false);
            assertEquals(0, port.available());
            assertEquals(0, port.getInputQueueSize());
            assertEquals(0, port.read(buffer, 0, buffer.length, SerialPort.ReadMode.NON_BLOCKING, 0));
        });
    }

    @Test
    void aWriteWithATimeLimitToAStalledPeerReportsWhatWasSent() throws Exception {
        assertTimeoutPreemptively(LIMIT, () -> {
            port.setWriteTimeout(200);
            assertEquals(200, port.getWriteTimeout());
            byte[] data = new byte[1 << 20];
            long started = System.nanoTime();
            // Nobody reads the peer: the pty fills and the write cannot finish.
            InterruptedIOException e = assertThrows(InterruptedIOException.class,
                    () -> port.getOutputStream().write(data));
            assertTrue(System.nanoTime() - started >= 200_000_000L, "waited the limit");
            assertTrue(e.bytesTransferred > 0 && e.bytesTransferred < data.length, "sent " + e.bytesTransferred);
            // A pty keeps no output queue: a drain ends though the peer still reads nothing.
            assertTrue(port.drain(5000));
            assertEquals(0, port.getOutputQueueSize());
            assertEquals(e.bytesTransferred, pty.readExactly(e.bytesTransferred, 5000).length);
            port.setWriteTimeout(SerialPort.NO_TIMEOUT);
            assertUsable();
        });
    }

    /**
     * Write and drain limits mean what the read timeouts mean: negative waits without limit (the
     * default), 0 does not wait, positive waits up to that long.
     */
    @Test
    void writeAndDrainLimitsFollowTheReadTimeoutConvention() throws Exception {
        assertTimeoutPreemptively(LIMIT, () -> {
            assertEquals(SerialPort.NO_TIMEOUT, port.getWriteTimeout(), "no limit by default");
            port.setWriteTimeout(-5);
            port.write(new byte[] {7}, 0, 1);
            assertTrue(port.drain(-1), "a negative drain limit waits as long as it takes");
            assertArrayEquals(new byte[] {7}, pty.readExactly(1, 5000));
            // Nobody reads the peer: with 0 the write takes what fits at once and reports it.
            port.setWriteTimeout(0);
            byte[] data = new byte[1 << 20];
            InterruptedIOException e = assertThrows(InterruptedIOException.class, () -> port.write(data, 0, data.length));
            assertTrue(e.bytesTransferred > 0 && e.bytesTransferred < data.length, "sent " + e.bytesTransferred);
            assertEquals(e.bytesTransferred, pty.readExactly(e.bytesTransferred, 5000).length);
            port.setWriteTimeout(SerialPort.NO_TIMEOUT);
            assertUsable();
        });
    }

    @Test
    void drainWithATimeLimitFinishesOnAPtyAndCloseIsReportedAfterwards() throws Exception {
        port.write(new byte[] {1, 2, 3}, 0, 3);
        assertTrue(port.drain(1000));
        port.getOutputStream().flush();
        assertArrayEquals(new byte[] {1, 2, 3}, pty.readExactly(3, 5000));
        port.close();
        assertThrows(IOException.class, () -> port.drain(1000));
        assertThrows(IOException.class, () -> port.drain());
    }
}
