// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.file.Path;
import java.util.List;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * Parallel port paths that need a process of their own: a real short write (a file size limit on
 * the child), Java port classes that lack a method or the constant, the diagnostic line of
 * available, and a poll that fails.
 */
class ParallelChildJvmTest {
    @TempDir
    Path dir;

    /** A 1024-byte file size limit: the second write of the scenarios gets 60 of its 100 bytes in. */
    private static ChildJvm.Builder underFileSizeLimit() {
        return ChildJvm.builder().launcher("prlimit", "--fsize=1024:unlimited", "--").jvmOption("-XX:-UsePerfData");
    }

    private static void assertClean(ChildJvm.Result result) {
        assertEquals(0, result.exitCode, result.toString());
        assertTrue(result.jniClean(), result.toString());
        assertTrue(result.stdout.endsWith("done\n"), result.toString());
    }

    @Test
    void shortWriteReturnsTheCountAndRaisesTheEventOnce() throws IOException {
        Path device = ParallelFixture.file(dir, "bpp0");
        ChildJvm.Result result = underFileSizeLimit().run(ParallelChild.class, "short-write", device.toString());
        assertClean(result);
        assertTrue(result.stdout.contains("open ok\nwrite 964 events []\nwrite 60 events [1 false true]\n"),
                result.toString());
    }

    private static final String VARIANT = String.join("\n",
            "package com.corvid.comm;",
            "public class HalcyonParallel {",
            "    static { NativeLibrary.load(); }",
            "    /*NOTIFY_ERR*/ public static final int NOTIFY_ERR = 7;",
            "    private int type;",
            "    native int openNativePort(String name);",
            "    native void closeNativePort(int handle);",
            "    native int write(int handle, byte[] buffer, int offset, int length);",
            "    native void setNativeTimeout(int handle, int timeout);",
            "    native int getStatusFlags(int handle, int selector);",
            "    native int available(int handle);",
            "    /*setDeviceType*/ protected void setDeviceType(int t) { type = t; System.out.println(\"setDeviceType \" + t); }",
            "    /*getDeviceType*/ protected int getDeviceType() { System.out.println(\"getDeviceType\"); return type; }",
            "    /*raiseEvent*/ protected void raiseEvent(int t, boolean o, boolean n) { System.out.println(\"raiseEvent \" + t + \" \" + o + \" \" + n); }",
            "}",
            "");

    /** The variant class without the member marked by `missing`. */
    private static String variantWithout(String missing) {
        StringBuilder out = new StringBuilder();
        for (String line : VARIANT.split("\n")) {
            if (!line.contains("/*" + missing + "*/")) {
                out.append(line).append('\n');
            }
        }
        return out.toString();
    }

    /**
     * A port object whose class lacks one of the members the library calls. A missing method is
     * skipped (a missing getDeviceType reads as "not BPP") and nothing is left pending; a missing
     * constant gives the field error of the constant helper and no event. No JNI check complains.
     */
    @Test
    void portClassesLackingAMemberAreHandled() throws IOException {
        record Case(String missing, List<String> expectedLines) {}
        String whole = "write 964";
        for (Case c : List.of(
                new Case("setDeviceType", List.of("open ok", "getDeviceType", whole, "raiseEvent 7 false true",
                        "write 60", "status threw java.io.IOException: Cannot get error", "close ok")),
                new Case("getDeviceType", List.of("setDeviceType 1", "open ok", whole, "raiseEvent 7 false true",
                        "write 60", "status threw java.io.IOException: Cannot get error", "close ok")),
                new Case("raiseEvent", List.of("setDeviceType 1", "open ok", "getDeviceType", whole, "write 60",
                        "status threw java.io.IOException: Cannot get error", "close ok")),
                new Case("NOTIFY_ERR", List.of("setDeviceType 1", "open ok", whole, "errof finding field NOTIFY_ERR",
                        "write threw java.lang.NoSuchFieldError: thrown from C code", "close ok")))) {
            Path classes = ChildJvm.compileVariant(dir, c.missing, "com.corvid.comm.HalcyonParallel", variantWithout(c.missing));
            Path device = ParallelFixture.file(dir, c.missing + "-bpp0");
            Path fifo = ParallelFixture.fifo(dir, c.missing + "-fifo");
            ChildJvm.Result result = underFileSizeLimit().classPathPrefix(classes)
                    .run(ParallelChild.class, "variant", device.toString(), fifo.toString());
            assertClean(result);
            assertInOrder(result, c.expectedLines);
            assertEquals(!c.missing.equals("getDeviceType"), result.stdout.contains("getDeviceType\n"), result.toString());
            assertTrue(result.stdout.contains("available 0\n"), result.toString());
            if (!c.missing.equals("raiseEvent")) {
                assertEquals(c.missing.equals("NOTIFY_ERR") ? 0 : 1, count(result.stdout, "raiseEvent"), c.missing);
            }
        }
    }

    /** The diagnostic line of available: the poll's returned events in hex and the descriptor. */
    @Test
    void availablePrintsThePolledEvents() throws IOException {
        Path fifo = ParallelFixture.fifo(dir, "ecpp0");
        ChildJvm.Result result = ChildJvm.builder().run(ParallelChild.class, "available", fifo.toString());
        assertClean(result);
        Matcher fd = Pattern.compile("^fd (\\d+)$", Pattern.MULTILINE).matcher(result.stdout);
        assertTrue(fd.find(), result.toString());
        String port = fd.group(1);
        assertInOrder(result, List.of("available says avail 0, on port " + port, "available 0",
                "available says avail 41, on port " + port, "available 7"));
    }

    /**
     * Poll fails once the child's descriptor limit is lowered below the one descriptor it polls
     * (the kernel then refuses the call): available throws and prints no diagnostic line.
     */
    @Test
    void availableOnAFailingPollThrows() throws IOException {
        Path fifo = ParallelFixture.fifo(dir, "ecpp0");
        try (ChildJvm child = ChildJvm.builder().start(ParallelChild.class, "failing-poll", fifo.toString())) {
            child.awaitLine("ready");
            ParallelFixture.run("prlimit", "--pid", Long.toString(child.pid()), "--nofile=0:");
            child.sendLine("go");
            ChildJvm.Result result = child.finish();
            assertClean(result);
            assertTrue(result.stdout.contains(
                    "ready\navailable threw java.io.IOException: Error getting status (TIOCMGET) in ioctl(JNI)\n"),
                    result.toString());
            assertEquals(1, count(result.stdout, "available says avail"), "only the first call polled");
        }
    }

    private static void assertInOrder(ChildJvm.Result result, List<String> lines) {
        int from = 0;
        for (String line : lines) {
            int at = result.stdout.indexOf(line + "\n", from);
            assertTrue(at >= 0, "\"" + line + "\" missing or out of order in\n" + result);
            from = at + line.length();
        }
    }

    private static int count(String text, String word) {
        int n = 0;
        for (int at = text.indexOf(word); at >= 0; at = text.indexOf(word, at + 1)) {
            n++;
        }
        return n;
    }
}
