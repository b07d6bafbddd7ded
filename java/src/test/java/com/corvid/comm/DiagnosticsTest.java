// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.corvid.comm.testing.VirtualNullModem;
import com.corvid.comm.tool.Halcyon;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Random;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * The library's diagnostic lines: kept off the tool's output (unless --verbose, which shows
 * them exactly on standard error), and printed as before by a JVM that uses only the native
 * classes.
 */
class DiagnosticsTest {
    /** Lines the library prints in normal use: the receive loop's exit at every close. */
    private static final String BAIL = "in bail:";

    @TempDir
    Path dir;

    @Test
    void selftestAndSendPrintNoNativeLine() throws Exception {
        ChildJvm.Result selftest = ChildJvm.builder().run(Halcyon.class, "selftest", "--bytes", "4096");
        assertEquals(0, selftest.exitCode, selftest.toString());
        assertTrue(selftest.stdout.contains("selftest passed"), selftest.toString());
        assertFalse(selftest.output().contains(BAIL), selftest.toString());

        byte[] data = new byte[3000];
        new Random(7).nextBytes(data);
        Path file = Files.write(dir.resolve("data.bin"), data);
        try (VirtualNullModem cable = VirtualNullModem.open(); SerialPort peer = SerialPort.open(cable.endB())) {
            ChildJvm.Result send = ChildJvm.builder().run(Halcyon.class, "send", cable.endA(), file.toString());
            assertEquals(0, send.exitCode, send.toString());
            assertFalse(send.output().contains(BAIL), send.toString());
            assertTrue(send.jniClean(), send.toString());
            byte[] got = new byte[data.length];
            int n = 0;
            while (n < got.length) {
                int r = peer.read(got, n, got.length - n, 5000);
                assertTrue(r > 0, "the peer received " + n + " of " + got.length);
                n += r;
            }
            assertArrayEquals(data, got);
        }
    }

    @Test
    void verboseShowsTheExactLinesOnStandardError() throws Exception {
        ChildJvm.Result run = ChildJvm.builder().run(Halcyon.class, "--verbose", "selftest", "--bytes", "4096");
        assertEquals(0, run.exitCode, run.toString());
        assertTrue(run.stderr.contains("\n" + BAIL + "\n") || run.stderr.startsWith(BAIL + "\n"), run.toString());
        assertFalse(run.stdout.contains(BAIL), run.toString());
    }

    @Test
    void aJvmWithOnlyTheNativeClassesStillSeesTheLines() throws Exception {
        ChildJvm.Result run = ChildJvm.builder().run(DiagnosticsChild.class);
        assertEquals(0, run.exitCode, run.toString());
        assertEquals(BAIL + "\ndone\n", run.stdout, run.toString());
        assertTrue(run.jniClean(), run.toString());
    }
}
