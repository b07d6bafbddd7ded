// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.attribute.BasicFileAttributes;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.List;
import java.util.Map;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import java.util.zip.ZipFile;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * The jar on its own: it carries the native library and loads it without any set-up, from a
 * private cache that is checked and reused; java.library.path and halcyon.library still win.
 */
class ApiNativeLibraryTest {
    private static final Path BUILD = Paths.get(System.getProperty("halcyon.test.build"));
    private static final Path BUILT_JAR = BUILD.resolve("java/halcyon-comm.jar");
    private static final Path BUILT_LIBRARY = BUILD.resolve("lib").resolve(NativeLibrary.FILE_NAME);

    @TempDir
    Path temp;

    private Path app;
    private Path jar;
    private Path cache;

    @BeforeEach
    void copyTheJarAlone() throws IOException {
        app = Files.createDirectory(temp.resolve("app"));
        jar = Files.copy(BUILT_JAR, app.resolve("halcyon-comm.jar"));
        cache = temp.resolve("cache");
    }

    /** Runs java with the arguments in the app directory, with only the private cache set. */
    private ChildJvm.Result java(String... args) throws Exception {
        ChildJvm.Result run = ChildJvm.builder().directory(app).env(Map.of("XDG_CACHE_HOME", cache.toString()))
                .runJava(args);
        String output = run.output();
        assertFalse(output.contains("WARNING in native method") || output.contains("FATAL ERROR"), output);
        return run;
    }

    private byte[] libraryInJar() throws IOException {
        try (ZipFile zip = new ZipFile(jar.toFile())) {
            var entry = zip.getEntry(NativeLibrary.resourcePath());
            assertTrue(entry != null, "the jar carries " + NativeLibrary.resourcePath());
            try (InputStream in = zip.getInputStream(entry)) {
                return in.readAllBytes();
            }
        }
    }

    private Path cachedLibrary() throws IOException {
        try (Stream<Path> files = Files.walk(cache)) {
            List<Path> found = files.filter(p -> p.getFileName().toString().equals(NativeLibrary.FILE_NAME))
                    .collect(Collectors.toList());
            assertEquals(1, found.size(), "one cached library: " + found);
            return found.get(0);
        }
    }

    private static String mode(Path path) throws IOException {
        return PosixFilePermissions.toString(Files.getPosixFilePermissions(path));
    }

    @Test
    void theJarAloneRunsTheSelftestAndReusesItsCheckedCopy() throws Exception {
        ChildJvm.Result first = java("-jar", "halcyon-comm.jar", "selftest", "--bytes", "65536");
        assertEquals(0, first.exitCode, first.toString());
        assertTrue(first.output().contains("selftest passed"), first.output());
        try (Stream<Path> files = Files.list(app)) {
            assertEquals(List.of(jar), files.collect(Collectors.toList()), "nothing but the jar in its directory");
        }

        Path library = cachedLibrary();
        assertArrayEquals(libraryInJar(), Files.readAllBytes(library));
        assertEquals("rwx------", mode(library.getParent()));
        assertEquals("rwx------", mode(library.getParent().getParent()));
        assertTrue(mode(library).endsWith("------"), "the library is closed to others: " + mode(library));

        Object fileKey = Files.readAttributes(library, BasicFileAttributes.class).fileKey();
        ChildJvm.Result second = java("-cp", "halcyon-comm.jar", "com.corvid.comm.tool.Halcyon", "selftest", "--bytes", "4096");
        assertEquals(0, second.exitCode, second.toString());
        assertEquals(fileKey, Files.readAttributes(library, BasicFileAttributes.class).fileKey(),
                "the checked copy is reused, not extracted again");
    }

    @Test
    void aChangedCopyIsReplacedBeforeLoading() throws Exception {
        assertEquals(0, java("-jar", "halcyon-comm.jar", "help").exitCode);
        assertEquals(0, java("-cp", "halcyon-comm.jar:" + testClasses(), NativeLibraryChild.class.getName()).exitCode);
        Path library = cachedLibrary();
        Files.write(library, "not a library".getBytes(StandardCharsets.US_ASCII));
        ChildJvm.Result run = java("-cp", "halcyon-comm.jar:" + testClasses(), NativeLibraryChild.class.getName());
        assertEquals(0, run.exitCode, run.toString());
        assertTrue(run.output().contains("open of a missing device: -2"), run.output());
        assertArrayEquals(libraryInJar(), Files.readAllBytes(library));
    }

