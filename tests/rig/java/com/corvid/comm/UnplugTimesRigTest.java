// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.CopyOnWriteArrayList;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.EnumSource;

/**
 * Unplug to the Java hang-up event, ten times per USB device on an open, idle port: the figures
 * go to the rig's log ("rig: ... median ... worst ..."). Only a hang-up that never comes fails.
 */
class UnplugTimesRigTest {
    private static final int RUNS = 10;

    @ParameterizedTest
    @EnumSource(RigUsb.class)
    void unplugToHangupEvent(RigUsb usb) throws Exception {
        List<Long> micros = new ArrayList<>();
        List<String> missed = new ArrayList<>();
        try (RigHost host = RigHost.connect()) {
            for (int i = 0; i < RUNS; i++) {
                List<Long> at = new CopyOnWriteArrayList<>();
                List<SerialPortEvent> events = new CopyOnWriteArrayList<>();
                try (SerialPort port = SerialPort.open(usb.path())) {
                    port.addListener(e -> {
                        if (e.type() == SerialPortEvent.Type.HANGUP) at.add(System.nanoTime());
                        events.add(e);
                    });
                    Thread.sleep(300);  // the port settled: its threads wait for input
                    long start = System.nanoTime();
                    usb.unplug(host);
                    long deadline = start + TimeUnit.SECONDS.toNanos(5);
                    while (at.isEmpty() && System.nanoTime() < deadline) Thread.sleep(1);
                    if (at.isEmpty()) {
                        missed.add("run " + i + ": " + events);
                    } else {
                        micros.add(TimeUnit.NANOSECONDS.toMicros(at.get(0) - start));
                    }
                } finally {
                    usb.plug(host);
                }
            }
        }
        Collections.sort(micros);
        int n = micros.size();
        if (n > 0) {
            double median = (micros.get((n - 1) / 2) + micros.get(n / 2)) / 2000.0;
            System.out.printf("rig: %s unplug to hang-up event over %d runs: median %.1f ms, worst %.1f ms%n", usb,
                    n, median, micros.get(n - 1) / 1000.0);
        }
        assertTrue(missed.isEmpty(), "no hang-up event within 5 s: " + missed);
    }
}
