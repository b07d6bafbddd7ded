// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertInstanceOf;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTimeoutPreemptively;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.corvid.comm.FollowOptions.Gap;
import com.corvid.comm.SerialPortEvent.Type;
import com.corvid.comm.testing.PtyPair;
import java.io.IOException;
import java.io.InterruptedIOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.time.Duration;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.CopyOnWriteArrayList;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * A port that follows its device, on pseudo-terminals: the device is a link in a temporary
 * directory; an unplug removes the link and closes the terminal's master (the port sees a
 * hang-up), a replug opens a new terminal and points the link at it.
 */
class FollowingPortTest {
    private static final Duration LIMIT = Duration.ofSeconds(60);
    private static final int WAIT_MILLIS = 10_000;

    @TempDir
    Path dir;

    /** The device behind a link: a pseudo-terminal that can be pulled out and put back. */
    static final class Plug implements AutoCloseable {
        final Path link;
        volatile PtyPair pty;

        Plug(Path dir) throws IOException {
            link = dir.resolve("device");
            plug();
        }

        void plug() throws IOException {
            PtyPair next = PtyPair.open();
            Path tmp = link.resolveSibling("device.new");
            Files.deleteIfExists(tmp);
            Files.createSymbolicLink(tmp, Path.of(next.slavePath()));
            Files.move(tmp, link, StandardCopyOption.REPLACE_EXISTING, StandardCopyOption.ATOMIC_MOVE);
            pty = next;
        }

        /** The node goes first (as udev removes it), then the far end hangs up. */
        void unplug() throws IOException {
            Files.deleteIfExists(link);
            pty.close();
        }

        String identity() {
            return link.toString();
        }

        @Override
        public void close() {
            pty.close();
        }
    }

    private static byte[] ascii(String s) {
        return s.getBytes(StandardCharsets.US_ASCII);
    }

    private static byte[] pattern(int length, int seed) {
        byte[] out = new byte[length];
        for (int i = 0; i < length; i++) {
            out[i] = (byte) (32 + (i * 7 + seed) % 90);
        }
        return out;
    }

    /** Waits until the events hold {@code count} of {@code type}. */
    static void awaitEvents(List<SerialPortEvent> events, Type type, int count) throws InterruptedException {
        long deadline = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(WAIT_MILLIS);
        while (events.stream().filter(e -> e.type() == type).count() < count) {
            assertTrue(System.nanoTime() < deadline, "no " + count + " x " + type + ": " + events);
            Thread.sleep(5);
        }
    }

    static void awaitAvailable(SerialPort port, int count) throws Exception {
        long deadline = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(WAIT_MILLIS);
        while (port.available() < count) {
            assertTrue(System.nanoTime() < deadline, "the port holds " + port.available() + " of " + count);
            Thread.sleep(5);
        }
    }

    static byte[] readFully(SerialPort port, int count) throws IOException {
        byte[] out = new byte[count];
        int done = 0;
        while (done < count) {
            int n = port.read(out, done, count - done, WAIT_MILLIS);
            assertTrue(n > 0, "read " + done + " of " + count + ", then " + n);
            done += n;
        }
        return out;
    }

    private static byte[] receive(PtyPair pty, int count) throws IOException {
        return pty.readExactly(count, WAIT_MILLIS);
    }

    /**
     * What the process's descriptors lead to, sorted; without eventfds, which are the wait tokens
     * of threads (freed with their thread, when the collector finds it), not the port's.
     */
    static List<String> descriptors() throws IOException {
        try (Stream<Path> fds = Files.list(Path.of("/proc/self/fd"))) {
            return fds.map(fd -> {
                try {
                    return Files.readSymbolicLink(fd).toString();
                } catch (IOException e) {
                    return "(gone)"; // the listing's own descriptor
                }
            }).filter(target -> !target.equals("(gone)") && !target.equals("anon_inode:[eventfd]")).sorted()
                    .toList();
        }
    }

    private static List<String> libraryThreads() {
        return Thread.getAllStackTraces().keySet().stream().filter(Thread::isAlive).map(Thread::getName)
                .filter(n -> n.startsWith("halcyon-")).sorted().toList();
    }

