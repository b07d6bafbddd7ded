// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import static com.corvid.comm.LineTermiosView.*;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.corvid.comm.testing.PtyPair;
import java.io.IOException;
import java.nio.file.Path;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;
import tessera.comm.UnsupportedCommOperationException;

/**
 * Line parameters through the JVM on a pty. The settings are checked from a second descriptor
 * on the same slave. A pty keeps speed, stop bits and flow control as set but always reports 8
 * data bits without parity, so those two are covered by the native logic tests.
 */
class LineParamsTest implements SerialConstants {
    private final HalcyonSerial serial = new HalcyonSerial();
    private PtyPair pty;
    private String device;
    private int handle;

    @BeforeEach
    void open() throws IOException {
        pty = PtyPair.open();
        device = pty.slavePath();
        handle = serial.openNativePort(device);
        assertTrue(handle > 0, "open gave " + handle);
    }

    @AfterEach
    void close() {
        serial.closeNativePort(handle);
        pty.close();
    }

    private void set(int raw, int baud, int data, int stop, int parity, int flow)
            throws UnsupportedCommOperationException {
        serial.setNativeSerialPortParams(handle, raw, baud, data, stop, parity, flow);
    }

    @Test
    void rawEightNoneOneAt9600() throws Exception {
        set(1, 9600, DATABITS_8, STOPBITS_1, PARITY_NONE, FLOWCONTROL_NONE);
        LineTermiosView t = LineTermiosView.of(device);
        assertEquals(PARMRK | INPCK, t.iflag, t.toString());
        assertEquals(0, t.oflag, t.toString());
        assertEquals(0, t.lflag, t.toString());
        assertEquals(1, t.cc[VMIN], t.toString());
        assertEquals(0, t.cc[VTIME], t.toString());
        assertEquals(CREAD | HUPCL | CS8 | B9600, t.cflag, t.toString());

        assertEquals(9600, serial.nativeGetBaudRate(handle));
        assertEquals(DATABITS_8, serial.nativeGetDataBits(handle));
        assertEquals(STOPBITS_1, serial.nativeGetStopBits(handle));
        assertEquals(PARITY_NONE, serial.nativeGetParity(handle));
        assertEquals(0, serial.nativeGetFlowctrl(handle));
    }

    @ParameterizedTest
    @ValueSource(ints = {1800, 76800, 0, -2, 12345})
    void unsupportedBaudRateAppliesNothing(int baud) throws Exception {
        set(1, 9600, DATABITS_8, STOPBITS_1, PARITY_NONE, FLOWCONTROL_NONE);
        String before = LineTermiosView.of(device).toString();
        UnsupportedCommOperationException e = assertThrows(UnsupportedCommOperationException.class,
                () -> set(0, baud, DATABITS_7, STOPBITS_2, PARITY_EVEN, FLOWCONTROL_RTSCTS_IN));
        assertEquals("Baud rate not supported", e.getMessage());
        assertEquals(before, LineTermiosView.of(device).toString());
    }

    @Test
    void unsupportedDataStopOrParityNameTheKindAndApplyNothing() throws Exception {
        set(0, 9600, DATABITS_8, STOPBITS_1, PARITY_NONE, FLOWCONTROL_NONE);
        String before = LineTermiosView.of(device).toString();
        Object[][] cases = {
            {99, STOPBITS_1, PARITY_NONE, "databit value not supported"},
            {DATABITS_8, 99, PARITY_NONE, "stopbit value not supported"},
            {DATABITS_8, STOPBITS_1, 99, "parity value not supported"},
            // Parity, stop bits and data bits are mapped in that order; the last throw is seen.
            {99, 99, 99, "databit value not supported"},
        };
        for (Object[] c : cases) {
            UnsupportedCommOperationException e = assertThrows(UnsupportedCommOperationException.class,
                    () -> set(1, 115200, (int) c[0], (int) c[1], (int) c[2], FLOWCONTROL_XONXOFF_IN));
            assertEquals(c[3], e.getMessage());
            assertEquals(before, LineTermiosView.of(device).toString(), "nothing applied for " + c[3]);
        }
    }

