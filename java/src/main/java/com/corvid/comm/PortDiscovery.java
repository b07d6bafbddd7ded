// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Optional;
import java.util.Vector;

/**
 * Lists the serial and parallel ports of this machine (and of the user's terminal in a session).
 * Safe to call from several threads at once, also while ports are being opened.
 *
 * <p>On a platform the jar carries no native library for (another OS or architecture, with none
 * named by {@code halcyon.library} or found on {@code java.library.path}) there are no local
 * ports to list: every listing answers an empty list, and {@link #unavailableReason()} says why.
 * A library that is there but fails to load is an {@link IOException}.
 */
public final class PortDiscovery {
    /** The file type bits of a mode, and the type of a character device. */
    private static final int S_IFMT = 0170000;
    private static final int S_IFCHR = 0020000;

    private PortDiscovery() {}

    /**
     * Why this machine's local ports cannot be listed or opened: the jar carries no native
     * library for this platform. The reason names the platform found and those the jar carries.
     * Does not load the library; remote ports ({@code rfc2217://}, {@code socket://}) need none.
     *
     * @return the reason, or empty where the library is there to load
     */
    public static Optional<String> unavailableReason() {
        return Optional.ofNullable(NativeLibrary.unsupportedPlatform());
    }

    /**
     * The serial port names, in the order the library finds them.
     *
     * @return the names, each one that {@link SerialPort#open} takes; none where
     *     {@link #unavailableReason()} has a reason
     * @throws IOException the ports cannot be listed
     */
    public static List<String> serialPorts() throws IOException {
        return serialPorts(null);
    }

    /**
     * The serial port names; {@code mapFile}, when not null, is a port-map file whose mappings
     * apply from this call on.
     *
     * @param mapFile the session's port map, or null for none
     * @return the names, each one that {@link SerialPort#open} takes
     * @throws IOException the map file cannot be read, or the ports cannot be listed
     */
    public static List<String> serialPorts(Path mapFile) throws IOException {
        String map = null;
        if (mapFile != null) {
            if (!Files.isRegularFile(mapFile) || !Files.isReadable(mapFile)) {
                throw new IOException("cannot read port map " + mapFile);
            }
            map = mapFile.toString();
        }
        if (unavailableReason().isPresent()) {
            return List.of();
        }
        NativeDiagnostics.routeToLogger();
        Vector<Object> names = new Vector<>();
        new HalcyonDriver().readRegistrySerial(names, map);
        return strings(names);
    }

    /**
     * What is behind each serial port, in the order of {@link #serialPorts()}; none is opened.
     * Only names that lead to a character device are described: an entry of the port
     * directories that is a directory, a link to one, a regular file or a block device is a
     * name {@link #serialPorts()} lists, but no port.
     *
     * @return a description per port; none where {@link #unavailableReason()} has a reason
     * @throws IOException the ports cannot be listed
     */
    public static List<PortDescriptor> describeSerialPorts() throws IOException {
        if (unavailableReason().isPresent()) {
            return List.of();
        }
        NativeDiagnostics.routeToLogger();
        return PortDescriptor.fromFields(new HalcyonDriver().describeSerialPorts(null));
    }

    /**
     * The serial ports whose USB vendor id, product id and serial number match; a null
     * criterion matches any value.
     *
     * @param vendorId the USB vendor id as four hex digits (for example "0403"), or null
     * @param productId the USB product id as four hex digits, or null
     * @param serialNumber the USB serial number, or null
     * @return the matching ports, in the order of {@link #describeSerialPorts()}
     * @throws IOException the ports cannot be listed
     */
    public static List<PortDescriptor> findSerialPorts(String vendorId, String productId, String serialNumber)
            throws IOException {
        List<PortDescriptor> out = new ArrayList<>();
        for (PortDescriptor d : describeSerialPorts()) {
            if (d.matches(vendorId, productId, serialNumber)) out.add(d);
        }
        return List.copyOf(out);
    }

    /**
     * Watches for serial ports arriving and going until the returned watch is closed. The kernel's
     * notifications on /dev (and /dev/serial/by-id, by-path where they exist) wake the watch;
     * each burst of them leads to one {@link #describeSerialPorts()} pass, and the ports that
     * came or went since the last pass are reported with those descriptions. The ports present
     * at the start are not reported: they are {@link PortWatch#initialPorts()}. {@link
     * PortWatch#close()} waits at most a second for a listener call under way.
     *
     * @param listener called on the watch's daemon thread; whatever it throws (an exception or an
     *     error) is logged and the watch goes on
     * @return the running watch; close it to end its thread
     * @throws IOException when the device directory cannot be watched or the ports not listed
     */
    public static PortWatch watch(PortWatch.Listener listener) throws IOException {
        return PortWatch.start(listener, PortDiscovery::describeSerialPorts);
    }

    /**
     * Waits until a serial device that {@code identity} names is there, as a port that follows
     * its device does while it is gone: woken by the kernel's notifications on /dev (and the
     * identity's own directory), with a look once a second besides.
     *
     * @param identity the device
     * @param timeoutMillis the longest wait: 0 looks once, negative waits without limit
     * @return the path to open the device by, or empty when the time ran out first
     * @throws java.io.InterruptedIOException the waiting thread was interrupted
     * @throws IOException the ports cannot be listed or watched
     */
    public static Optional<String> awaitDevice(DeviceIdentity identity, int timeoutMillis) throws IOException {
        long deadline = timeoutMillis < 0 ? DeviceWait.NO_DEADLINE
                : System.nanoTime() + java.util.concurrent.TimeUnit.MILLISECONDS.toNanos(timeoutMillis);
        try (DeviceWait wait = new DeviceWait(identity)) {
            return wait.await(deadline);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            throw new java.io.InterruptedIOException("interrupted while waiting for " + identity);
        }
    }

    /**
     * The parallel port names, in the order the library finds them.
     *
     * @return the names, each one that {@link ParallelPort#open} takes; none where
     *     {@link #unavailableReason()} has a reason
     * @throws IOException the ports cannot be listed
     */
    public static List<String> parallelPorts() throws IOException {
        if (unavailableReason().isPresent()) {
            return List.of();
        }
        NativeDiagnostics.routeToLogger();
        Vector<Object> names = new Vector<>();
        new HalcyonDriver().readRegistryParallel(names);
        return strings(names);
    }

    /**
     * Whether {@code path} (links followed) is the master side of a pseudo-terminal: the ptmx
     * device (5:2, as /dev/ptmx and /dev/pts/ptmx), a BSD-style master (major 2) or a Unix98
     * master major (128 to 135). No serial port: each open of ptmx makes a new terminal that
     * nothing reads. False where the device number cannot be read.
     */
    static boolean isPseudoTerminalMaster(Path path) {
        long rdev;
        try {
            if (((Integer) Files.getAttribute(path, "unix:mode") & S_IFMT) != S_IFCHR) return false;
            rdev = (Long) Files.getAttribute(path, "unix:rdev");
        } catch (IOException | RuntimeException e) {
            return false; // no such node, or a file system without device numbers
        }
        // The C library's encoding of a device number in 64 bits.
        long major = ((rdev >>> 8) & 0xfffL) | ((rdev >>> 32) & ~0xfffL);
        long minor = (rdev & 0xffL) | ((rdev >>> 12) & ~0xffL);
        return (major == 5 && minor == 2) || major == 2 || (major >= 128 && major <= 135);
    }

    private static List<String> strings(Vector<Object> names) {
        List<String> out = new ArrayList<>(names.size());
        for (Object name : names) {
            out.add(String.valueOf(name));
        }
        return out;
    }
}
