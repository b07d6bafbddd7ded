// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.corvid.comm.testing.PtyPair;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.util.Arrays;
import org.junit.jupiter.api.Test;

/** The two receive modes through SerialPort over pty pairs: error marks (the default) and fast receive. */
class FastReceiveTest {
    /** Every byte value, then the sequences a marking line uses for its marks. */
    private static byte[] everyValueAndTheMarks() {
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        for (int v = 0; v < 256; v++) {
            out.write(v);
        }
        for (int b : new int[] {0xFF, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0x00, 0x41, 0xFF}) {
            out.write(b);
        }
        return out.toByteArray();
    }

    /** Reads until {@code length} bytes came or 5 s passed. */
    private static byte[] readFully(SerialPort port, int length) throws IOException {
        byte[] got = new byte[length];
        int n = port.read(got, 0, length, 5000, length);
        return Arrays.copyOf(got, n);
    }

    @Test
    void everyByteValueArrivesUnchangedInBothModes() throws Exception {
        byte[] sent = everyValueAndTheMarks();
        for (boolean marks : new boolean[] {true, false}) {
            SerialPortSettings settings = SerialPortSettings.DEFAULT.withErrorMarks(marks);
            try (PtyPair pty = PtyPair.open(); SerialPort port = SerialPort.open(pty.slavePath(), settings)) {
                assertEquals(marks, port.getSettings().errorMarks(), settings.toString());
                pty.write(sent);
                assertArrayEquals(sent, readFully(port, sent.length), settings.toString());
                assertEquals(0, port.takeBreakCount());
                assertEquals(0, port.takeParityErrorCount());
            }
        }
    }

    @Test
    void aPseudoTerminalHasNoCountersSoFastReceiveReportsTheCountsUnavailable() throws Exception {
        try (PtyPair pty = PtyPair.open();
                SerialPort port = SerialPort.open(pty.slavePath(), SerialPortSettings.DEFAULT)) {
            assertTrue(port.errorCountsAvailable(), "error marks count in the port itself");
            port.setSettings(SerialPortSettings.DEFAULT.withErrorMarks(false));
            assertFalse(port.errorCountsAvailable());
            assertFalse(port.getSettings().errorMarks());
            port.setSettings(SerialPortSettings.DEFAULT);
            assertTrue(port.errorCountsAvailable());
            assertTrue(port.getSettings().errorMarks());
        }
    }

    @Test
    void theOldRawSettingsCallPutsAPortInFastReceiveBackToErrorMarks() throws Exception {
        HalcyonSerial serial = new HalcyonSerial();
        try (PtyPair pty = PtyPair.open()) {
            int handle = serial.openNativePort(pty.slavePath());
            try {
                serial.nApplyLineMarks(handle, 9600, 8, 10, 'N', 0, false);
                assertFalse(serial.nErrorMarks(handle));
                serial.setNativeSerialPortParams(handle, 1, 19200, SerialConstants.DATABITS_8,
                        SerialConstants.STOPBITS_1, SerialConstants.PARITY_NONE, 0);
                assertTrue(serial.nErrorMarks(handle), "the line marks errors again, so the port decodes them");
                serial.nApplyLine(handle, 9600, 8, 10, 'N', 0);
                assertTrue(serial.nErrorMarks(handle));
            } finally {
                serial.closeNativePort(handle);
            }
        }
    }

    @Test
    void theSettingIsPartOfTheValue() {
        SerialPortSettings fast = SerialPortSettings.DEFAULT.withErrorMarks(false);
        assertTrue(SerialPortSettings.DEFAULT.errorMarks(), "error marks are the default");
        assertFalse(fast.errorMarks());
        assertNotEquals(SerialPortSettings.DEFAULT, fast);
        assertEquals("9600 8N1 fast-receive", fast.toString());
        assertEquals("9600 8N1", SerialPortSettings.DEFAULT.toString());
        assertFalse(fast.withBaudRate(115200).withParity(SerialPortSettings.Parity.EVEN).errorMarks(),
                "other changes keep it");
        assertEquals(SerialPortSettings.DEFAULT, fast.withErrorMarks(true));
        assertEquals(SerialPortSettings.DEFAULT.hashCode(), fast.withErrorMarks(true).hashCode());
    }
}
