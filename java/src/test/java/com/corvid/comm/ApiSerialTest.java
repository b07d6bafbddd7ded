// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTimeoutPreemptively;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.corvid.comm.SerialPortSettings.FlowControl;
import com.corvid.comm.SerialPortSettings.Parity;
import com.corvid.comm.SerialPortSettings.StopBits;
import com.corvid.comm.testing.PtyPair;
import com.corvid.comm.testing.VirtualNullModem;
import java.io.IOException;
import java.io.InputStream;
import java.io.InterruptedIOException;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.Arrays;
import java.util.LinkedHashMap;
import java.util.Map;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** The SerialPort API over a virtual null-modem cable and bare pty pairs. */
class ApiSerialTest {
    private static final Duration LIMIT = Duration.ofSeconds(20);

    /** Runs a piece of port code that may throw anything. */
    interface PortAction {
        void run(SerialPort port) throws Exception;
    }

    private VirtualNullModem cable;

    @BeforeEach
    void openCable() throws IOException {
        cable = VirtualNullModem.open();
    }

    @AfterEach
    void closeCable() {
        cable.close();
    }

    private static byte[] everyByteValue(int length) {
        byte[] data = new byte[length];
        for (int i = 0; i < length; i++) {
            data[i] = (byte) (i * 7 + i / 256);
        }
        return data;
    }

    private static byte[] readExactly(InputStream in, int length) throws IOException {
        byte[] out = new byte[length];
        int done = 0;
        while (done < length) {
            int n = in.read(out, done, length - done);
            if (n < 0) {
                throw new IOException("end of stream after " + done + " bytes");
            }
            done += n;
        }
        return out;
    }

    @Test
    void openStartsTheReceiveLoopAndCloseJoinsEveryThread() throws Exception {
        SerialPort port = SerialPort.open(cable.endA());
        assertTrue(port.isOpen());
        assertTrue(port.receiving(), "receive loop running after open");
        port.addListener(e -> {});
        Thread events = port.eventThread();
        assertNotNull(events);
        assertTrue(events.isAlive(), "event thread running once a listener is added");
        assertTimeoutPreemptively(LIMIT, port::close);
        assertFalse(port.isOpen());
        assertFalse(port.receiving(), "receive loop ended and waited for");
        assertFalse(events.isAlive(), "event thread joined");
        assertEquals(0, port.receiveResult(), "the receive loop ended because of the close");
        port.close(); // a second close does nothing
        // The device is free again.
        SerialPort.open(cable.endA()).close();
    }

    @Test
    void everyOperationAfterCloseThrowsIOException() throws Exception {
        SerialPort port = SerialPort.open(cable.endA());
        port.close();
        Map<String, PortAction> actions = new LinkedHashMap<>();
        actions.put("read", p -> p.read(new byte[4], 0, 4, 0));
        actions.put("available", SerialPort::available);
        actions.put("write", p -> p.write(new byte[4], 0, 4));
        actions.put("drain", SerialPort::drain);
        actions.put("setSettings", p -> p.setSettings(SerialPortSettings.DEFAULT));
        actions.put("getSettings", SerialPort::getSettings);
        actions.put("sendBreak", SerialPort::sendBreak);
        actions.put("setDTR", p -> p.setDTR(true));
        actions.put("setRTS", p -> p.setRTS(false));
        actions.put("getModemStatus", SerialPort::getModemStatus);
        actions.put("setFramingByte", p -> p.setFramingByte('\n'));
        actions.put("takeBreakCount", SerialPort::takeBreakCount);
        actions.put("takeParityErrorCount", SerialPort::takeParityErrorCount);
        actions.put("addListener", p -> p.addListener(e -> {}));
        actions.put("input stream", p -> p.getInputStream().read());
        actions.put("output stream", p -> p.getOutputStream().write(1));
        for (Map.Entry<String, PortAction> action : actions.entrySet()) {
            assertThrows(IOException.class, () -> action.getValue().run(port), action.getKey());
        }
    }

