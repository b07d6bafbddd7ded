// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.DataInputStream;
import java.io.FileInputStream;
import java.io.FileOutputStream;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** The parallel port's native methods on a real JVM, with FIFOs and files standing in as devices. */
class ParallelPortTest {
    @TempDir
    Path dir;

    private final ParallelFixture.RecordingPort port = new ParallelFixture.RecordingPort();
    private int openFd = -1;

    @AfterEach
    void closePort() {
        if (openFd >= 0) {
            port.closeNativePort(openFd);
        }
    }

    private int open(Path device) {
        int fd = port.openNativePort(device.toString());
        assertTrue(fd >= 0, "open " + device + ": " + fd);
        openFd = fd;
        return fd;
    }

    @Test
    void openOfAMissingDeviceGivesMinusTwo() {
        assertEquals(-2, port.openNativePort(dir.resolve("bpp0-missing").toString()));
        assertEquals(List.of(), port.recordedTypes, "no type is recorded for a device that is not there");
    }

    @Test
    void nullNameThrowsNullPointerException() {
        assertThrows(NullPointerException.class, () -> port.openNativePort(null));
    }

    @Test
    void deviceTypeComesFromTheName() throws IOException {
        record Case(String name, int type) {}
        for (Case c : List.of(new Case("bpp0", 1), new Case("usb-bpp0-printer", 1), new Case("ecpp0", 2),
                new Case("bpp1", 2), new Case("lp0", 2))) {
            ParallelFixture.RecordingPort p = new ParallelFixture.RecordingPort();
            int fd = p.openNativePort(ParallelFixture.fifo(dir, c.name).toString());
            assertTrue(fd >= 0, c.name);
            assertEquals(List.of(c.type), p.recordedTypes, c.name);
            assertEquals(c.type, p.deviceType(), c.name);
            p.setNativeTimeout(fd, 3);  // a BPP port asks the driver; the FIFO has none: ignored
            p.closeNativePort(fd);
        }
    }

    /**
     * Another process holds the device's lock (an fcntl lock from a JVM, a flock from the flock
     * tool): -1, the type recorded all the same, and no descriptor left on the device.
     */
    @Test
    void deviceLockedByAnotherProcessGivesMinusOneAndClosesTheDescriptor() throws Exception {
        Path fcntlLocked = ParallelFixture.file(dir, "bpp0-fcntl");
        try (ChildJvm holder = ChildJvm.builder().start(ParallelChild.class, "lock", fcntlLocked.toString())) {
            holder.awaitLine("locked");
            assertRefusedWhileLocked(fcntlLocked);
            holder.sendLine("release");
            assertEquals(0, holder.finish().exitCode);
        }
        Path flocked = ParallelFixture.file(dir, "bpp0-flock");
        Process flock = new ProcessBuilder("flock", "-x", "-n", flocked.toString(), "sh", "-c", "echo locked; read x")
                .redirectErrorStream(true).start();
        try {
            byte[] line = flock.getInputStream().readNBytes(7);
            assertEquals("locked", new String(line, StandardCharsets.US_ASCII).trim());
            assertRefusedWhileLocked(flocked);
        } finally {
            flock.getOutputStream().close();
            flock.waitFor();
        }
        int fd = open(flocked);
        assertTrue(fd >= 0, "free again once the other process let go");
    }

    private void assertRefusedWhileLocked(Path device) throws IOException {
        ParallelFixture.RecordingPort p = new ParallelFixture.RecordingPort();
        assertEquals(-1, p.openNativePort(device.toString()), device.toString());
        assertEquals(List.of(1), p.recordedTypes, "recorded before the lock is tried");
        assertEquals(0, ParallelFixture.descriptorsOn(device), "the refused descriptor is closed");
    }

    @Test
    void secondOpenInThisProcessGivesMinusOne() throws IOException {
        Path device = ParallelFixture.fifo(dir, "ecpp0");
        open(device);
        assertEquals(-1, new HalcyonParallel().openNativePort(device.toString()));
        assertEquals(1, ParallelFixture.descriptorsOn(device));
    }

