// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.junit;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.corvid.comm.SerialPort;
import com.corvid.comm.testing.DeviceScript;
import com.corvid.comm.testing.ScriptedDevice;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.time.Duration;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;
import java.util.concurrent.CopyOnWriteArrayList;
import org.junit.jupiter.api.Assumptions;
import org.junit.jupiter.api.MethodOrderer;
import org.junit.jupiter.api.Order;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.TestMethodOrder;
import org.junit.jupiter.api.extension.ExtendWith;
import org.junit.platform.launcher.Launcher;
import org.junit.platform.launcher.LauncherDiscoveryRequest;
import org.junit.platform.launcher.core.LauncherDiscoveryRequestBuilder;
import org.junit.platform.launcher.core.LauncherFactory;
import org.junit.platform.launcher.listeners.SummaryGeneratingListener;
import org.junit.platform.launcher.listeners.TestExecutionSummary;
import org.junit.platform.engine.discovery.DiscoverySelectors;

/** The extension hands tests connected pairs of either kind and fails a test that leaves something behind. */
@ExtendWith(PortPairExtension.class)
class PortPairExtensionTest {
    static byte[] ascii(String s) {
        return s.getBytes(StandardCharsets.US_ASCII);
    }

    static void roundTrip(ConnectedPorts ports) throws IOException {
        ports.a().write(ascii("ping"), 0, 4);
        byte[] got = new byte[4];
        assertEquals(4, ports.b().read(got, 0, 4, SerialPort.ReadMode.EXACTLY, 5000), ports.toString());
        assertArrayEquals(ascii("ping"), got);
        ports.b().write(ascii("pong"), 0, 4);
        assertEquals(4, ports.a().read(got, 0, 4, SerialPort.ReadMode.EXACTLY, 5000), ports.toString());
        assertArrayEquals(ascii("pong"), got);
    }

    @Test
    void aPureJavaPairByDefault(@PortPair ConnectedPorts ports) throws Exception {
        assertEquals(PortPair.Kind.JAVA, ports.kind());
        roundTrip(ports);
        try (ScriptedDevice modem = ScriptedDevice.start(ports.javaPair().endB(),
                DeviceScript.parse("expect \"AT\\r\"\nset-lines CD on\nreply \"OK\\r\\n\""))) {
            ports.a().write(ascii("AT\r"), 0, 3);
            byte[] ok = new byte[4];
            assertEquals(4, ports.a().read(ok, 0, 4, SerialPort.ReadMode.EXACTLY, 5000));
            modem.await(Duration.ofSeconds(5));
            assertTrue(ports.a().getModemStatus().cd(), "the script raised CD");
        }
    }

    @Test
    void aPseudoTerminalPairAndAJavaPairInOneTest(@PortPair(PortPair.Kind.PTY) ConnectedPorts pty,
            @PortPair(PortPair.Kind.JAVA) ConnectedPorts java) throws Exception {
        assertEquals(PortPair.Kind.PTY, pty.kind());
        assertTrue(pty.nameA().startsWith("/dev/pts/"), pty.nameA());
        roundTrip(pty);
        roundTrip(java);
        assertThrows(IllegalStateException.class, pty::javaPair, "a pty pair has no faults");
        // A port the test opens by name and closes is no leak.
        pty.a().close();
        try (SerialPort again = SerialPort.open(pty.nameA())) {
            again.write(ascii("x"), 0, 1);
        }
    }

    /**
     * Tests that the leak check must fail; they run only through {@link
     * #aLeakFailsTheTestNamingWhatWasLeft}, the clean one first (a pseudo-terminal left open
     * keeps its number from the next pair).
     */
    @ExtendWith(PortPairExtension.class)
    @TestMethodOrder(MethodOrderer.OrderAnnotation.class)
    static class LeakingTests {
        static volatile boolean enabled;
        static final List<SerialPort> LEFT_OPEN = new CopyOnWriteArrayList<>();

        @Test
        @Order(2)
        void leavesAJavaPortOpen(@PortPair ConnectedPorts ports) throws IOException {
            Assumptions.assumeTrue(enabled);
            LEFT_OPEN.add(SerialPort.open(ports.nameA()));
        }

        @Test
        @Order(3)
        void leavesAPseudoTerminalOpen(@PortPair(PortPair.Kind.PTY) ConnectedPorts ports) throws IOException {
            Assumptions.assumeTrue(enabled);
            ports.b().close();
            LEFT_OPEN.add(SerialPort.open(ports.nameB()));
        }

        @Test
        @Order(1)
        void leavesNothing(@PortPair(PortPair.Kind.PTY) ConnectedPorts ports) throws IOException {
            Assumptions.assumeTrue(enabled);
            roundTrip(ports);
        }
    }

    /** Each leak, what the failure names; the clean test passes. */
    @Test
    void aLeakFailsTheTestNamingWhatWasLeft() throws Exception {
        LeakingTests.enabled = true;
        TestExecutionSummary summary;
        try {
            LauncherDiscoveryRequest request = LauncherDiscoveryRequestBuilder.request()
                    .selectors(DiscoverySelectors.selectClass(LeakingTests.class)).build();
            Launcher launcher = LauncherFactory.create();
            SummaryGeneratingListener listener = new SummaryGeneratingListener();
            launcher.execute(request, listener);
            summary = listener.getSummary();
        } finally {
            LeakingTests.enabled = false;
            for (SerialPort port : LeakingTests.LEFT_OPEN) {
                port.close();
            }
        }
        Map<String, String> failures = new TreeMap<>();
        for (TestExecutionSummary.Failure f : summary.getFailures()) {
            failures.put(f.getTestIdentifier().getDisplayName(), f.getException().getMessage());
        }
        assertEquals(3, summary.getTestsStartedCount());
        assertEquals(2, failures.size(), failures.toString());
        String java = failures.get("leavesAJavaPortOpen(ConnectedPorts)");
        assertTrue(java != null && java.contains("thread \"halcyon-receive loop://pair-"), String.valueOf(java));
        String pty = failures.get("leavesAPseudoTerminalOpen(ConnectedPorts)");
        assertTrue(pty != null && pty.contains("left behind: pseudo-terminal slave "), String.valueOf(pty));
    }
}
