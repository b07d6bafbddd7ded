// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.tool;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.corvid.comm.PortDescriptor;
import com.corvid.comm.PortDiscovery;
import com.corvid.comm.SerialPort;
import java.io.ByteArrayOutputStream;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import org.junit.jupiter.api.Test;

/**
 * `halcyon doctor` on the guest's real USB adapter (ftdi_sio): the latency timer as the driver's
 * sysfs attribute has it after the port's low-latency mode is turned off and on, the udev rule
 * from the adapter's real identity, and the port's holder while this program has it open.
 */
class DoctorRigTest {
    private static String[] doctor(String... args) {
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        ByteArrayOutputStream err = new ByteArrayOutputStream();
        int exit = Halcyon.run(args, new PrintStream(out, true, StandardCharsets.UTF_8),
                new PrintStream(err, true, StandardCharsets.UTF_8));
        return new String[] {Integer.toString(exit), out.toString(StandardCharsets.UTF_8), err.toString(StandardCharsets.UTF_8)};
    }

    private static String line(String output, String check) {
        for (String l : output.split("\n")) {
            if (l.startsWith("  " + check + " ")) return l.substring(2 + 16 + 1).trim();
        }
        throw new AssertionError("no " + check + " line in:\n" + output);
    }

    @Test
    void latencyTimerRuleAndHolderOnTheRealAdapter() throws Exception {
        PortDescriptor usb = PortDiscovery.describeSerialPorts().stream()
                .filter(d -> d.driver().equals("ftdi_sio"))
                .findFirst()
                .orElseThrow(() -> new AssertionError("no ftdi_sio port"));
        String dev = usb.device();
        try (SerialPort port = SerialPort.open(dev)) {
            port.setLowLatency(false);
        }
        String[] slow = doctor("doctor", dev);
        System.out.println("doctor, latency timer off:\n" + slow[1]);
        assertEquals("1", slow[0], slow[1] + slow[2]);
        assertEquals("PROBLEM  the adapter's latency timer is 16 ms: it holds back short replies for up to 16 ms",
                line(slow[1], "latency timer"));
        assertTrue(slow[1].contains("\n    SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"0403\", ATTRS{idProduct}==\"6001\","
                + " ATTRS{serial}==\"" + usb.serialNumber() + "\", ATTRS{bInterfaceNumber}==\"00\", SYMLINK+=\"halcyon-"
                + usb.serialNumber().replaceAll("[^A-Za-z0-9._-]", "_")
                + "\", ENV{ID_MM_DEVICE_IGNORE}=\"1\", ATTR{device/latency_timer}=\"1\"\n"), slow[1]);

        try (SerialPort port = SerialPort.open(dev)) {
            port.setLowLatency(true);
            // While this program holds the port, the doctor names it.
            String[] held = doctor("doctor", dev);
            assertEquals("PROBLEM  held by process " + ProcessHandle.current().pid() + " (java: open, locked, this process)",
                    line(held[1], "holders"));
        }
        String[] fast = doctor("doctor", dev);
        System.out.println("doctor, latency timer on:\n" + fast[1]);
        assertEquals("ok       the adapter's latency timer is 1 ms", line(fast[1], "latency timer"));
        assertEquals("ok       no process holds it", line(fast[1], "holders"));
        String[] json = doctor("doctor", dev, "--json");
        System.out.println("doctor --json:\n" + json[1]);
        assertTrue(json[1].contains("{\"name\": \"latency timer\", \"status\": \"ok\", \"detail\": "
                + "\"the adapter's latency timer is 1 ms\", \"fix\": \"\"}"), json[1]);
    }
}
