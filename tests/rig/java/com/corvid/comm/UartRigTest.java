// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.CopyOnWriteArrayList;
import org.junit.jupiter.api.Test;

/** The real 8250 driver on an emulated 16550A: what only a real UART shows. */
class UartRigTest {
    @Test
    void receivedFfArrivesIntactUnderParityMarking() throws Exception {
        try (RigHost host = RigHost.connect();
                SerialPort port = SerialPort.open(RigHost.device("uart.plain"))) {
            byte[] in = {0x41, (byte) 0xFF, 0x42, (byte) 0xFF, (byte) 0xFF, 0x00, 0x43};
            host.send(RigHost.PLAIN_UART, in);
            assertArrayEquals(in, RigHost.readFully(port, in.length, 5000));
            assertEquals(0, port.takeParityErrorCount());
            assertEquals(0, port.takeBreakCount());
        }
    }

    @Test
    void breakFromTheTelnetBackendIsCountedAndDataStaysIntact() throws Exception {
        List<SerialPortEvent> events = new CopyOnWriteArrayList<>();
        try (RigHost host = RigHost.connect();
                SerialPort port = SerialPort.open(RigHost.device("uart.telnet"))) {
            port.addListener(events::add);
            host.sendAroundABreak();
            assertArrayEquals(new byte[] {'a', 'b', (byte) 0xFF}, RigHost.readFully(port, 3, 5000));
            RigHost.awaitEvent(events, SerialPortEvent.Type.BREAK);
            assertTrue(events.stream().anyMatch(e -> e.type() == SerialPortEvent.Type.BREAK), events::toString);
        }
    }

    /** The driver's own counters count the break the port received, and no overruns. */
    @Test
    void theDriversCountersCountABreak() throws Exception {
        try (RigHost host = RigHost.connect();
                SerialPort port = SerialPort.open(RigHost.device("uart.telnet"))) {
            DriverCounters before = port.getDriverCounters();
            host.sendAroundABreak();
            assertArrayEquals(new byte[] {'a', 'b', (byte) 0xFF}, RigHost.readFully(port, 3, 5000));
            long deadline = System.nanoTime() + 5_000_000_000L;
            DriverCounters after = port.getDriverCounters();
            while (after.breaks() == before.breaks() && System.nanoTime() < deadline) {
                Thread.sleep(20);
                after = port.getDriverCounters();
            }
            assertEquals(before.breaks() + 1, after.breaks(), before + " then " + after);
            assertEquals(before.overruns(), after.overruns());
            assertEquals(before.bufferOverruns(), after.bufferOverruns());
            assertEquals(before.parityErrors() + before.framingErrors(), after.parityErrors() + after.framingErrors());
        }
    }

    @Test
    void modemOutputsLoopToInputsInUartLoopback() throws Exception {
        String path = RigHost.device("uart.plain");
        try (SerialPort port = SerialPort.open(path)) {
            RigHost.setUartLoopback(path, true);
            try {
                List<String> seen = new ArrayList<>();
                for (boolean dtr : new boolean[] {true, false}) {
                    for (boolean rts : new boolean[] {true, false}) {
                        port.setDTR(dtr);
                        port.setRTS(rts);
                        ModemStatus s = port.getModemStatus();
                        seen.add(dtr + "/" + rts + " -> " + s);
                        assertEquals(dtr, s.dsr(), seen::toString);
                        assertEquals(rts, s.cts(), seen::toString);
                    }
                }
                byte[] out = {1, 2, 3, (byte) 0xFF, 4};
                port.getOutputStream().write(out);
                assertArrayEquals(out, RigHost.readFully(port, out.length, 5000));
            } finally {
                RigHost.setUartLoopback(path, false);
            }
        }
    }

    @Test
    void drainReturnsOnceTheLineHasSentEverything() throws Exception {
        try (RigHost host = RigHost.connect();
                SerialPort port = SerialPort.open(RigHost.device("uart.plain"),
                        SerialPortSettings.DEFAULT.withBaudRate(9600))) {
            host.clear(RigHost.PLAIN_UART);
            byte[] out = new byte[1920];  // two seconds of line time at 9600 8N1
            Arrays.fill(out, (byte) 'x');
            port.write(out, 0, out.length);
            port.drain();
            // Everything left the UART before drain returned: the host has it almost at once.
            assertEquals(out.length, host.receive(RigHost.PLAIN_UART, out.length, 500).length);
        }
    }
}
