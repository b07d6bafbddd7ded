// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.io.InterruptedIOException;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.CopyOnWriteArrayList;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * Both USB serial devices pulled out while the port is busy: the adapter through QEMU's
 * device_del, the CDC-ACM device by unloading the gadget. On the CDC-ACM device the gadget's end
 * is held open and never read, so the device's output backs up: a write loop ends up blocked in
 * a write, a write-and-drain loop in a drain. The adapter's output is never held up (the host
 * end reads it at once: holding it up would stop the whole guest), so there the unplug meets
 * whichever call is under way. This class runs the cases on the CDC-ACM device, {@link
 * UnplugAdapterRigTest} on the adapter.
 */
class UnplugMoreRigTest {
    private static final int CHUNK = 4096;
    private static final int UNREAD = 20 * 1024;

    /** What the port is doing when the device goes. */
    enum Activity {
        BLOCKED_READ,
        WRITE_LOOP,
        DRAIN_LOOP,
        UNREAD_INPUT
    }

    /** The CDC-ACM device in every activity; {@link UnplugAdapterRigTest} has the adapter's. */
    static Stream<Arguments> cases() {
        return casesOf(RigUsb.ACM);
    }

    static Stream<Arguments> casesOf(RigUsb usb) {
        return Stream.of(Activity.values()).map(activity -> Arguments.of(usb, activity));
    }

    /** The call a busy loop was in when it failed, and how it failed. */
    private record Ended(String call, IOException failure) {}

    private static long count(List<SerialPortEvent> events, SerialPortEvent.Type type) {
        return events.stream().filter(e -> e.type() == type).count();
    }

