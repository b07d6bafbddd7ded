// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.corvid.comm.testing.PtyPair;
import java.nio.file.Path;
import java.util.Map;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * The modem status lines as the Java side's own flag values. A pty has no modem lines, so a
 * child JVM runs with a stand-in that answers the status request with chosen lines.
 */
class TransmitStatusTest {
    // Linux modem line bits.
    private static final int TIOCM_LE = 0x001;
    private static final int TIOCM_DTR = 0x002;
    private static final int TIOCM_RTS = 0x004;
    private static final int TIOCM_ST = 0x008;
    private static final int TIOCM_CTS = 0x020;
    private static final int TIOCM_CAR = 0x040;
    private static final int TIOCM_RNG = 0x080;
    private static final int TIOCM_DSR = 0x100;

    private static final String[] LINE_CONSTANTS = {
        "int DATABITS_5 = 5; int DATABITS_6 = 6; int DATABITS_7 = 7; int DATABITS_8 = 8;",
        "int STOPBITS_1 = 1; int STOPBITS_2 = 2; int STOPBITS_1_5 = 3;",
        "int PARITY_NONE = 0; int PARITY_ODD = 1; int PARITY_EVEN = 2;",
        "int FLOWCONTROL_NONE = 0; int FLOWCONTROL_RTSCTS_IN = 1; int FLOWCONTROL_RTSCTS_OUT = 2;",
        "int FLOWCONTROL_XONXOFF_IN = 4; int FLOWCONTROL_XONXOFF_OUT = 8;",
    };

    private static ChildJvm.Result statusWithLines(String classes, int lines, String... scenario)
            throws Exception {
        String standin = System.getProperty("halcyon.test.build") + "/standin/libmodem_lines_standin.so";
        try (PtyPair pty = PtyPair.open()) {
            String[] args = new String[scenario.length + 1];
            args[0] = pty.slavePath();
            System.arraycopy(scenario, 0, args, 1, scenario.length);
            return ChildJvm.builder()
                    .env(Map.of("LD_PRELOAD", standin, "HALCYON_FAKE_MODEM_LINES", Integer.toString(lines)))
                    .classPathPrefix(classes).run(TransmitChild.class, args);
        }
    }

    private static String[] with(String... status) {
        String[] all = new String[LINE_CONSTANTS.length + status.length];
        System.arraycopy(LINE_CONSTANTS, 0, all, 0, LINE_CONSTANTS.length);
        System.arraycopy(status, 0, all, LINE_CONSTANTS.length, status.length);
        return all;
    }

    @Test
    void linesMapToTheShippedFlagValues() throws Exception {
        ChildJvm.Result r = statusWithLines(null, TIOCM_DTR | TIOCM_CTS | TIOCM_CAR | TIOCM_LE | TIOCM_ST);
        assertEquals(0, r.exitCode, r.toString());
        assertTrue(r.jniClean(), r.toString());
        int expected = SerialConstants.STATUS_DTR | SerialConstants.STATUS_CTS | SerialConstants.STATUS_CD;
        assertTrue(r.stdout.contains("status " + expected + "\nstatus " + expected + "\n"), r.toString());
    }

    @Test
    void linesMapToWhateverValuesTheJavaSideChose(@TempDir Path dir) throws Exception {
        String classes = LineChild.variantConstants(dir, with(
                "int STATUS_DTR = 0x4000; int STATUS_RTS = 0x100; int STATUS_CTS = 0x2;",
                "int STATUS_DSR = 0x20000; int STATUS_RI = 0x40; int STATUS_CD = 0x8;"));
        int[][] cases = {
            {TIOCM_DTR | TIOCM_CTS | TIOCM_CAR, 0x4000 | 0x2 | 0x8},
            {TIOCM_RTS | TIOCM_DSR | TIOCM_RNG, 0x100 | 0x20000 | 0x40},
            {TIOCM_LE | TIOCM_ST, 0},
        };
        for (int[] c : cases) {
            ChildJvm.Result r = statusWithLines(classes, c[0]);
            assertEquals(0, r.exitCode, r.toString());
            assertTrue(r.jniClean(), r.toString());
            assertTrue(r.stdout.contains("status " + c[1] + "\n"), "lines " + c[0] + ": " + r);
        }
    }

    @Test
    void missingStatusConstantIsReportedAndTheOthersKeepTheirValues(@TempDir Path dir) throws Exception {
        String classes = LineChild.variantConstants(dir, with(
                "int STATUS_DTR = 1; int STATUS_RTS = 2; int STATUS_CTS = 4; int STATUS_DSR = 8;",
                "int STATUS_CD = 32;"));  // STATUS_RI missing
        ChildJvm.Result r = statusWithLines(classes, TIOCM_DTR | TIOCM_CAR);
        assertEquals(0, r.exitCode, r.toString());
        assertTrue(r.jniClean(), r.toString());
        assertTrue(r.stdout.contains("errof finding field STATUS_RI\n"), r.toString());
        assertTrue(r.stdout.contains("caught NoSuchFieldError: thrown from C code\n"), r.toString());
        // The second call finds the group loaded and maps with the values that exist.
        assertTrue(r.stdout.contains("status " + (1 | 32) + "\n"), r.toString());
        assertEquals(1, r.stdout.split("errof finding field", -1).length - 1, "read once: " + r);
    }

    @Test
    void dtrAndRtsRaisedAndLoweredShowInTheStatus() throws Exception {
        ChildJvm.Result r = statusWithLines(null, TIOCM_CTS, "dtr-rts");
        assertEquals(0, r.exitCode, r.toString());
        assertTrue(r.jniClean(), r.toString());
        int cts = SerialConstants.STATUS_CTS;
        int dtr = SerialConstants.STATUS_DTR;
        int rts = SerialConstants.STATUS_RTS;
        assertTrue(r.stdout.contains("after DTR off " + cts + "\n"
                + "after DTR on " + (cts | dtr) + "\n"
                + "after RTS on " + (cts | dtr | rts) + "\n"
                + "after both off " + cts + "\n"), r.toString());
    }
}