    @Test
    void unsupportedSettingsThrowTheLibraryExceptionAndChangeNothing() throws Exception {
        SerialPortSettings good = new SerialPortSettings(19200, 8, Parity.NONE, StopBits.TWO, FlowControl.NONE);
        try (SerialPort port = SerialPort.open(cable.endA(), good)) {
            SerialPortSettings[] bad = {
                // Any positive rate is taken now (1800 and 76800 too: see LineControlTest).
                good.withBaudRate(0), good.withBaudRate(-1), good.withBaudRate(Integer.MIN_VALUE),
                good.withDataBits(9), good.withDataBits(4), good.withDataBits(-1)
            };
            for (SerialPortSettings s : bad) {
                assertThrows(UnsupportedPortOperationException.class, () -> port.setSettings(s), s.toString());
                assertEquals(good, port.getSettings(), "unchanged after " + s);
            }
            assertTrue(port.isOpen(), "a refused setting leaves the port usable");
        }
        // Opening with a bad setting fails and leaves the device free.
        assertThrows(UnsupportedPortOperationException.class,
                () -> SerialPort.open(cable.endB(), good.withBaudRate(0)));
        SerialPort.open(cable.endB()).close();
    }

    @Test
    void openFailuresNameTheCause(@TempDir Path dir) throws Exception {
        assertThrows(NoSuchPortException.class, () -> SerialPort.open(dir.resolve("missing").toString()));
        Path file = Files.writeString(dir.resolve("file"), "not a tty");
        IOException notSerial = assertThrows(IOException.class, () -> SerialPort.open(file.toString()));
        assertTrue(notSerial.getMessage().contains("not a serial device"), notSerial.getMessage());
        try (SerialPort first = SerialPort.open(cable.endA())) {
            assertThrows(PortInUseException.class, () -> SerialPort.open(cable.endA()));
            assertTrue(first.isOpen(), "the refused second open leaves the first alone");
        }
    }

    @Test
    void streamsCarryEveryByteBothWays() throws Exception {
        byte[] data = everyByteValue(256 * 1024);
        try (SerialPort a = SerialPort.open(cable.endA()); SerialPort b = SerialPort.open(cable.endB())) {
            assertTimeoutPreemptively(LIMIT, () -> {
                CompletableFuture<Void> aToB = CompletableFuture.runAsync(() -> {
                    try {
                        a.getOutputStream().write(data);
                        a.getOutputStream().flush();
                    } catch (IOException e) {
                        throw new RuntimeException(e);
                    }
                });
                CompletableFuture<Void> bToA = CompletableFuture.runAsync(() -> {
                    try {
                        b.getOutputStream().write(data);
                    } catch (IOException e) {
                        throw new RuntimeException(e);
                    }
                });
                CompletableFuture<byte[]> atB = CompletableFuture.supplyAsync(() -> {
                    try {
                        return readExactly(b.getInputStream(), data.length);
                    } catch (IOException e) {
                        throw new RuntimeException(e);
                    }
                });
                byte[] atA = readExactly(a.getInputStream(), data.length);
                aToB.get();
                bToA.get();
                assertArrayEquals(data, atB.get(), "A to B");
                assertArrayEquals(data, atA, "B to A");
            });
            assertEquals(0, a.available());
            assertEquals(0, a.takeBreakCount());
            assertEquals(0, b.takeParityErrorCount());
        }
    }