    @Test
    void theGapKeepsTheBytesAndTheDeviceComesBackWithThePortsState() {
        assertTimeoutPreemptively(LIMIT, () -> {
            try (Plug plug = new Plug(dir); SerialPort port = SerialPort.openFollowing(plug.identity(),
                    SerialPortSettings.DEFAULT.withBaudRate(19200), FollowOptions.DEFAULT)) {
                List<SerialPortEvent> events = new CopyOnWriteArrayList<>();
                port.addListener(events::add);
                port.setFramingByte('\n');
                byte[] before = pattern(3000, 1);
                plug.pty.write(before);
                awaitAvailable(port, before.length);

                plug.unplug();
                awaitEvents(events, Type.DEVICE_GONE, 1);
                assertTrue(port.isOpen(), "open through the gap");
                assertArrayEquals(before, readFully(port, before.length), "every byte received before the unplug");
                assertEquals(0, port.read(new byte[1], 0, 1, 200), "a read waits through the gap, here for its time");
                assertInstanceOf(DeviceGoneException.class,
                        assertThrows(IOException.class, () -> port.write(ascii("x"), 0, 1)), "a write in the gap");
                assertThrows(DeviceGoneException.class, port::getSettings, "a settings query in the gap");
                assertThrows(DeviceGoneException.class, () -> port.setSettings(SerialPortSettings.DEFAULT),
                        "a settings change in the gap");

                plug.plug();
                awaitEvents(events, Type.DEVICE_BACK, 1);
                assertEquals(19200, RemoteServers.speed(plug.pty.slavePath()), "the speed put back on the new device");
                assertEquals(19200, port.getSettings().baudRate());
                int dataBefore = (int) events.stream().filter(e -> e.type() == Type.DATA_AVAILABLE).count();
                plug.pty.write(ascii("line\nrest"));
                awaitEvents(events, Type.DATA_AVAILABLE, dataBefore + 1); // the listener stays, its thread runs
                byte[] line = new byte[32];
                int n = port.read(line, 0, line.length, SerialPort.ReadMode.UNTIL_FRAMING_BYTE, WAIT_MILLIS);
                assertEquals("line\n", new String(line, 0, n, StandardCharsets.US_ASCII), "the framing byte put back");
                assertArrayEquals(ascii("rest"), readFully(port, 4));
                port.write(ascii("after"), 0, 5);
                assertArrayEquals(ascii("after"), receive(plug.pty, 5), "bytes written after the return arrive");
                List<Type> gap = events.stream().map(SerialPortEvent::type)
                        .filter(t -> t == Type.DEVICE_GONE || t == Type.DEVICE_BACK || t == Type.HANGUP).toList();
                assertEquals(List.of(Type.DEVICE_GONE, Type.DEVICE_BACK), gap, "the gap's events, in order");
            }
        });
    }

    @Test
    void callsThatWaitThroughTheGapGoOnOnTheDeviceThatCameBack() {
        assertTimeoutPreemptively(LIMIT, () -> {
            FollowOptions waiting = FollowOptions.DEFAULT.withWrites(Gap.WAIT);
            try (Plug plug = new Plug(dir);
                    SerialPort port = SerialPort.openFollowing(plug.identity(), SerialPortSettings.DEFAULT, waiting)) {
                List<SerialPortEvent> events = new CopyOnWriteArrayList<>();
                port.addListener(events::add);
                byte[] into = new byte[8];
                // A read for 8 that has 3 when the device goes: it waits through the gap for the rest.
                CompletableFuture<Object> read = call(() -> port.read(into, 0, 8, SerialPort.NO_TIMEOUT, 8));
                plug.pty.write(ascii("abc"));
                long deadline = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(WAIT_MILLIS);
                while (port.available() > 0 || port.getInputQueueSize() > 0) {
                    assertTrue(System.nanoTime() < deadline, "the read did not take the first bytes");
                    Thread.sleep(5);
                }
                Thread.sleep(100);
                plug.unplug();
                awaitEvents(events, Type.DEVICE_GONE, 1);
                CompletableFuture<Object> write = call(() -> {
                    port.write(ascii("queued"), 0, 6);
                    return "written";
                });
                // An interrupt ends a read that waits in the gap, and the port stays usable.
                CompletableFuture<Object> interrupted = new CompletableFuture<>();
                Thread waiter = new Thread(() -> {
                    try {
                        interrupted.complete(port.read(new byte[1], 0, 1, SerialPort.NO_TIMEOUT));
                    } catch (Throwable t) {
                        interrupted.complete(t);
                    }
                });
                waiter.start();
                Thread.sleep(300);
                assertFalse(read.isDone() || write.isDone() || interrupted.isDone(), "the calls wait in the gap");
                waiter.interrupt();
                assertInstanceOf(InterruptedIOException.class, interrupted.get(WAIT_MILLIS, TimeUnit.MILLISECONDS));

                plug.plug();
                assertEquals("written", write.get(WAIT_MILLIS, TimeUnit.MILLISECONDS));
                assertArrayEquals(ascii("queued"), receive(plug.pty, 6), "the write that waited arrives");
                plug.pty.write(ascii("defgh"));
                assertEquals(8, read.get(WAIT_MILLIS, TimeUnit.MILLISECONDS), "the read that waited");
                assertArrayEquals(ascii("abcdefgh"), into, "the bytes from before and after the gap, in order");
            }
        });
    }

