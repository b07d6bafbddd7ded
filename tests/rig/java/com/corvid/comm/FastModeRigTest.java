// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayOutputStream;
import java.util.List;
import java.util.concurrent.CopyOnWriteArrayList;
import org.junit.jupiter.api.Test;

/**
 * Fast receive (no error marks) on the real 8250 driver: data passes unchanged, and a break is
 * counted by the driver's own counters and kept out of the data.
 */
class FastModeRigTest {
    private static final SerialPortSettings FAST = SerialPortSettings.DEFAULT.withErrorMarks(false);

    @Test
    void everyByteValueArrivesUnchangedThroughTheUart() throws Exception {
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        for (int v = 0; v < 256; v++) {
            out.write(v);
        }
        for (int b : new int[] {0xFF, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0x00, 0x41}) {
            out.write(b);
        }
        byte[] in = out.toByteArray();
        try (RigHost host = RigHost.connect(); SerialPort port = SerialPort.open(RigHost.device("uart.plain"), FAST)) {
            assertFalse(port.getSettings().errorMarks());
            assertTrue(port.errorCountsAvailable(), "the 8250 driver keeps counters");
            host.send(RigHost.PLAIN_UART, in);
            assertArrayEquals(in, RigHost.readFully(port, in.length, 10000));
            assertEquals(0, port.takeBreakCount());
            assertEquals(0, port.takeParityErrorCount());
        }
    }

    @Test
    void aBreakIsCountedFromTheDriversCountersAndKeptOutOfTheData() throws Exception {
        List<SerialPortEvent> events = new CopyOnWriteArrayList<>();
        try (RigHost host = RigHost.connect(); SerialPort port = SerialPort.open(RigHost.device("uart.telnet"), FAST)) {
            port.addListener(events::add);
            host.sendAroundABreak();
            assertArrayEquals(new byte[] {'a', 'b', (byte) 0xFF}, RigHost.readFully(port, 3, 5000),
                    "the break's 0 byte is dropped by the driver, not delivered");
            RigHost.awaitEvent(events, SerialPortEvent.Type.BREAK);
            assertEquals(1, events.stream().filter(e -> e.type() == SerialPortEvent.Type.BREAK)
                    .mapToInt(SerialPortEvent::count).sum(), events::toString);
            assertEquals(0, port.available(), "nothing more arrived");
        }
    }
}