    @Test
    void readsWaitAsAskedAndCloseEndsABlockedRead() throws Exception {
        try (SerialPort a = SerialPort.open(cable.endA()); SerialPort b = SerialPort.open(cable.endB())) {
            assertTrue(a.isOpen(), "the far end is open and silent");
            byte[] buffer = new byte[16];
            assertEquals(0, b.read(buffer, 0, buffer.length, 0), "timeout 0 returns at once");
            assertEquals(0, b.read(buffer, 0, buffer.length, 50), "nothing within the timeout");
            b.setReadTimeout(50);
            assertThrows(InterruptedIOException.class, () -> b.getInputStream().read(buffer));
            b.setReadTimeout(0);
            assertThrows(InterruptedIOException.class, () -> b.getInputStream().read(buffer),
                    "timeout 0 does not wait, as everywhere else");
            b.setReadTimeout(SerialPort.NO_TIMEOUT);
            assertEquals(-1, b.getReadTimeout(), "negative: no limit");
            assertThrows(IndexOutOfBoundsException.class, () -> b.read(buffer, 10, 10, 0));

            CompletableFuture<Throwable> blocked = CompletableFuture.supplyAsync(() -> {
                try {
                    b.getInputStream().read(buffer);
                    return null;
                } catch (Throwable t) {
                    return t;
                }
            });
            // The reader is blocked (no data will come); close from this thread.
            assertThrows(java.util.concurrent.TimeoutException.class, () -> blocked.get(200, TimeUnit.MILLISECONDS));
            assertTimeoutPreemptively(LIMIT, b::close);
            Throwable t = blocked.get(10, TimeUnit.SECONDS);
            assertTrue(t instanceof IOException, "blocked read ended with " + t);
        }
    }

    @Test
    void aReaderWokenForAnotherReaderKeepsWaiting() throws Exception {
        try (SerialPort a = SerialPort.open(cable.endA()); SerialPort b = SerialPort.open(cable.endB())) {
            b.setReadTimeout(20_000);
            CompletableFuture<?>[] readers = new CompletableFuture<?>[2];
            for (int i = 0; i < readers.length; i++) {
                readers[i] = CompletableFuture.supplyAsync(() -> {
                    try {
                        return b.getInputStream().read();
                    } catch (IOException e) {
                        throw new RuntimeException(e);
                    }
                });
            }
            Thread.sleep(200); // both readers wait
            // One byte wakes both; the one that gets nothing must go on waiting, not time out.
            a.write(new byte[] {'x'}, 0, 1);
            Thread.sleep(300);
            a.write(new byte[] {'y'}, 0, 1);
            String got = "" + (char) (int) (Integer) readers[0].get(30, TimeUnit.SECONDS)
                    + (char) (int) (Integer) readers[1].get(30, TimeUnit.SECONDS);
            assertTrue(got.equals("xy") || got.equals("yx"), got);
        }
    }

    @Test
    void listenersGetDataEvents() throws Exception {
        try (SerialPort a = SerialPort.open(cable.endA()); SerialPort b = SerialPort.open(cable.endB())) {
            BlockingQueue<SerialPortEvent> events = new LinkedBlockingQueue<>();
            b.addListener(events::add);
            a.write("ping".getBytes(StandardCharsets.US_ASCII), 0, 4);
            SerialPortEvent event;
            do {
                event = events.poll(10, TimeUnit.SECONDS);
                assertNotNull(event, "no data event within 10 s");
            } while (event.type() != SerialPortEvent.Type.DATA_AVAILABLE);
            assertTrue(event.count() >= 1 && event.count() <= 4, event.toString());
            assertEquals(b, event.port());
            assertArrayEquals("ping".getBytes(StandardCharsets.US_ASCII), readExactly(b.getInputStream(), 4));
            // A listener that throws does not stop the events to the others.
            b.addListener(e -> {
                throw new IllegalStateException("listener bug");
            });
            events.clear();
            a.write("pong".getBytes(StandardCharsets.US_ASCII), 0, 4);
            do {
                event = events.poll(10, TimeUnit.SECONDS);
                assertNotNull(event, "no second data event within 10 s");
            } while (event.type() != SerialPortEvent.Type.DATA_AVAILABLE);
        }
    }

    @Test
    void aPseudoTerminalHasNoBreaksAndNoModemLines() throws Exception {
        try (SerialPort port = SerialPort.open(cable.endA())) {
            assertTrue(port.isPseudoTerminal());
            UnsupportedPortOperationException e =
                    assertThrows(UnsupportedPortOperationException.class, port::sendBreak);
            assertTrue(e.getMessage().contains("does not support breaks"), e.getMessage());
            assertThrows(IOException.class, () -> port.setDTR(false));
            assertThrows(IOException.class, () -> port.setRTS(true));
            assertEquals(new ModemStatus(0), port.getModemStatus());
            assertTrue(port.isOpen(), "the refusals leave the port usable");
        }
    }

