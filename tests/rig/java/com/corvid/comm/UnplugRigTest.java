// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.CopyOnWriteArrayList;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;

/**
 * The USB adapter (ftdi_sio) pulled out while the port is open, through QEMU's device_del: one
 * hang-up event at once and no modem-line event, a blocked read ends, writes and queries fail
 * saying "device removed", the bytes the port had received stay readable, then end of stream.
 */
class UnplugRigTest {
    private static final String BY_ID =
            "/dev/serial/by-id/usb-QEMU_QEMU_USB_SERIAL_1-0000:00:10.0-1-if00-port0";

    /** Plugs the adapter back and waits for its by-id link (made once the new tty is there). */
    private static void replug(RigHost host) throws Exception {
        host.plug(RigHost.USB_ADAPTER);
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(20);
        while (!(Files.exists(Path.of(BY_ID)) && Files.exists(Path.of(RigHost.device("usb"))))) {
            assertTrue(System.nanoTime() < deadline, "adapter not back after replug");
            Thread.sleep(50);
        }
    }

    private static long hangups(List<SerialPortEvent> events) {
        return events.stream().filter(e -> e.type() == SerialPortEvent.Type.HANGUP).count();
    }

    private static void awaitHangup(List<SerialPortEvent> events, long withinMillis) throws InterruptedException {
        long deadline = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(withinMillis);
        while (hangups(events) == 0 && System.nanoTime() < deadline) Thread.sleep(1);
    }

    @Test
    void blockedReadEndsAndTheDeviceComesBackByItsById() throws Exception {
        try (RigHost host = RigHost.connect()) {
            List<SerialPortEvent> events = new CopyOnWriteArrayList<>();
            SerialPort port = SerialPort.open(BY_ID);
            boolean unplugged = false;
            try {
                port.addListener(events::add);
                CompletableFuture<Integer> read = CompletableFuture.supplyAsync(() -> {
                    try {
                        return port.read(new byte[16], 0, 16, -1);
                    } catch (IOException e) {
                        throw new RuntimeException(e);
                    }
                });
                Thread.sleep(300);
                host.unplug(RigHost.USB_ADAPTER);
                unplugged = true;
                assertEquals(-1, read.get(1, TimeUnit.SECONDS), "blocked read ends at the unplug");
                awaitHangup(events, 1000);
                Thread.sleep(300);  // room for a second, wrong event
                assertEquals(1, hangups(events), events::toString);
                assertTrue(events.stream().noneMatch(e -> e.type() == SerialPortEvent.Type.MODEM_LINES),
                        events::toString);
                IOException write = assertThrows(IOException.class, () -> port.write(new byte[] {1}, 0, 1));
                assertTrue(String.valueOf(write.getMessage()).contains("removed"), write::toString);
                assertThrows(IOException.class, port::getModemStatus);
            } finally {
                long start = System.nanoTime();
                port.close();
                long closeMillis = TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - start);
                if (unplugged) replug(host);
                assertTrue(closeMillis < 100, "close took " + closeMillis + " ms");
            }
            try (SerialPort again = SerialPort.open(BY_ID)) {
                host.clear(RigHost.USB_ADAPTER);
                again.getOutputStream().write(new byte[] {'o', 'k'});
                assertArrayEquals(new byte[] {'o', 'k'}, host.receive(RigHost.USB_ADAPTER, 2, 5000));
            }
        }
    }

    @Test
    void unreadInputStaysReadableThenTheStreamEnds() throws Exception {
        try (RigHost host = RigHost.connect()) {
            List<SerialPortEvent> events = new CopyOnWriteArrayList<>();
            // More than the receive buffer (8 KiB) holds: the rest waits read ahead in the port.
            // The kernel discards its own tty buffer at the unplug, so what the port must keep
            // is what it has taken from the driver: up to 16 KiB, the buffer and its read-ahead.
            byte[] sent = new byte[12 * 1024];
            for (int i = 0; i < sent.length; i++) sent[i] = (byte) (i * 7);
            SerialPort port = SerialPort.open(RigHost.device("usb"));
            boolean unplugged = false;
            {
                port.addListener(events::add);
                host.send(RigHost.USB_ADAPTER, sent);
                try {
                    // The input queue counts the driver's bytes and the port's (available() only
                    // what a read takes at once, at most the receive buffer). It counts device
                    // bytes: a received 0xFF not yet taken from the driver counts twice.
                    long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(10);
                    while (port.getInputQueueSize() < sent.length && System.nanoTime() < deadline) {
                        Thread.sleep(50);
                    }
                    assertTrue(port.getInputQueueSize() >= sent.length,
                            "not every byte arrived: " + port.getInputQueueSize());
                    Thread.sleep(200);  // the port takes what the driver still holds
                    host.unplug(RigHost.USB_ADAPTER);
                    unplugged = true;
                    awaitHangup(events, 1000);
                    assertEquals(1, hangups(events), "hang-up noticed with unread input: " + events);
                    assertTrue(!port.isOpen(), "isOpen() after the unplug");
                    RigHost.assertReleasedWithoutARead(RigHost.device("usb"));
                    byte[] got = RigHost.readFully(port, sent.length, 3000);
                    assertArrayEquals(sent, got, "received bytes lost: " + got.length + " of " + sent.length);
                    assertEquals(-1, port.read(new byte[1], 0, 1, 1000));
                    assertTrue(events.stream().noneMatch(e -> e.type() == SerialPortEvent.Type.MODEM_LINES),
                            events::toString);
                } finally {
                    port.close();
                    if (unplugged) replug(host);
                }
            }
        }
    }

    /** Unplug to the Java hang-up event, ten times: the figures go to the rig's log. */
    @Test
    void unplugToHangupEventTimes() throws Exception {
        List<Long> micros = new ArrayList<>();
        try (RigHost host = RigHost.connect()) {
            for (int i = 0; i < 10; i++) {
                List<SerialPortEvent> events = new CopyOnWriteArrayList<>();
                List<Long> at = new CopyOnWriteArrayList<>();
                SerialPort port = SerialPort.open(BY_ID);
                {
                    port.addListener(e -> {
                        if (e.type() == SerialPortEvent.Type.HANGUP) at.add(System.nanoTime());
                        events.add(e);
                    });
                    long start = System.nanoTime();
                    host.unplug(RigHost.USB_ADAPTER);
                    try {
                        awaitHangup(events, 2000);
                        assertEquals(1, at.size(), events::toString);
                        micros.add(TimeUnit.NANOSECONDS.toMicros(at.get(0) - start));
                    } finally {
                        port.close();
                        replug(host);
                    }
                }
            }
        }
        Collections.sort(micros);
        System.out.printf("rig: unplug to hang-up event over %d runs: median %.1f ms, worst %.1f ms%n",
                micros.size(), (micros.get(4) + micros.get(5)) / 2000.0, micros.get(9) / 1000.0);
    }
}
