// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import static com.corvid.comm.DiscoveryFixture.charDevice;
import static com.corvid.comm.DiscoveryFixture.directoryOrder;
import static com.corvid.comm.DiscoveryFixture.file;
import static com.corvid.comm.DiscoveryFixture.link;
import static com.corvid.comm.DiscoveryFixture.prefixed;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.Vector;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

/** Parallel discovery from Java over real links and device nodes in the private /dev. */
class DiscoveryParallelNsTest {
    private final HalcyonDriver driver = new HalcyonDriver();

    @BeforeAll
    static void installSessionLibrary() throws IOException {
        DiscoveryFixture.installSessionLibrary();
    }

    @BeforeEach
    @AfterEach
    void reset() throws IOException {
        DiscoveryFixture.reset();
    }

    private Vector<Object> list;

    private int discover() {
        list = new Vector<>();
        return driver.readRegistryParallel(list);
    }

    @Test
    void bpp0AndEcpp0ToDifferentOrTheSameTarget() throws IOException {
        charDevice("/dev/fixture/lp0", 243, 0);
        charDevice("/dev/fixture/lp1", 243, 1);
        link("/dev/fixture/lp0", "/dev/bpp0");
        link("/dev/fixture/lp1", "/dev/ecpp0");
        assertEquals(2, discover());
        assertEquals(List.of("/dev/bpp0", "/dev/ecpp0"), list);

        DiscoveryFixture.reset();
        charDevice("/dev/fixture/lp0", 243, 0);
        link("/dev/fixture/lp0", "/dev/bpp0");
        link("/dev/fixture/lp0", "/dev/ecpp0");
        assertEquals(2, discover(), "both are counted");
        assertEquals(List.of("/dev/bpp0"), list, "one port under two names is listed once");

        DiscoveryFixture.reset();
        assertEquals(0, discover());
        assertTrue(list.isEmpty());
    }

    @Test
    void printersEntriesLinkingIntoTheHostPortsAreLeftOut() throws IOException {
        for (int minor = 0; minor < 3; minor++) {
            charDevice("/dev/fixture/ecpp/lp" + minor, 243, minor);
        }
        file("/dev/fixture/notes", "");
        DiscoveryFixture.dir("/dev/fixture/dir");
        link("/dev/fixture/ecpp/lp0", "/dev/bpp0");
        link("/dev/fixture/ecpp/lp1", "/dev/ecpp0");
        link("/dev/fixture/ecpp/lp1", "/dev/printers/same");
        link("lp0", "/dev/printers/part");
        link("/dev/fixture/ecpp/lp2", "/dev/printers/other");
        link("/dev/fixture/dir", "/dev/printers/todir");
        file("/dev/printers/plain", "");
        link("/dev/fixture/gone", "/dev/printers/dangling");
        assertEquals(3, discover());
        assertEquals(List.of("/dev/bpp0", "/dev/ecpp0", "/dev/printers/other"), list);
    }

    @Test
    void sessionListsItsPrintersThenTheMappedHostPort() throws IOException {
        charDevice("/dev/fixture/usblp0", 244, 0);
        link("/dev/fixture/usblp0", DiscoveryFixture.SESSION_ROOT + "/dev/printer/LP_A");
        file(DiscoveryFixture.SESSION_ROOT + "/dev/printers/readme", "");
        charDevice("/dev/bpp0", 243, 0);
        charDevice("/dev/ecpp0", 243, 1);
        file("/opt/map/ports.map", "T1 /DEV/BPP0 LPT1\n");
        ChildJvm.Result result = DiscoveryFixture.runChild(
                Map.of("STANDIN_TERMINAL_ID", "t1", "STANDIN_DEVROOT", DiscoveryFixture.SESSION_ROOT),
                "parallel-session", "/opt/map/ports.map");
        assertEquals(0, result.exitCode, result.toString());
        assertTrue(result.output().contains("PASS"), result.toString());
        assertFalse(result.output().contains("WARNING"), result.toString());
    }
}
