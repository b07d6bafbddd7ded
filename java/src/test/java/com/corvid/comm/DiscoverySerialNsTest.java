// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import static com.corvid.comm.DiscoveryFixture.charDevice;
import static com.corvid.comm.DiscoveryFixture.directoryOrder;
import static com.corvid.comm.DiscoveryFixture.file;
import static com.corvid.comm.DiscoveryFixture.prefixed;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.Vector;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

/** Serial discovery from Java over real directories and device nodes in the private /dev. */
class DiscoverySerialNsTest {
    private final HalcyonDriver driver = new HalcyonDriver();

    /** Any object with addElement(Object) serves as the list. */
    static final class NameList {
        final List<Object> names = new ArrayList<>();

        public void addElement(Object name) {
            names.add(name);
        }
    }

    /** A list that refuses its second name. */
    static final class FullList {
        int calls;

        public void addElement(Object name) {
            if (++calls == 2) {
                throw new IllegalStateException("list is full");
            }
        }
    }

    @BeforeAll
    static void installSessionLibrary() throws IOException {
        DiscoveryFixture.installSessionLibrary();
    }

    @BeforeEach
    @AfterEach
    void reset() throws IOException {
        DiscoveryFixture.reset();
    }

    private static void hostPortsAB() throws IOException {
        for (String dir : new String[] {"/dev/term/", "/dev/cua/"}) {
            charDevice(dir + "a", 240, 0);
            charDevice(dir + "b", 240, 1);
        }
    }

    private static List<String> expectedHostNames() throws IOException {
        List<String> expected = new ArrayList<>();
        for (String dir : new String[] {"/dev/term/", "/dev/cua/"}) {
            if (java.nio.file.Files.isDirectory(java.nio.file.Paths.get(dir))) {
                expected.addAll(prefixed(dir, directoryOrder(dir, n -> !n.contains("."))));
            }
        }
        return expected;
    }

    @Test
    void hostDirectoriesInOrderWithoutDottedNames() throws IOException {
        hostPortsAB();
        file("/dev/term/a.bak", "");
        charDevice("/dev/cua/.lock", 240, 2);
        NameList list = new NameList();
        assertEquals(4, driver.readRegistrySerial(list, null));
        assertEquals(expectedHostNames(), list.names);
        assertEquals(4, list.names.size());

        Vector<Object> vector = new Vector<>();
        assertEquals(4, driver.readRegistrySerial(vector, null));
        assertEquals(list.names, vector);
    }

    /** Each name's string is released once added: no local reference warning for many names. */
    @Test
    void manyEntriesAreListedOneReferenceAtATime() throws IOException {
        DiscoveryFixture.shell("mkdir -p /dev/term && cd /dev/term && for i in $(seq 1 300); do mknod p$i c 240 $i; done");
        Vector<Object> list = new Vector<>();
        assertEquals(300, driver.readRegistrySerial(list, null));
        assertEquals(expectedHostNames(), list);
    }

    @Test
    void missingCuaDirectoryCountsTermAlone() throws IOException {
        charDevice("/dev/term/a", 240, 0);
        charDevice("/dev/term/b", 240, 1);
        Vector<Object> list = new Vector<>();
        assertEquals(2, driver.readRegistrySerial(list, null));
        assertEquals(expectedHostNames(), list);
        DiscoveryFixture.reset();
        assertEquals(0, driver.readRegistrySerial(list = new Vector<>(), null));
        assertTrue(list.isEmpty());
    }

    @Test
    void namesThatAreNotUtf8AreSkippedOthersArriveWhole() throws IOException {
        DiscoveryFixture.shell("mkdir -p /dev/term"
                + " && mknod \"$(printf '/dev/term/bad\\377')\" c 240 0"
                + " && mknod \"$(printf '/dev/term/half\\303')\" c 240 1"
                + " && mknod \"$(printf '/dev/term/ok\\303\\251')\" c 240 2"
                + " && mknod \"$(printf '/dev/term/clef\\360\\235\\204\\236')\" c 240 3");
        Vector<Object> list = new Vector<>();
        assertEquals(2, driver.readRegistrySerial(list, null));
        List<Object> sorted = new ArrayList<>(list);
        sorted.sort(null);
        assertEquals(List.of("/dev/term/clef\uD834\uDD1E", "/dev/term/ok\u00e9"), sorted);
    }

    @Test
    void listWithoutAddElementGivesZeroAndTheLookupError() throws IOException {
        hostPortsAB();
        assertThrows(NoSuchMethodError.class, () -> driver.readRegistrySerial(new Object(), null));
        assertThrows(NullPointerException.class, () -> driver.readRegistrySerial(null, null));
    }

    /** After addElement throws, the walk makes no further call (-Xcheck:jni would warn). */
    @Test
    void exceptionFromTheListEndsTheWalk() throws IOException {
        hostPortsAB();
        FullList list = new FullList();
        IllegalStateException e =
                assertThrows(IllegalStateException.class, () -> driver.readRegistrySerial(list, null));
        assertEquals("list is full", e.getMessage());
        assertEquals(2, list.calls);
    }

    @Test
    void mapFilesThatCannotBeReadAreIgnored() throws IOException {
        hostPortsAB();
        file("/opt/map/bad.map", "x".repeat(100_000) + "\n\0\0\0\r\n#\n , , ,\n");
        Vector<Object> plain = new Vector<>();
        assertEquals(4, driver.readRegistrySerial(plain, null));
        for (String path : new String[] {"/opt/map/missing", "/opt/map", "", "/opt/map/bad.map",
                "/opt/map/bad.map\0ignored"}) {
            Vector<Object> list = new Vector<>();
            assertEquals(4, driver.readRegistrySerial(list, path), path);
            assertEquals(plain, list, path);
        }
    }

    /**
     * In a session, the session's own device and a host port mapped by the map file are listed
     * under their logical names, and opening those names opens the devices behind them.
     */
    @Test
    void logicalNamesOfASessionOpenTheMappedDevices() throws IOException {
        file("/opt/map/ports.map", "# front desk\r\n"
                + "\r\n"
                + "T1 " + "/dev/term/z ".repeat(40) + "\r\n" // long line, odd pair dropped
                + "\u00ff\u00fe garbage , ,\r\n"
                + " \t \r\n"
                + "t1 /dev/term/a COM1\r\n"
                + "other /dev/term/a COM2\r\n");
        // Files in the working directory named like the logical ports change nothing.
        file("/opt/map/cwd/COM1", "a file, not the port");
        file("/opt/map/cwd/COM7", "a file, not a port");
        ChildJvm.Result result = ChildJvm.builder()
                .env(Map.of("STANDIN_TERMINAL_ID", "T1", "STANDIN_DEVROOT", DiscoveryFixture.SESSION_ROOT))
                .directory(Paths.get("/opt/map/cwd"))
                .run(DiscoveryChild.class, "serial-session-open", DiscoveryFixture.SESSION_ROOT, "/opt/map/ports.map");
        assertEquals(0, result.exitCode, result.toString());
        assertTrue(result.output().contains("PASS"), result.toString());
        assertTrue(!result.output().contains("WARNING"), result.toString());
    }
}
