// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.frame;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;

import com.corvid.comm.SerialPort;
import com.corvid.comm.SerialPortSettings;
import com.corvid.comm.SerialPortSettings.Parity;
import com.corvid.comm.UnsupportedPortOperationException;
import com.corvid.comm.testing.PtyPair;
import java.io.IOException;
import org.junit.jupiter.api.Test;

/**
 * Nine-bit sending where it cannot go: a pty keeps no parity (it forces 8 data bits without
 * parity), so the writer is refused there as on any line without mark or space parity, before a
 * byte is written; values above nine bits are refused too. The sending itself is tested on the
 * rig's UART.
 */
class NineBitWriterTest {
    private static final int N = NineBitWriter.NINTH_BIT;

    @Test
    void refusesALineWithoutMarkOrSpaceParityAndValuesAboveNineBits() throws IOException {
        try (PtyPair pty = PtyPair.open();
                SerialPort port = SerialPort.open(pty.slavePath(), SerialPortSettings.DEFAULT.withParity(Parity.SPACE))) {
            NineBitWriter bus = new NineBitWriter(port);
            assertThrows(UnsupportedPortOperationException.class, () -> bus.write(new int[] {N | 1}, 0, 1));
            assertThrows(UnsupportedPortOperationException.class, () -> port.switchParityAfterDrain(Parity.MARK));
            assertThrows(IllegalArgumentException.class, () -> port.switchParityAfterDrain(Parity.EVEN));
            assertThrows(IllegalArgumentException.class, () -> bus.write(new int[] {0x200}, 0, 1));
            assertEquals(0, pty.read(new byte[4], 0, 4, 200), "nothing was written");
        }
    }
}