    @Test
    void readsThatFailInTheGapReadTheBytesBeforeFirst() {
        assertTimeoutPreemptively(LIMIT, () -> {
            FollowOptions failing = FollowOptions.DEFAULT.withReads(Gap.FAIL);
            try (Plug plug = new Plug(dir);
                    SerialPort port = SerialPort.openFollowing(plug.identity(), SerialPortSettings.DEFAULT, failing)) {
                List<SerialPortEvent> events = new CopyOnWriteArrayList<>();
                port.addListener(events::add);
                byte[] before = pattern(500, 3);
                plug.pty.write(before);
                awaitAvailable(port, before.length);
                plug.unplug();
                awaitEvents(events, Type.DEVICE_GONE, 1);
                byte[] got = new byte[1000];
                assertEquals(500, port.read(got, 0, 1000, SerialPort.NO_TIMEOUT, 1000),
                        "a read for more returns the bytes received before");
                assertArrayEquals(before, Arrays.copyOf(got, 500));
                assertThrows(DeviceGoneException.class, () -> port.read(got, 0, 1, SerialPort.NO_TIMEOUT));
                assertThrows(DeviceGoneException.class, () -> port.getInputStream().read());
                assertEquals(0, port.available());
                plug.plug();
                awaitEvents(events, Type.DEVICE_BACK, 1);
                plug.pty.write(ascii("ok"));
                assertArrayEquals(ascii("ok"), readFully(port, 2), "reads work again once the device is back");
            }
        });
    }

    @Test
    void aGapLongerThanTheGiveUpTimeEndsThePortAsARemovedDevice() {
        assertTimeoutPreemptively(LIMIT, () -> {
            FollowOptions brief = FollowOptions.DEFAULT.withGiveUpAfter(300);
            try (Plug plug = new Plug(dir);
                    SerialPort port = SerialPort.openFollowing(plug.identity(), SerialPortSettings.DEFAULT, brief)) {
                List<SerialPortEvent> events = new CopyOnWriteArrayList<>();
                port.addListener(events::add);
                plug.pty.write(ascii("last"));
                awaitAvailable(port, 4);
                plug.unplug();
                awaitEvents(events, Type.HANGUP, 1);
                assertArrayEquals(ascii("last"), readFully(port, 4));
                assertEquals(-1, port.read(new byte[1], 0, 1, WAIT_MILLIS), "end of stream after the give-up");
                assertFalse(port.isOpen());
                IOException e = assertThrows(IOException.class, () -> port.write(ascii("x"), 0, 1));
                assertTrue(e.getMessage().contains("device removed"), e::toString);
                plug.plug();
                Thread.sleep(300);
                assertEquals(1, events.stream().filter(ev -> ev.type() == Type.DEVICE_GONE).count(), events::toString);
                assertEquals(0, events.stream().filter(ev -> ev.type() == Type.DEVICE_BACK).count(), events::toString);
            }
        });
    }

