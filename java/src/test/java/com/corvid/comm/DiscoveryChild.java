// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import com.corvid.comm.testing.PtyPair;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.Arrays;
import java.util.List;
import java.util.Vector;

/**
 * Discovery scenarios that need a session, run in a child JVM whose environment steers the
 * stand-in session library. Exits 0 when every check holds, 1 with the failed check printed.
 */
final class DiscoveryChild {
    private DiscoveryChild() {}

    public static void main(String[] args) throws Exception {
        try {
            switch (args[0]) {
                case "serial-session-open":
                    serialSessionOpen(args[1], args[2]);
                    break;
                case "parallel-session":
                    parallelSession(args[1]);
                    break;
                default:
                    throw new IllegalArgumentException("unknown scenario " + args[0]);
            }
        } catch (AssertionError e) {
            System.out.println("FAIL: " + e.getMessage());
            System.exit(1);
        }
        System.out.println("PASS");
    }

    private static void check(boolean condition, String what) {
        if (!condition) {
            throw new AssertionError(what);
        }
    }

    private static void link(String target, String path) throws Exception {
        Path p = Paths.get(path);
        Files.createDirectories(p.getParent());
        Files.createSymbolicLink(p, Paths.get(target));
    }

    /**
     * The session's own serial device (a pty slave linked into the session directory) and a
     * host port mapped by the map file are listed under their logical names; opening a logical
     * name opens the device behind it.
     */
    private static void serialSessionOpen(String sessionRoot, String mapFile) throws Exception {
        try (PtyPair own = PtyPair.open(); PtyPair host = PtyPair.open()) {
            link(own.slavePath(), sessionRoot + "/dev/term/USB0");
            link(host.slavePath(), "/dev/term/a");
            Vector<Object> list = new Vector<>();
            int count = new HalcyonDriver().readRegistrySerial(list, mapFile);
            check(list.equals(List.of("USB0", "COM1")), "listed " + list);
            check(count == 1, "count " + count);

            HalcyonSerial serial = new HalcyonSerial();
            String[] names = {"USB0", "com1"};
            PtyPair[] devices = {own, host};
            for (int i = 0; i < names.length; i++) {
                int handle = serial.openNativePort(names[i]);
                check(handle > 0, "open " + names[i] + " gave " + handle);
                byte[] message = ("through " + names[i]).getBytes(StandardCharsets.US_ASCII);
                check(serial.write(handle, message, 0, message.length) == message.length, "write");
                byte[] received = devices[i].readExactly(message.length, 5000);
                check(Arrays.equals(received, message), names[i] + " reached the wrong device");
                serial.closeNativePort(handle);
            }
            // Through the API too, though the working directory holds a file named COM1.
            try (SerialPort port = SerialPort.open("COM1")) {
                byte[] message = "through the API".getBytes(StandardCharsets.US_ASCII);
                port.write(message, 0, message.length);
                check(Arrays.equals(host.readExactly(message.length, 5000), message), "COM1 through the API");
            }
            // A name the map does not know is opened as given: here a file, which is no port.
            try {
                SerialPort.open("COM7").close();
                check(false, "COM7, a plain file, opened as a port");
            } catch (java.io.IOException e) {
                check(e.getMessage().contains("COM7"), "COM7 refused with " + e.getMessage());
            }
            check(Files.readString(Paths.get("COM7")).equals("a file, not a port"), "COM7 changed");
            check(serial.openNativePort("COM9") == -2, "COM9 should not exist");
        }
    }

    /** The session's printers, then the logical name the map file gives "/dev/bpp0". */
    private static void parallelSession(String mapFile) {
        HalcyonDriver driver = new HalcyonDriver();
        Vector<Object> before = new Vector<>();
        int count = driver.readRegistryParallel(before);
        check(before.equals(List.of("LP_A")), "before the map file: " + before);
        check(count == 0, "count before the map file " + count);

        driver.readRegistrySerial(new Vector<>(), mapFile);
        Vector<Object> after = new Vector<>();
        count = driver.readRegistryParallel(after);
        check(after.equals(List.of("LP_A", "LPT1")), "after the map file: " + after);
        check(count == 1, "count after the map file " + count);
    }
}
