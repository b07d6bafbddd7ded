// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.concurrent.TimeUnit;

/**
 * The guest's two USB serial devices, taken away and brought back: the adapter (ftdi_sio,
 * ttyUSB0) through QEMU's device_del / device_add, the CDC-ACM device (cdc_acm, ttyACM0) by
 * unloading and loading the gadget's module. Unloading the gadget waits until its own tty
 * (ttyGS0) is closed, so {@link #unplug} only starts it and {@link #plug} finishes it: close
 * the gadget's end in between. Plug back only after the port on the old device is closed
 * (otherwise the device comes back under the next name).
 */
enum RigUsb {
    ADAPTER("usb"),
    ACM("acm");

    private static final long BACK_SECONDS = 30;

    /** The rig property of the device ("usb", "acm"). */
    final String key;

    private Process unloading;

    RigUsb(String key) {
        this.key = key;
    }

    String path() {
        return RigHost.device(key);
    }

    /** The device's /dev/serial/by-id link (made by the guest's uevent handler). */
    String byId() throws IOException {
        String target = Path.of(path()).getFileName().toString();
        try (DirectoryStream<Path> links = Files.newDirectoryStream(Path.of("/dev/serial/by-id"))) {
            for (Path link : links) {
                if (Files.readSymbolicLink(link).getFileName().toString().equals(target)) return link.toString();
            }
        }
        throw new AssertionError("no by-id link to " + path());
    }

    /** Takes the device away: the adapter is gone when this returns, the gadget is going. */
    void unplug(RigHost host) throws IOException {
        if (this == ADAPTER) {
            host.unplug(RigHost.USB_ADAPTER);
        } else {
            unloading = busybox("rmmod", "g_serial");
        }
    }

    /** Brings the device back and waits for its node and its by-id link. */
    void plug(RigHost host) throws Exception {
        if (this == ADAPTER) {
            host.plug(RigHost.USB_ADAPTER);
        } else {
            if (unloading != null) {
                assertTrue(unloading.waitFor(BACK_SECONDS, TimeUnit.SECONDS), "rmmod g_serial still waiting");
                assertEquals(0, unloading.exitValue(), "rmmod g_serial");
                unloading = null;
            }
            Process load = busybox("insmod", System.getProperty("rig.modules") + "/g_serial.ko");
            assertEquals(0, load.waitFor(), "insmod g_serial");
        }
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(BACK_SECONDS);
        while (!back()) {
            assertTrue(System.nanoTime() < deadline, name() + " not back after plugging it in");
            Thread.sleep(50);
        }
    }

    private boolean back() throws IOException {
        if (!Files.exists(Path.of(path()))) return false;
        if (this == ACM && !Files.exists(Path.of(RigHost.device("gadget")))) return false;
        try {
            byId();
            return true;
        } catch (AssertionError notYet) {
            return false;
        }
    }

    private static Process busybox(String... command) throws IOException {
        String[] line = new String[command.length + 1];
        line[0] = System.getProperty("rig.busybox");
        System.arraycopy(command, 0, line, 1, command.length);
        return new ProcessBuilder(line).inheritIO().start();
    }
}
