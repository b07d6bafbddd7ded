// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.corvid.comm.tool.Halcyon;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.jar.JarFile;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * Versions: the jar's manifest, the API and the native library agree, the tool prints them,
 * and a library of another release (or one without a version) is refused at load with a
 * message naming both versions and the file.
 */
class ApiVersionTest {
    private static final Path BUILD = Paths.get(System.getProperty("halcyon.test.build"));
    private static final Path OTHER_RELEASE = BUILD.resolve("standin/libversion_standin.so");
    private static final Path NO_VERSION = BUILD.resolve("standin/libvxsession.so");

    @TempDir
    Path temp;

    @Test
    void jarManifestApiAndLibraryAgree() throws Exception {
        String manifest;
        try (JarFile jar = new JarFile(BUILD.resolve("java/halcyon-comm.jar").toFile())) {
            manifest = jar.getManifest().getMainAttributes().getValue("Implementation-Version");
        }
        assertTrue(manifest != null && manifest.matches("\\d+\\.\\d+\\.\\d+.*"), "Implementation-Version " + manifest);
        assertEquals(manifest, HalcyonLibrary.version());
        assertEquals(manifest, HalcyonLibrary.nativeVersion());
        assertEquals(BUILD.resolve("lib").resolve(NativeLibrary.FILE_NAME).toString(), HalcyonLibrary.nativeLocation());

        ChildJvm.Result tool = ChildJvm.builder().run(Halcyon.class, "--version");
        assertEquals(0, tool.exitCode, tool.toString());
        assertEquals("halcyon-comm " + manifest + "\nnative library " + manifest + " ("
                + HalcyonLibrary.nativeLocation() + ")\n", tool.stdout, tool.toString());
    }

    /** A library of another release, named by property or found on java.library.path. */
    @Test
    void aLibraryOfAnotherReleaseIsRefusedAtLoad() throws Exception {
        Path dir = Files.createDirectory(temp.resolve("lib"));
        Files.copy(OTHER_RELEASE, dir.resolve(NativeLibrary.FILE_NAME));
        String jar = BUILD.resolve("java/halcyon-comm.jar").toString();
        Object[][] cases = {
            {ChildJvm.builder().jvmOption("-Dhalcyon.library=" + OTHER_RELEASE).run(Halcyon.class, "--version"),
                OTHER_RELEASE, "is version 0.0.1-other", "drop the property"},
            {ChildJvm.builder().jvmOption("-Dhalcyon.library=" + NO_VERSION).run(Halcyon.class, "--version"),
                NO_VERSION, "reports no version (an older release)", "drop the property"},
            {ChildJvm.builder().runJava("-Djava.library.path=" + dir, "-cp", jar, Halcyon.class.getName(), "--version"),
                dir.resolve(NativeLibrary.FILE_NAME), "is version 0.0.1-other", "remove it from java.library.path"},
        };
        for (Object[] c : cases) {
            ChildJvm.Result run = (ChildJvm.Result) c[0];
            assertEquals(1, run.exitCode, run.toString());
            assertEquals("halcyon-comm " + HalcyonLibrary.version() + "\n", run.stdout, run.toString());
            String expected = "halcyon: the native library cannot be loaded: " + NativeLibrary.FILE_NAME + " at "
                    + c[1] + " " + c[2] + ", but the jar halcyon-comm is version " + HalcyonLibrary.version() + ": ";
            assertTrue(run.stderr.startsWith(expected), "expected " + expected + "\n" + run);
            assertTrue(run.stderr.contains((String) c[3]), run.toString());
            assertTrue(run.jniClean(), run.toString());
        }
    }
}
