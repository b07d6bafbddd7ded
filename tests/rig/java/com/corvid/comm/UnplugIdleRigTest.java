// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.StandardCharsets;
import java.util.List;
import java.util.concurrent.CopyOnWriteArrayList;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.EnumSource;

/**
 * Both USB serial devices pulled out under an open, idle port: the hang-up comes, the library
 * then stays quiet while the port is still open, close is quick, and the device opens again by
 * its by-id name once it is back.
 */
class UnplugIdleRigTest {
    @ParameterizedTest
    @EnumSource(RigUsb.class)
    void quietAfterTheHangupAndBackByItsById(RigUsb usb) throws Exception {
        try (RigHost host = RigHost.connect()) {
            String byId = usb.byId();
            List<SerialPortEvent> events = new CopyOnWriteArrayList<>();
            SerialPort port = SerialPort.open(byId);
            boolean unplugged = false;
            try {
                port.addListener(events::add);
                long start = System.nanoTime();
                usb.unplug(host);
                unplugged = true;
                long deadline = start + TimeUnit.SECONDS.toNanos(1);
                while (events.stream().noneMatch(e -> e.type() == SerialPortEvent.Type.HANGUP)) {
                    assertTrue(System.nanoTime() < deadline, "no hang-up event within 1 s: " + events);
                    Thread.sleep(1);
                }
                RigThreads.assertQuietForTwoSeconds(usb + " idle, open after the hang-up");
            } finally {
                long closeStart = System.nanoTime();
                port.close();
                long closeMillis = TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - closeStart);
                if (unplugged) usb.plug(host);
                assertTrue(closeMillis < 100, "close took " + closeMillis + " ms");
            }
            assertEquals(byId, usb.byId());
            byte[] hello = "back".getBytes(StandardCharsets.US_ASCII);
            try (SerialPort again = SerialPort.open(byId)) {
                assertEquals(usb.path(), again.getDevice());
                if (usb == RigUsb.ADAPTER) {
                    host.clear(RigHost.USB_ADAPTER);
                    again.write(hello, 0, hello.length);
                    assertArrayEquals(hello, host.receive(RigHost.USB_ADAPTER, hello.length, 5000));
                } else {
                    try (SerialPort far = SerialPort.open(RigHost.device("gadget"))) {
                        again.write(hello, 0, hello.length);
                        assertArrayEquals(hello, RigHost.readFully(far, hello.length, 5000));
                    }
                }
            }
        }
    }
}
