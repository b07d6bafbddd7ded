// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;

import com.corvid.comm.SerialPortSettings.Parity;
import com.corvid.comm.frame.NineBitWriter;
import org.junit.jupiter.api.Test;

/**
 * Nine-bit sending through the 8250 driver, which keeps mark and space parity: runs of address
 * and data bytes reach the far end whole and in order across the parity switches, the line reads
 * back the last run's parity, and bytes received before the switches stay readable (the switch
 * waits for the output, it does not discard the input). The emulated UART carries the bytes but
 * checks no parity, so the ninth bit itself is not seen at the far end.
 */
class NineBitRigTest {
    private static final int N = NineBitWriter.NINTH_BIT;

    @Test
    void addressAndDataRunsArriveInOrderAcrossParitySwitches() throws Exception {
        try (RigHost host = RigHost.connect();
                SerialPort port = SerialPort.open(RigHost.device("uart.plain"),
                        SerialPortSettings.DEFAULT.withParity(Parity.SPACE))) {
            host.clear(RigHost.PLAIN_UART);
            host.send(RigHost.PLAIN_UART, new byte[] {'i', 'n'});
            Thread.sleep(300); // the input is in the port before the switches
            NineBitWriter bus = new NineBitWriter(port);
            bus.write(new int[] {N | 0x01, 0x10, 0x11, N | 0x02, N | 0x03, 0x12, N | 0xFF}, 0, 7);
            assertArrayEquals(new byte[] {0x01, 0x10, 0x11, 0x02, 0x03, 0x12, (byte) 0xFF},
                    host.receive(RigHost.PLAIN_UART, 7, 10_000));
            assertEquals(Parity.MARK, port.getSettings().parity());
            assertArrayEquals(new byte[] {'i', 'n'}, RigHost.readFully(port, 2, 5000));
        }
    }
}
