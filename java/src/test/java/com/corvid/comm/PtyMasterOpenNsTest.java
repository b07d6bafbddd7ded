// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.corvid.comm.testing.PtyPair;
import com.corvid.comm.tool.Halcyon;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * A pseudo-terminal master is no serial port: every open of one makes a new terminal that
 * nothing reads, so a write to it fills the terminal's buffer and then blocks for good. The
 * open refuses it by its device number, whatever its name, in the private /dev.
 */
class PtyMasterOpenNsTest {
    @BeforeEach
    @AfterEach
    void reset() throws IOException {
        DiscoveryFixture.reset();
    }

    @ParameterizedTest
    @ValueSource(strings = {
        "/dev/ptmx",                  // a link to the devpts instance's ptmx here
        "/dev/pts/ptmx",
        "/dev/fixture/ptmx",          // another node with the ptmx number, 5:2
        "/dev/fixture/ptyp0",         // a BSD-style master, major 2
        "/dev/fixture/pty-master",    // a Unix98 master major, 128
        "/dev/fixture/to-ptmx",       // a link to one
    })
    void aPseudoTerminalMasterIsRefusedAtOpen(String name) throws Exception {
        DiscoveryFixture.charDevice("/dev/fixture/ptmx", 5, 2);
        DiscoveryFixture.charDevice("/dev/fixture/ptyp0", 2, 0);
        DiscoveryFixture.charDevice("/dev/fixture/pty-master", 128, 0);
        DiscoveryFixture.link("/dev/pts/ptmx", "/dev/fixture/to-ptmx");
        IOException e = assertThrows(IOException.class, () -> SerialPort.open(name).close());
        assertEquals(IOException.class, e.getClass(), e.toString());
        assertTrue(e.getMessage().startsWith(name + " is not a serial device"), e.getMessage());
        assertTrue(e.getMessage().contains("pseudo-terminal master"), e.getMessage());
    }

    /** The side of a pseudo-terminal that is a port still opens. */
    @Test
    void theTerminalSideStillOpens() throws Exception {
        try (PtyPair pty = PtyPair.open(); SerialPort port = SerialPort.open(pty.slavePath())) {
            assertTrue(port.isOpen());
        }
    }

    /** The tool ends with the refusal instead of sending into a terminal nothing reads. */
    @Test
    void toolSendToPtmxEndsWithTheRefusal() throws Exception {
        Path data = Paths.get("/dev/fixture/data");
        Files.createDirectories(data.getParent());
        Files.write(data, new byte[96]);
        ChildJvm.Result r = ChildJvm.builder().run(Halcyon.class, "send", "/dev/ptmx", data.toString());
        assertEquals(1, r.exitCode, r.toString());
        assertTrue(r.output().contains("/dev/ptmx is not a serial device"), r.toString());
    }
}