    /** Milliseconds until the first hang-up event (or the limit, then asserts). */
    private static long awaitHangup(List<SerialPortEvent> events, long start, long limitMillis)
            throws InterruptedException {
        long deadline = start + TimeUnit.MILLISECONDS.toNanos(limitMillis);
        while (count(events, SerialPortEvent.Type.HANGUP) == 0 && System.nanoTime() < deadline) Thread.sleep(1);
        assertEquals(1, count(events, SerialPortEvent.Type.HANGUP), "hang-up event within 1 s: " + events);
        return TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - start);
    }

    private static void assertRemoved(IOException e) {
        assertTrue(String.valueOf(e.getMessage()).contains("device removed"), e::toString);
    }

    /** Writes (and drains after each chunk) until a call fails; returns which one and how. */
    /**
     * Writes in a loop, with a drain after each write when {@code drain}. With {@code held}
     * (the far end takes nothing, so output backs up), the drain loop first fills the output
     * with timed writes until one cannot finish, then only drains: the call under way at the
     * unplug is then the drain, whatever the buffer sizes and the machine's load.
     */
    private static CompletableFuture<Ended> busyLoop(SerialPort port, boolean drain, boolean held) {
        byte[] chunk = new byte[CHUNK];
        Arrays.fill(chunk, (byte) 'w');
        return CompletableFuture.supplyAsync(() -> {
            String call = "write";
            try {
                if (drain && held) {
                    // Once the output is full, only drains follow: a drain that the far end lets
                    // finish (a loaded machine's slow transfer made a timed write give up early)
                    // returns at once from then on, so the call at the unplug is still a drain.
                    fillOutput(port, chunk);
                    call = "drain";
                    while (true) {
                        port.drain();
                    }
                }
                while (true) {
                    call = "write";
                    port.write(chunk, 0, chunk.length);
                    if (drain) {
                        call = "drain";
                        port.drain();
                    }
                }
            } catch (IOException e) {
                return new Ended(call, e);
            }
        });
    }

    /** Writes until a write cannot finish within its time limit: the output is full. */
    private static void fillOutput(SerialPort port, byte[] chunk) throws IOException {
        port.setWriteTimeout(100);
        try {
            while (true) {
                port.write(chunk, 0, chunk.length);
            }
        } catch (InterruptedIOException full) {
            // the far end holds the output
        } finally {
            port.setWriteTimeout(SerialPort.NO_TIMEOUT);
        }
    }

    @ParameterizedTest(name = "{0} {1}")
    @MethodSource("cases")
    void unplugWhileBusy(RigUsb usb, Activity activity) throws Exception {
        byte[] sent = new byte[UNREAD];
        for (int i = 0; i < sent.length; i++) sent[i] = (byte) (i * 7);
        try (RigHost host = RigHost.connect()) {
            List<SerialPortEvent> events = new CopyOnWriteArrayList<>();
            SerialPort far = usb == RigUsb.ACM ? SerialPort.open(RigHost.device("gadget")) : null;
            SerialPort port = SerialPort.open(usb.path());
            boolean unplugged = false;
            try {
                port.addListener(events::add);
                host.clear(RigHost.USB_ADAPTER);
                CompletableFuture<?> busy = null;
                int before = 0;
                switch (activity) {
                    case BLOCKED_READ:
                        busy = CompletableFuture.supplyAsync(() -> {
                            try {
                                return port.read(new byte[16], 0, 16, -1);
                            } catch (IOException e) {
                                throw new RuntimeException(e);
                            }
                        });
                        break;
                    case WRITE_LOOP:
                    case DRAIN_LOOP:
                        busy = busyLoop(port, activity == Activity.DRAIN_LOOP, usb == RigUsb.ACM);
                        break;
                    case UNREAD_INPUT:
                        if (far != null) {
                            far.write(sent, 0, sent.length);
                        } else {
                            host.send(RigHost.USB_ADAPTER, sent);
                        }
                        for (int last = -1; port.available() != last; Thread.sleep(500)) {
                            last = port.available();
                        }
                        before = port.available();
                        assertTrue(before >= 4096, "only " + before + " bytes arrived");
                        break;
                }
                Thread.sleep(500);
                assertTrue(busy == null || !busy.isDone(), () -> activity + " ended before the unplug");
                long start = System.nanoTime();
                usb.unplug(host);
                unplugged = true;
                if (busy != null) {
                    Object result = busy.get(1, TimeUnit.SECONDS);
                    if (result instanceof Ended) {
                        Ended ended = (Ended) result;
                        // The call under way may fail before the kernel has removed the node.
                        String why = String.valueOf(ended.failure().getMessage());
                        assertTrue(why.contains("device removed") || why.contains("device hung up"),
                                ended.failure()::toString);
                        if (usb == RigUsb.ACM) {
                            assertEquals(activity == Activity.DRAIN_LOOP ? "drain" : "write", ended.call());
                        }
                        System.out.println("rig: " + usb + " " + activity + " ended in " + ended.call());
                    } else {
                        assertEquals(-1, result, "blocked read ends at the unplug");
                    }
                }
                long hangupMillis = awaitHangup(events, start, 1000);
                Thread.sleep(300);  // room for a second, wrong event
                assertEquals(1, count(events, SerialPortEvent.Type.HANGUP), events::toString);
                assertEquals(0, count(events, SerialPortEvent.Type.MODEM_LINES), events::toString);
                System.out.println("rig: " + usb + " " + activity + " hang-up event after " + hangupMillis + " ms");

                if (activity == Activity.UNREAD_INPUT) RigHost.assertReleasedWithoutARead(usb.path());
                byte[] got = RigHost.readFully(port, sent.length, 3000);
                if (activity == Activity.UNREAD_INPUT) {
                    assertTrue(got.length >= before, "received bytes lost: " + got.length + " < " + before);
                    assertArrayEquals(Arrays.copyOf(sent, got.length), got);
                }
                assertEquals(-1, port.read(new byte[1], 0, 1, 1000), "end of stream after the received bytes");
                assertRemoved(assertThrows(IOException.class, () -> port.write(new byte[] {1}, 0, 1)));
                assertRemoved(assertThrows(IOException.class, port::getModemStatus));
                assertEquals(0, RigHost.descriptorsOn(usb.path()), "device still held before close");

                if (far != null) far.close();
                RigThreads.assertQuietForTwoSeconds(usb + " " + activity + " after the hang-up");
                long closeStart = System.nanoTime();
                port.close();
                long closeMillis = TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - closeStart);
                assertTrue(closeMillis < 100, "close took " + closeMillis + " ms");
            } finally {
                // Also after a failed step, which this must not hide behind a failure of its own.
                port.close();
                if (far != null) far.close();
                if (unplugged) usb.plug(host);
            }
            try (SerialPort again = SerialPort.open(usb.byId())) {
                assertEquals(usb.path(), again.getDevice());
                assertFalse(again.isPseudoTerminal());
            }
        } catch (ExecutionException e) {
            throw new AssertionError(e.getCause());
        }
    }
}
