// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.EnumSource;

/** The port watch sees the real USB devices go and come back as the kernel announces them. */
class WatchRigTest {
    private static final long WAIT_SECONDS = 10;

    /** A report: "+" or "-", and the descriptor. */
    private record Report(String sign, PortDescriptor port) {}

    /** Every report as it came. */
    private static final class Reports implements PortWatch.Listener {
        final BlockingQueue<Report> reports = new LinkedBlockingQueue<>();

        @Override
        public void portAdded(PortDescriptor port) {
            reports.add(new Report("+", port));
        }

        @Override
        public void portRemoved(PortDescriptor port) {
            reports.add(new Report("-", port));
        }

        /** Waits for the report, passing over others; returns its descriptor. */
        PortDescriptor await(String sign, String device, List<String> seen) throws InterruptedException {
            long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(WAIT_SECONDS);
            while (true) {
                Report next = reports.poll(Math.max(0, deadline - System.nanoTime()), TimeUnit.NANOSECONDS);
                assertTrue(next != null, "no " + sign + device + " within " + WAIT_SECONDS + " s; saw " + seen);
                seen.add(next.sign() + next.port().device());
                if (next.sign().equals(sign) && next.port().device().equals(device)) return next.port();
            }
        }
    }

    @ParameterizedTest
    @EnumSource(RigUsb.class)
    void replugIsReportedWithTheDescription(RigUsb usb) throws Exception {
        Reports reports = new Reports();
        List<String> seen = new ArrayList<>();
        try (RigHost host = RigHost.connect();
                PortWatch watch = PortDiscovery.watch(reports)) {
            PortDescriptor before = watch.initialPorts().stream()
                    .filter(d -> d.device().equals(usb.path()))
                    .findFirst()
                    .orElseThrow(() -> new AssertionError(usb.path() + " not among " + watch.initialPorts()));
            usb.unplug(host);
            try {
                PortDescriptor gone = reports.await("-", usb.path(), seen);
                assertEquals(before.vendorId(), gone.vendorId(), gone::toString);
            } finally {
                usb.plug(host);
            }
            PortDescriptor back = reports.await("+", usb.path(), seen);
            assertEquals(before.kind(), back.kind(), back::toString);
            assertEquals(before.driver(), back.driver(), back::toString);
            assertEquals(before.vendorId(), back.vendorId(), back::toString);
            assertEquals(before.productId(), back.productId(), back::toString);
            assertEquals(before.serialNumber(), back.serialNumber(), back::toString);
        }
        System.out.println("rig: watch saw " + seen);
    }
}