    @Test
    void hangUpDeliversWhatCameBeforeThenEndOfStream() throws Exception {
        PtyPair pair = PtyPair.open();
        try (SerialPort port = SerialPort.open(pair.slavePath())) {
            BlockingQueue<SerialPortEvent> events = new LinkedBlockingQueue<>();
            port.addListener(events::add);
            byte[] last = "last words".getBytes(StandardCharsets.US_ASCII);
            pair.write(last);
            // Wait until the bytes are in the port before hanging up.
            assertTimeoutPreemptively(LIMIT, () -> {
                while (port.available() < last.length) {
                    Thread.sleep(10);
                }
            });
            pair.close();
            assertTimeoutPreemptively(LIMIT, () -> {
                assertArrayEquals(last, readExactly(port.getInputStream(), last.length));
                assertEquals(-1, port.getInputStream().read());
                SerialPortEvent event;
                do {
                    event = events.take();
                } while (event.type() != SerialPortEvent.Type.HANGUP);
                while (port.isOpen()) {
                    Thread.sleep(10);
                }
            });
            assertEquals(-1, port.receiveResult());
            assertThrows(IOException.class, () -> port.write(last, 0, 1));
        } finally {
            pair.close();
        }
    }

    @Test
    void settingsAreReadBackFromTheDevice() throws Exception {
        try (SerialPort port = SerialPort.open(cable.endA())) {
            for (int baud : new int[] {50, 9600, 115200, 230400}) {
                for (StopBits stop : StopBits.values()) {
                    for (FlowControl flow : FlowControl.values()) {
                        SerialPortSettings s = new SerialPortSettings(baud, 8, Parity.NONE, stop, flow);
                        port.setSettings(s);
                        // 1.5 stop bits read back as 2; a pty keeps 8 bits without parity.
                        SerialPortSettings expected =
                                stop == StopBits.ONE_POINT_FIVE ? s.withStopBits(StopBits.TWO) : s;
                        assertEquals(expected, port.getSettings(), s.toString());
                    }
                }
            }
        }
        assertEquals("9600 8N1", SerialPortSettings.DEFAULT.toString());
        assertEquals("115200 7E1.5 rtscts", SerialPortSettings.DEFAULT.withBaudRate(115200).withDataBits(7)
                .withParity(Parity.EVEN).withStopBits(StopBits.ONE_POINT_FIVE)
                .withFlowControl(FlowControl.RTSCTS).toString());
        assertThrows(NullPointerException.class, () -> SerialPortSettings.DEFAULT.withParity(null));
    }

    @Test
    void aReadForManyBytesEndsAtTheFramingByte() throws Exception {
        try (SerialPort a = SerialPort.open(cable.endA()); SerialPort b = SerialPort.open(cable.endB())) {
            b.setFramingByte('\r');
            byte[] line = "AT+OK\r".getBytes(StandardCharsets.US_ASCII);
            byte[] buffer = new byte[100];
            CompletableFuture<Integer> read = CompletableFuture.supplyAsync(() -> {
                try {
                    int done = 0;
                    // Pieces may come one by one; the read that sees the framing byte ends.
                    while (done == 0 || buffer[done - 1] != '\r') {
                        done += b.read(buffer, done, buffer.length - done, -1, buffer.length);
                    }
                    return done;
                } catch (IOException e) {
                    throw new RuntimeException(e);
                }
            });
            a.write(line, 0, line.length);
            assertEquals(line.length, read.get(20, TimeUnit.SECONDS));
            assertArrayEquals(line, Arrays.copyOf(buffer, line.length));
            assertThrows(IllegalArgumentException.class, () -> b.read(buffer, 0, 1, 0, 0));
        }
    }

    @Test
    void framingByteIsChecked() throws Exception {
        try (SerialPort port = SerialPort.open(cable.endA())) {
            port.setFramingByte('\r');
            assertThrows(IllegalArgumentException.class, () -> port.setFramingByte(256));
            assertThrows(IllegalArgumentException.class, () -> port.setFramingByte(-1));
            OutputStream out = port.getOutputStream();
            out.write(new byte[0]); // an empty write is fine
        }
    }
}
