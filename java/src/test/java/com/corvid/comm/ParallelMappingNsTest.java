// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.util.Map;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Assumptions;

/**
 * Parallel open inside a thin-client session: logical names from the port-map file open the
 * mapped devices, and the device type follows the name Java asked for, not the mapped path. Runs
 * in the private mount namespace (tmpfs /dev and /opt) with the stand-in session library.
 */
class ParallelMappingNsTest {
    private static final Path DEVICES = Paths.get("/dev/parallel-fixture");
    private static final Path MAP_FILE = Paths.get("/opt/parallel-map/ports.map");

    @BeforeAll
    static void buildSession() throws IOException {
        Assumptions.assumeTrue("1".equals(System.getenv("HALCYON_PRIVATE_DEV")),
                "needs the private /dev and /opt (run through ctest)");
        Path library = Paths.get("/opt/CRVDvx/lib/libvxsession.so");
        if (!Files.exists(library)) {
            Files.createDirectories(library.getParent());
            Files.copy(Paths.get(System.getProperty("halcyon.test.build"), "standin", "libvxsession.so"), library,
                    StandardCopyOption.COPY_ATTRIBUTES);
        }
        Files.createDirectories(DEVICES);
        ParallelFixture.fifo(DEVICES, "lp-bpp0");
        ParallelFixture.fifo(DEVICES, "plain");
        Files.createDirectories(MAP_FILE.getParent());
        Files.writeString(MAP_FILE, "T1 " + DEVICES.resolve("lp-bpp0") + " LPT1 " + DEVICES.resolve("plain")
                + " printer-bpp0\n");
    }

    @Test
    void typeFollowsTheJavaNameNotTheMappedPath() throws IOException {
        ChildJvm.Result result = ChildJvm.builder().env(Map.of("STANDIN_TERMINAL_ID", "T1"))
                .run(ParallelChild.class, "mapped", MAP_FILE.toString(), "LPT1", "printer-bpp0", "lpt1");
        assertEquals(0, result.exitCode, result.toString());
        assertTrue(result.jniClean(), result.toString());
        String out = result.stdout;
        assertTrue(out.contains("open LPT1 types [2] device " + DEVICES.resolve("lp-bpp0") + "\n"), result.toString());
        assertTrue(out.contains("open printer-bpp0 types [1] device " + DEVICES.resolve("plain") + "\n"),
                result.toString());
        assertTrue(out.contains("open lpt1 types [2] device " + DEVICES.resolve("lp-bpp0") + "\n"),
                "logical names match ignoring case\n" + result);
    }

    @Test
    void outsideTheSessionNamesOpenUnchanged() throws IOException {
        ChildJvm.Result result = ChildJvm.builder().run(ParallelChild.class, "mapped", MAP_FILE.toString(), "LPT1",
                DEVICES.resolve("lp-bpp0").toString());
        assertEquals(0, result.exitCode, result.toString());
        assertTrue(result.stdout.contains("open LPT1 types [] device - result -2\n"), result.toString());
        assertTrue(result.stdout.contains("open " + DEVICES.resolve("lp-bpp0") + " types [1] device "
                + DEVICES.resolve("lp-bpp0") + "\n"), result.toString());
    }
}