    /** Writes the requested range, all of it, and raises no event. */
    @Test
    void wholeWriteReturnsTheLengthAndRaisesNoEvent() throws IOException {
        Path device = ParallelFixture.fifo(dir, "bpp0");
        int fd = open(device);
        byte[] data = "..to the printer..".getBytes(StandardCharsets.US_ASCII);
        assertEquals(14, port.write(fd, data, 2, 14));
        assertEquals(List.of(), port.events);
        byte[] received = new byte[14];
        try (DataInputStream peer = new DataInputStream(new FileInputStream(device.toFile()))) {
            peer.readFully(received);
        }
        assertArrayEquals("to the printer".getBytes(StandardCharsets.US_ASCII), received);
        assertEquals(0, port.write(fd, data, data.length, 0), "an empty write is whole too");
        assertEquals(List.of(), port.events);
    }

    /** A range outside the array: ArrayIndexOutOfBoundsException and nothing reaches the device. */
    @Test
    void writeRangeOutsideTheArrayThrowsAndWritesNothing() throws IOException {
        Path device = ParallelFixture.fifo(dir, "ecpp0");
        int fd = open(device);
        byte[] data = new byte[10];
        int[][] ranges = {{-1, 2}, {0, -1}, {0, 11}, {9, 2}, {11, 0}, {Integer.MAX_VALUE, 2}, {2, Integer.MAX_VALUE},
            {Integer.MIN_VALUE, 5}};
        for (int[] r : ranges) {
            assertThrows(ArrayIndexOutOfBoundsException.class, () -> port.write(fd, data, r[0], r[1]),
                    r[0] + ", " + r[1]);
        }
        assertThrows(NullPointerException.class, () -> port.write(fd, null, 0, 1));
        assertEquals(0, port.available(fd), "nothing was written");
        assertEquals(List.of(), port.events);
    }

    @Test
    void availableCountsTheBytesWaiting() throws IOException {
        Path device = ParallelFixture.fifo(dir, "ecpp0");
        int fd = open(device);
        assertEquals(0, port.available(fd));
        try (FileOutputStream peer = new FileOutputStream(device.toFile())) {
            peer.write("seven b".getBytes(StandardCharsets.US_ASCII));
        }
        assertEquals(7, port.available(fd));
    }

    /** A FIFO has no printer driver: the status queries say so. */
    @Test
    void statusOnADeviceWithoutTheDriverThrowsTheMessages() throws IOException {
        int fd = open(ParallelFixture.fifo(dir, "bpp0"));
        record Case(int code, String message) {}
        for (Case c : List.of(new Case(8, "Cannot set params"), new Case(1, "Cannot get error"),
                new Case(2, "Cannot get error"), new Case(4, "Cannot get error"), new Case(16, "Cannot get error"),
                new Case(3, "Cannot get error"))) {
            IOException e = assertThrows(IOException.class, () -> port.getStatusFlags(fd, c.code), "code " + c.code);
            assertEquals(c.message, e.getMessage(), "code " + c.code);
        }
    }

    /** A handle that is not an open parallel port never reaches a descriptor. */
    @Test
    void closedOrUnknownHandlesThrowAndReachNoDescriptor() throws IOException {
        Path other = ParallelFixture.file(dir, "other");
        try (FileOutputStream foreign = new FileOutputStream(other.toFile())) {
            int fd = port.openNativePort(ParallelFixture.fifo(dir, "ecpp0").toString());
            port.closeNativePort(fd);
            port.closeNativePort(fd);  // twice: nothing happens
            byte[] data = {1, 2, 3};
            for (int handle : new int[] {fd, -1, 123456}) {
                IOException e = assertThrows(IOException.class, () -> port.write(handle, data, 0, 3));
                assertEquals("Port not open (unknown or closed handle)", e.getMessage());
                assertThrows(IOException.class, () -> port.getStatusFlags(handle, 4));
                assertThrows(IOException.class, () -> port.available(handle));
                assertThrows(IOException.class, () -> port.setNativeTimeout(handle, 1));
            }
            assertEquals(1, ParallelFixture.descriptorsOn(other), "the foreign descriptor is still open");
            foreign.write(7);
        }
        assertEquals(1, Files.size(other));
    }

    @Test
    void thousandCyclesLeaveNoDescriptorBehind() throws IOException {
        Path device = ParallelFixture.fifo(dir, "bpp0");
        for (int i = 0; i < 1000; i++) {
            int fd = port.openNativePort(device.toString());
            assertTrue(fd >= 0, "cycle " + i);
            port.closeNativePort(fd);
        }
        assertEquals(0, ParallelFixture.descriptorsOn(device));
    }
}
