// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.CopyOnWriteArrayList;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * A port that follows its device through unplug and replug cycles of both USB serial devices:
 * the adapter (ftdi_sio) by QMP device_del / device_add, found again by its USB serial number
 * (and, in a few cycles, by vendor:product at its bus location); the CDC-ACM device by unloading
 * and loading the gadget's module, found again by its by-id link. One port for all cycles of a
 * case. In each cycle the far end sends bytes that wait unread in the port, the device goes, the
 * port reads them in the gap; the device comes back, with the speed, DTR (off), RTS (on) and the
 * adapter's low latency put back, and bytes go both ways. Every byte is checked; descriptors
 * and library threads are compared before the port opened and after it closed; the time from
 * the replug to DEVICE_BACK (the device open again with the port's state) and to the first bytes
 * back from the far end goes to the log in one line per case ("rig: follow: ..."). On the
 * CDC-ACM device the gadget's end must be closed for its module to unload: its close drops the
 * carrier, which hangs the port up a moment before the unplug; a gap of its own when the port
 * opens the device again before it goes, counted as "extra gaps".
 *
 * <p>{@link #DEFAULT_CYCLES} cycles per device (about 70 s for both on this machine);
 * HALCYON_RIG_FOLLOW_CYCLES on the host asks for others. A cycle starts only while more than
 * {@link #RESERVE_SECONDS} of the rig's time limit are left, for the classes that follow.
 */
class FollowRigTest {
    private static final int DEFAULT_CYCLES = 50;
    /** Cycles of the case that shows one more form of identity. */
    private static final int FEW_CYCLES = 3;
    private static final int RESERVE_SECONDS = 150;
    private static final int WAIT_MILLIS = 15_000;
    private static final int BEFORE_BYTES = 3000;
    private static final int AFTER_BYTES = 1000;

    /** The far end of the device: the host's socket for the adapter, the gadget's tty for the CDC-ACM device. */
    private static final class Far {
        private final RigUsb usb;
        private final RigHost host;
        private SerialPort gadget;

        Far(RigUsb usb, RigHost host) {
            this.usb = usb;
            this.host = host;
        }

        /**
         * Opens the gadget's end, unless it is open. It stays open between cycles: its close drops
         * the carrier (DCD) that the CDC-ACM device reports, and the port, which keeps the carrier
         * (no CLOCAL), hangs up at that; a port that follows its device then opens it again.
         */
        void open() throws IOException {
            if (usb == RigUsb.ACM && gadget == null) gadget = SerialPort.open(RigHost.device("gadget"));
            if (usb == RigUsb.ADAPTER) host.clear(RigHost.USB_ADAPTER);
        }

        void send(byte[] data) throws IOException {
            if (gadget != null) gadget.write(data, 0, data.length);
            else host.send(RigHost.USB_ADAPTER, data);
        }

        byte[] receive(int count) throws IOException {
            return gadget != null ? RigHost.readFully(gadget, count, WAIT_MILLIS)
                    : host.receive(RigHost.USB_ADAPTER, count, WAIT_MILLIS);
        }

        /** Lets the far end go: unloading the gadget waits until its tty is closed. */
        void release() throws IOException {
            if (gadget != null) gadget.close();
            gadget = null;
        }
    }

    private static byte[] pattern(int length, int seed) {
        byte[] out = new byte[length];
        for (int i = 0; i < length; i++) out[i] = (byte) (i * 31 + seed * 7);
        return out;
    }

    /** How the port names the device it follows. */
    enum Form {
        SERIAL_NUMBER,
        BY_ID_LINK,
        VENDOR_PRODUCT_LOCATION
    }

    /** The adapter by serial number and the CDC-ACM device by by-id link, many cycles; by location, a few. */
    static Stream<Arguments> cases() {
        return Stream.of(Arguments.of(RigUsb.ADAPTER, Form.SERIAL_NUMBER, false),
                Arguments.of(RigUsb.ACM, Form.BY_ID_LINK, false),
                Arguments.of(RigUsb.ADAPTER, Form.VENDOR_PRODUCT_LOCATION, true));
    }

    /** The identity of the device in the form asked for. */
    private static String identity(RigUsb usb, Form form) throws IOException {
        if (form == Form.BY_ID_LINK) return usb.byId();
        String real = Path.of(usb.path()).toRealPath().toString();
        for (PortDescriptor d : PortDiscovery.describeSerialPorts()) {
            if (!d.device().equals(real)) continue;
            if (form == Form.SERIAL_NUMBER) {
                assertTrue(!d.serialNumber().isEmpty(), "no serial number: " + d);
                return "usb-serial:" + d.serialNumber();
            }
            return d.vendorId() + ":" + d.productId() + "@" + d.busLocation();
        }
        throw new AssertionError("no description of " + real);
    }

    /** Descriptors of the process, without eventfds (the wait tokens of threads, freed with them). */
    private static int descriptors() throws IOException {
        int n = 0;
        try (DirectoryStream<Path> fds = Files.newDirectoryStream(Path.of("/proc/self/fd"))) {
            for (Path fd : fds) {
                try {
                    if (!Files.readSymbolicLink(fd).toString().equals("anon_inode:[eventfd]")) n++;
                } catch (IOException gone) {
                    // the listing's own descriptor
                }
            }
        }
        return n;
    }

    private static int libraryThreads() {
        return (int) Thread.getAllStackTraces().keySet().stream()
                .filter(t -> t.isAlive() && t.getName().startsWith("halcyon-")).count();
    }

    /**
     * Waits until the listener has seen more than {@code seen} events and the last one is {@code
     * type}; returns the time (nanoTime) of the first event of that type after {@code seen}.
     */
    private static long awaitLast(List<long[]> events, int seen, SerialPortEvent.Type type)
            throws InterruptedException {
        long deadline = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(WAIT_MILLIS);
        for (;;) {
            int n = events.size();
            if (n > seen && events.get(n - 1)[0] == type.ordinal()) {
                for (int i = seen; i < n; i++) {
                    if (events.get(i)[0] == type.ordinal()) return events.get(i)[1];
                }
            }
            assertTrue(System.nanoTime() < deadline, "no " + type + " after event " + seen + " (" + n + " events)");
            Thread.sleep(1);
        }
    }

    private static String millis(List<Long> micros) {
        if (micros.isEmpty()) return "none";
        List<Long> sorted = new ArrayList<>(micros);
        Collections.sort(sorted);
        int n = sorted.size();
        return String.format("median %.1f ms, worst %.1f ms", (sorted.get((n - 1) / 2) + sorted.get(n / 2)) / 2000.0,
                sorted.get(n - 1) / 1000.0);
    }

    /** What the cycles of one device measured. */
    private static final class Figures {
        /** DEVICE_GONE and DEVICE_BACK as they came: type ordinal, nanoTime. */
        final List<long[]> times = new CopyOnWriteArrayList<>();
        final List<Long> toNode = new ArrayList<>();
        final List<Long> toBack = new ArrayList<>();
        final List<Long> toBytes = new ArrayList<>();
        long checked;
        long lostBefore;
        long lostAfter;
        int cycles;
        /**
         * Gaps beyond one per unplug: on the CDC-ACM device, the gadget's end closing before the
         * unplug drops the carrier, a hang-up the port follows as a gap of its own.
         */
        int extraGaps;
    }

    @ParameterizedTest(name = "{0} by {1}")
    @MethodSource("cases")
    void followsTheDeviceThroughUnplugs(RigUsb usb, Form form, boolean few) throws Exception {
        try (RigHost host = RigHost.connect()) {
            int asked = few ? FEW_CYCLES
                    : Integer.parseInt(host.setting("HALCYON_RIG_FOLLOW_CYCLES", String.valueOf(DEFAULT_CYCLES)));
            String identity = identity(usb, form);
            // A port opened and closed first: what the library keeps for the process is there before the count.
            SerialPort.open(usb.path()).close();
            Thread.sleep(200);
            int fdsBefore = descriptors();
            int threadsBefore = libraryThreads();
            Figures f = new Figures();
            Far far = new Far(usb, host);
            SerialPortSettings settings = SerialPortSettings.DEFAULT.withBaudRate(115200);
            try (SerialPort port = SerialPort.openFollowing(identity, settings, FollowOptions.DEFAULT)) {
                port.addListener(e -> {
                    if (e.type() == SerialPortEvent.Type.DEVICE_GONE || e.type() == SerialPortEvent.Type.DEVICE_BACK) {
                        f.times.add(new long[] {e.type().ordinal(), System.nanoTime()});
                    }
                });
                // Line states the kernel's open would not give, to be put back at every return.
                port.setDTR(false);
                port.setRTS(true);
                if (usb == RigUsb.ADAPTER) port.setLowLatency(true);
                try {
                    while (f.cycles < asked && host.secondsLeft() > RESERVE_SECONDS) {
                        cycle(++f.cycles, usb, host, port, far, f);
                    }
                } finally {
                    far.release();
                }
            }
            if (usb == RigUsb.ADAPTER && !Files.exists(Path.of(usb.path()))) {
                // came back under another node: put it back where the other classes expect it
                usb.unplug(host);
                usb.plug(host);
            }
            long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(5);
            while ((descriptors() != fdsBefore || libraryThreads() != threadsBefore) && System.nanoTime() < deadline) {
                Thread.sleep(20);
            }
            int fdsAfter = descriptors();
            int threadsAfter = libraryThreads();
            System.out.printf("rig: follow: %s by %s: %d cycles, %d bytes checked, %d lost before the unplugs, %d lost"
                    + " after the replugs; descriptors %d before, %d after; library threads %d before, %d after;"
                    + " replug to the node %s; replug to DEVICE_BACK %s; replug to the first bytes at the far end %s;"
                    + " extra gaps %d%n", usb, identity, f.cycles, f.checked, f.lostBefore, f.lostAfter, fdsBefore,
                    fdsAfter, threadsBefore, threadsAfter, millis(f.toNode), millis(f.toBack), millis(f.toBytes),
                    f.extraGaps);
            assertTrue(f.cycles > 0, "no time left for a cycle");
            assertEquals(0, f.lostBefore, "bytes received before an unplug and not read");
            assertEquals(0, f.lostAfter, "bytes sent after a replug that did not arrive");
            assertEquals(fdsBefore, fdsAfter, "descriptors left over");
            assertEquals(threadsBefore, threadsAfter, "library threads left over");
        }
    }

    /**
     * One cycle: bytes from the far end wait unread, the device goes, the port reads them in the
     * gap; the device comes back, and bytes go both ways.
     */
    private static void cycle(int cycle, RigUsb usb, RigHost host, SerialPort port, Far far, Figures f)
            throws Exception {
        far.open();
        byte[] before = pattern(BEFORE_BYTES, cycle);
        far.send(before);
        long deadline = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(WAIT_MILLIS);
        while (port.available() < before.length && System.nanoTime() < deadline) Thread.sleep(5);
        far.release();
        int seen = f.times.size();
        long unplugged = System.nanoTime();
        usb.unplug(host);
        long gone = awaitLast(f.times, seen, SerialPortEvent.Type.DEVICE_GONE);
        byte[] got = RigHost.readFully(port, before.length, WAIT_MILLIS);
        f.lostBefore += before.length - matching(before, got);
        f.checked += before.length;

        seen = f.times.size();
        // When the node is there again, looked for every millisecond: the device's own share of the time.
        Path node = Path.of(usb.path());
        CompletableFuture<Long> nodeBack = CompletableFuture.supplyAsync(() -> {
            long until = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(WAIT_MILLIS);
            while (!Files.exists(node) && System.nanoTime() < until) {
                try {
                    Thread.sleep(1);
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                    break;
                }
            }
            return System.nanoTime();
        });
        long plugged = System.nanoTime();
        if (usb == RigUsb.ADAPTER) {
            host.plug(RigHost.USB_ADAPTER); // the port finds it by its serial number, under whichever node
        } else {
            usb.plug(host);
        }
        long back = awaitLast(f.times, seen, SerialPortEvent.Type.DEVICE_BACK);
        f.toBack.add(TimeUnit.NANOSECONDS.toMicros(back - plugged));
        f.toNode.add(TimeUnit.NANOSECONDS.toMicros(nodeBack.get(WAIT_MILLIS, TimeUnit.MILLISECONDS) - plugged));
        SerialPortSettings held = null;
        for (long until = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(WAIT_MILLIS); held == null; ) {
            try {
                held = port.getSettings();
            } catch (DeviceGoneException again) {
                // the device went again right after its return: wait for the next one
                assertTrue(System.nanoTime() < until, "cycle " + cycle + ": the device did not stay");
                awaitLast(f.times, f.times.size(), SerialPortEvent.Type.DEVICE_BACK);
            }
        }
        assertEquals(115200, held.baudRate(), "cycle " + cycle + ": the speed put back");
        ModemStatus lines = port.getModemStatus();
        assertTrue(!lines.dtr() && lines.rts(), "cycle " + cycle + ": DTR off and RTS on put back: " + lines);
        if (usb == RigUsb.ADAPTER) assertTrue(port.isLowLatency(), "cycle " + cycle + ": low latency put back");
        int gaps = (int) f.times.stream().filter(t -> t[0] == SerialPortEvent.Type.DEVICE_GONE.ordinal()).count();
        f.extraGaps = gaps - cycle;
        System.out.printf("rig: follow: %s cycle %d: unplug to DEVICE_GONE %.1f ms, replug to DEVICE_BACK %.1f ms,"
                + " extra gaps so far %d%n", usb, cycle, (gone - unplugged) / 1e6, (back - plugged) / 1e6, f.extraGaps);
        far.open();
        byte[] out = pattern(AFTER_BYTES, cycle + 1000);
        port.write(out, 0, out.length);
        byte[] arrived = far.receive(out.length);
        f.toBytes.add(TimeUnit.NANOSECONDS.toMicros(System.nanoTime() - plugged));
        byte[] in = pattern(AFTER_BYTES, cycle + 2000);
        far.send(in);
        byte[] read = RigHost.readFully(port, in.length, WAIT_MILLIS);
        f.lostAfter += out.length - matching(out, arrived) + in.length - matching(in, read);
        f.checked += out.length + in.length;
    }

    /** How many leading bytes of {@code got} are those of {@code want}. */
    private static int matching(byte[] want, byte[] got) {
        int n = Math.min(want.length, got.length);
        int mismatch = Arrays.mismatch(Arrays.copyOf(want, n), Arrays.copyOf(got, n));
        return mismatch < 0 ? n : mismatch;
    }
}