    @Test
    void cyclesAndACloseInTheGapLeaveNoDescriptorOrThread() {
        assertTimeoutPreemptively(LIMIT, () -> {
            try (Plug plug = new Plug(dir)) {
                // One port opened and closed first, so that what the library keeps for the
                // process (its native state, the cleaner's thread) is there before the count.
                SerialPort.open(plug.pty.slavePath()).close();
                List<String> fds = descriptors();
                List<String> threads = libraryThreads();
                SerialPort port = SerialPort.openFollowing(plug.identity(), SerialPortSettings.DEFAULT,
                        FollowOptions.DEFAULT);
                List<SerialPortEvent> events = new CopyOnWriteArrayList<>();
                port.addListener(events::add);
                int cycles = 10;
                for (int i = 1; i <= cycles; i++) {
                    byte[] before = pattern(100 + i, i);
                    plug.pty.write(before);
                    awaitAvailable(port, before.length);
                    plug.unplug();
                    awaitEvents(events, Type.DEVICE_GONE, i);
                    plug.plug();
                    awaitEvents(events, Type.DEVICE_BACK, i);
                    assertArrayEquals(before, readFully(port, before.length),
                            "cycle " + i + ": bytes before the unplug");
                    byte[] after = pattern(50, i + 100);
                    plug.pty.write(after);
                    assertArrayEquals(after, readFully(port, after.length), "cycle " + i + ": bytes after the return");
                    port.write(after, 0, after.length);
                    assertArrayEquals(after, receive(plug.pty, after.length), "cycle " + i + ": bytes written");
                }
                // The last gap stays open: a read waits in it when the port closes.
                plug.unplug();
                awaitEvents(events, Type.DEVICE_GONE, cycles + 1);
                CompletableFuture<Object> read = call(() -> port.read(new byte[1], 0, 1, SerialPort.NO_TIMEOUT));
                Thread.sleep(200);
                port.close();
                Object outcome = read.get(WAIT_MILLIS, TimeUnit.MILLISECONDS);
                assertInstanceOf(IOException.class, outcome, "a read in the gap ended by the close");
                assertFalse(outcome instanceof DeviceGoneException, "the close is reported, not the gap");
                plug.plug(); // a terminal's master again, as when the count was taken
                long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(5);
                while ((!descriptors().equals(fds) || !libraryThreads().equals(threads))
                        && System.nanoTime() < deadline) {
                    Thread.sleep(20);
                }
                assertEquals(threads, libraryThreads(), "the library's threads after the close");
                assertEquals(fds, descriptors(), "descriptors after " + cycles + " cycles and the close");
            }
        });
    }

    @Test
    void awaitDeviceWaitsForAPathToAppear() throws Exception {
        Path link = dir.resolve("later");
        DeviceIdentity identity = DeviceIdentity.parse(link.toString());
        assertEquals(java.util.Optional.empty(), PortDiscovery.awaitDevice(identity, 0), "looks once");
        assertEquals(java.util.Optional.empty(), PortDiscovery.awaitDevice(identity, 200), "the time runs out");
        try (PtyPair pty = PtyPair.open()) {
            CompletableFuture<Object> appear = call(() -> {
                Thread.sleep(300);
                Files.createSymbolicLink(link, Path.of(pty.slavePath()));
                return null;
            });
            assertEquals(java.util.Optional.of(link.toString()), PortDiscovery.awaitDevice(identity, WAIT_MILLIS));
            appear.get(WAIT_MILLIS, TimeUnit.MILLISECONDS);
        }
        assertThrows(NoSuchPortException.class, () -> SerialPort.openFollowing(dir.resolve("never").toString(),
                SerialPortSettings.DEFAULT, FollowOptions.DEFAULT.withOpenWait(100)));
    }

    interface Body {
        Object run() throws Exception;
    }

    private static CompletableFuture<Object> call(Body body) {
        CompletableFuture<Object> out = new CompletableFuture<>();
        Thread t = new Thread(() -> {
            try {
                out.complete(body.run());
            } catch (Throwable e) {
                out.complete(e);
            }
        }, "test call");
        t.setDaemon(true);
        t.start();
        return out;
    }
}