    @Test
    void baudMinusOneIgnoresDataStopAndParity() throws Exception {
        set(1, 19200, DATABITS_8, STOPBITS_1, PARITY_NONE, FLOWCONTROL_NONE);
        String before = LineTermiosView.of(device).toString();
        set(0, -1, DATABITS_5, STOPBITS_2, PARITY_ODD, -1);
        set(0, -1, 99, 99, 99, -1);
        assertEquals(before, LineTermiosView.of(device).toString());
        assertEquals(STOPBITS_1, serial.nativeGetStopBits(handle));
        assertEquals(19200, serial.nativeGetBaudRate(handle));
    }

    @Test
    void newBaudRateClearsHardwareFlowControlAndFlowMinusOneKeepsSoftware() throws Exception {
        set(1, 9600, DATABITS_8, STOPBITS_1, PARITY_NONE,
                FLOWCONTROL_RTSCTS_IN | FLOWCONTROL_RTSCTS_OUT | FLOWCONTROL_XONXOFF_IN);
        LineTermiosView on = LineTermiosView.of(device);
        assertEquals(CRTSCTS, on.cflag & CRTSCTS, on.toString());
        assertEquals(FLOWCONTROL_RTSCTS_IN | FLOWCONTROL_RTSCTS_OUT | FLOWCONTROL_XONXOFF_IN,
                serial.nativeGetFlowctrl(handle));

        set(0, 19200, DATABITS_8, STOPBITS_1, PARITY_NONE, -1);
        LineTermiosView after = LineTermiosView.of(device);
        assertEquals(0, after.cflag & (CRTSCTS | CMSPAR), after.toString());
        assertEquals(IXOFF, after.iflag & (IXON | IXOFF), after.toString());
        assertEquals(FLOWCONTROL_XONXOFF_IN, serial.nativeGetFlowctrl(handle));
    }

    @Test
    void rtsctsInWithXonxoffOutIsReportedAsSet() throws Exception {
        set(1, 9600, DATABITS_8, STOPBITS_1, PARITY_NONE, FLOWCONTROL_RTSCTS_IN | FLOWCONTROL_XONXOFF_OUT);
        LineTermiosView t = LineTermiosView.of(device);
        assertEquals(CRTSCTS, t.cflag & (CRTSCTS | CMSPAR), t.toString());
        assertEquals(IXON, t.iflag & (IXON | IXOFF), t.toString());
        assertEquals(FLOWCONTROL_RTSCTS_IN | FLOWCONTROL_XONXOFF_OUT, serial.nativeGetFlowctrl(handle));

        // Flow control alone: the speed stays, only the outbound key is reported now.
        set(0, -1, 0, 0, 0, FLOWCONTROL_RTSCTS_OUT);
        assertEquals(FLOWCONTROL_RTSCTS_OUT, serial.nativeGetFlowctrl(handle));
        assertEquals(9600, serial.nativeGetBaudRate(handle));

        // CRTSCTS set by someone else stands for both keys.
        set(0, -1, 0, 0, 0, FLOWCONTROL_NONE);
        LineTermiosView.set(device, "crtscts");
        assertEquals(FLOWCONTROL_RTSCTS_IN | FLOWCONTROL_RTSCTS_OUT, serial.nativeGetFlowctrl(handle));
    }

    @Test
    void stopBitsOneAndAHalfAreReportedAsTwo() throws Exception {
        set(1, 9600, DATABITS_8, STOPBITS_1_5, PARITY_NONE, FLOWCONTROL_NONE);
        LineTermiosView t = LineTermiosView.of(device);
        assertEquals(CSTOPB, t.cflag & CSTOPB, t.toString());
        assertEquals(STOPBITS_2, serial.nativeGetStopBits(handle));
    }

    @Test
    void ratesAbove115200AndWithoutSpeedConstant() throws Exception {
        set(1, 153600, DATABITS_8, STOPBITS_1, PARITY_NONE, FLOWCONTROL_NONE);
        LineTermiosView t = LineTermiosView.of(device);
        assertEquals(BOTHER, t.cflag & CBAUD, t.toString());
        assertEquals(153600, serial.nativeGetBaudRate(handle));
        for (int rate : new int[] {115200, 230400, 460800, 921600, 4000000, 50}) {
            set(0, rate, DATABITS_8, STOPBITS_1, PARITY_NONE, -1);
            assertEquals(rate, serial.nativeGetBaudRate(handle));
        }
    }