    @Test
    void aCacheOpenToOthersIsNotUsed() throws Exception {
        Path shared = Files.createDirectories(cache.resolve("halcyon-comm"));
        Files.setPosixFilePermissions(shared, PosixFilePermissions.fromString("rwxrwxrwx"));
        Path planted = Files.createDirectories(shared.resolve(NativeLibrary.sha256(libraryInJar()).substring(0, 32)));
        Files.setPosixFilePermissions(planted, PosixFilePermissions.fromString("rwxrwxrwx"));
        Path bogus = Files.write(planted.resolve(NativeLibrary.FILE_NAME), "planted".getBytes(StandardCharsets.US_ASCII));

        ChildJvm.Result run = java("-cp", "halcyon-comm.jar:" + testClasses(), NativeLibraryChild.class.getName());
        assertEquals(0, run.exitCode, run.toString());
        assertFalse(run.output().contains(cache.toString()), "loaded from a private temporary directory: " + run.output());
        assertEquals("planted", Files.readString(bogus), "the planted file was neither used nor touched");
    }

    @Test
    void aLinkedCacheRootIsFollowed() throws Exception {
        Path real = Files.createDirectory(temp.resolve("real-cache"));
        Files.createSymbolicLink(cache, real);
        ChildJvm.Result run = java("-cp", "halcyon-comm.jar:" + testClasses(), NativeLibraryChild.class.getName());
        assertEquals(0, run.exitCode, run.toString());
        assertTrue(run.output().contains("loaded from " + real.resolve("halcyon-comm")), run.output());
    }

    @Test
    void libraryPathAndExplicitPropertyWin() throws Exception {
        ChildJvm.Result onPath = java("-Djava.library.path=" + BUILT_LIBRARY.getParent(), "-cp", "halcyon-comm.jar:" + testClasses(),
                NativeLibraryChild.class.getName());
        assertEquals(0, onPath.exitCode, onPath.toString());
        assertTrue(onPath.output().contains("loaded from " + BUILT_LIBRARY), onPath.output());
        assertFalse(Files.exists(cache), "nothing extracted when java.library.path holds the library");

        ChildJvm.Result explicit = java("-Dhalcyon.library=" + BUILT_LIBRARY, "-cp", "halcyon-comm.jar:" + testClasses(),
                NativeLibraryChild.class.getName());
        assertEquals(0, explicit.exitCode, explicit.toString());
        assertTrue(explicit.output().contains("loaded from " + BUILT_LIBRARY), explicit.output());
    }

    /** The platforms listed in the jar, checked against the library entries it holds. */
    private List<String> platformsListedInJar() throws IOException {
        try (ZipFile zip = new ZipFile(jar.toFile())) {
            var entry = zip.getEntry(NativeLibrary.PLATFORMS);
            assertTrue(entry != null, "the jar lists its platforms in " + NativeLibrary.PLATFORMS);
            List<String> platforms;
            try (InputStream in = zip.getInputStream(entry)) {
                platforms = new String(in.readAllBytes(), StandardCharsets.UTF_8).lines().toList();
            }
            for (String platform : platforms) {
                assertTrue(zip.getEntry("native/" + platform + "/" + NativeLibrary.FILE_NAME) != null,
                        "listed platform " + platform + " has its library in the jar");
            }
            return platforms;
        }
    }

    @Test
    void theLoaderPicksByOsArchAndNamesWhatTheJarCarriesWhenNoneFits() throws Exception {
        List<String> carried = platformsListedInJar();
        assertTrue(carried.contains("linux-amd64"), "carries " + carried);

        ChildJvm.Result unsupported = java("-Dos.arch=riscv64", "-cp", "halcyon-comm.jar:" + testClasses(),
                NativeLibraryChild.class.getName());
        assertTrue(unsupported.exitCode != 0, unsupported.toString());
        assertTrue(unsupported.output().contains("UnsatisfiedLinkError: no " + NativeLibrary.FILE_NAME
                + " for this platform: linux-riscv64 (os.name Linux, os.arch riscv64); this jar carries "
                + String.join(", ", carried)), unsupported.output());
        assertFalse(Files.exists(cache.resolve("halcyon-comm")), "nothing extracted for a platform the jar lacks");

        // Another carried platform's library is the one extracted: this VM then refuses to load it.
        if (carried.contains("linux-aarch64")) {
            ChildJvm.Result foreign = java("-Dos.arch=aarch64", "-cp", "halcyon-comm.jar:" + testClasses(),
                    NativeLibraryChild.class.getName());
            assertTrue(foreign.exitCode != 0, foreign.toString());
            assertTrue(foreign.output().contains("AARCH64"), "the aarch64 library was picked: " + foreign.output());
        }
    }

    /** The directory of the compiled test classes (the child needs the probe). */
    private static String testClasses() {
        for (String entry : System.getProperty("halcyon.test.classpath", "").split(":")) {
            if (entry.endsWith("test-classes")) {
                return entry;
            }
        }
        return BUILD.resolve("java/test-classes").toString();
    }
}