    @Test
    void speedNotInTheTableReportsMinusOne() throws Exception {
        set(1, 9600, DATABITS_8, STOPBITS_1, PARITY_NONE, FLOWCONTROL_NONE);
        LineTermiosView.set(device, "1800");
        assertEquals(-1, serial.nativeGetBaudRate(handle));
    }

    @Test
    void hungUpDeviceGivesEachQuerysMessage() throws Exception {
        pty.close();  // the slave is hung up: every terminal request fails
        Object[][] cases = {
            {"nativeGetBaudRate, Cannot get term info from ioctl (JNI)", (Query) serial::nativeGetBaudRate},
            {"nativeGetDatabits, Cannot get term info from ioctl (JNI)", (Query) serial::nativeGetDataBits},
            {"nativeGetStopBits, Cannot get term info from ioctl (JNI)", (Query) serial::nativeGetStopBits},
            {"nativeGetParity, Cannot get term info from ioctl (JNI)", (Query) serial::nativeGetParity},
            {"nativeGetFlowctrl, Cannot get term info from ioctl (JNI)", (Query) serial::nativeGetFlowctrl},
        };
        for (Object[] c : cases) {
            IOException e = assertThrows(IOException.class, () -> ((Query) c[1]).get(handle));
            assertEquals(c[0], e.getMessage());
        }
        IOException e = assertThrows(IOException.class,
                () -> set(1, 9600, DATABITS_8, STOPBITS_1, PARITY_NONE, FLOWCONTROL_NONE));
        assertEquals("set params, Cannot get term info from ioctl (JNI)", e.getMessage());
    }

    @Test
    void unknownHandleGivesIOException() {
        assertThrows(IOException.class, () -> serial.nativeGetBaudRate(987654321));
        assertThrows(IOException.class,
                () -> serial.setNativeSerialPortParams(987654321, 0, 9600, DATABITS_8, STOPBITS_1, PARITY_NONE, 0));
    }

    @Test
    void queryBeforeAnySetInTheProcessReturnsKeyZero() throws Exception {
        serial.closeNativePort(handle);  // the child opens the device itself
        ChildJvm.Result r = LineChild.run(null, "query-first", device);
        handle = serial.openNativePort(device);
        assertEquals(0, r.exitCode, r.toString());
        assertTrue(r.jniClean(), r.toString());
        assertTrue(r.stdout.contains("keys 0 0 0 0\n"), r.toString());
    }

    @Test
    void missingConstantIsReportedAndTheOthersStillWork(@TempDir Path dir) throws Exception {
        String classes = LineChild.variantConstants(dir,
                "int DATABITS_5 = 5; int DATABITS_6 = 6; int DATABITS_7 = 7; int DATABITS_8 = 8;",
                "int STOPBITS_1 = 1; int STOPBITS_2 = 2;",  // STOPBITS_1_5 missing
                "int PARITY_NONE = 0; int PARITY_ODD = 1; int PARITY_EVEN = 2;",
                "int FLOWCONTROL_NONE = 0; int FLOWCONTROL_RTSCTS_IN = 1; int FLOWCONTROL_RTSCTS_OUT = 2;",
                "int FLOWCONTROL_XONXOFF_IN = 4; int FLOWCONTROL_XONXOFF_OUT = 8;",
                "int STATUS_DTR = 1; int STATUS_RTS = 2; int STATUS_CTS = 4; int STATUS_DSR = 8;",
                "int STATUS_RI = 16; int STATUS_CD = 32;");
        serial.closeNativePort(handle);  // the child opens the device itself
        ChildJvm.Result r = LineChild.run(classes, "missing-constant", device);
        handle = serial.openNativePort(device);
        assertEquals(0, r.exitCode, r.toString());
        assertTrue(r.jniClean(), r.toString());
        assertTrue(r.stdout.contains("errof finding field STOPBITS_1_5\n"), r.toString());
        assertTrue(r.stdout.contains("caught NoSuchFieldError: thrown from C code\n"), r.toString());
        assertTrue(!r.stdout.contains("after first 19200"), "nothing applied: " + r);
        assertTrue(r.stdout.contains("after second 19200 2 8\n"), r.toString());
    }

    @FunctionalInterface
    interface Query {
        int get(int handle) throws IOException;
    }
}
