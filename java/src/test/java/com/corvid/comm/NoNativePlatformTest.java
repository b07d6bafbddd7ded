// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.corvid.comm.tool.Halcyon;
import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.zip.ZipFile;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * The jar where its native library cannot load, in child JVMs told another os.name or os.arch
 * (or named a library file that is not there): remote ports work end to end against a server in
 * the child, discovery answers empty lists with the reason, opening a local port is an
 * IOException naming the platform found and those the jar carries, and the tool's --version and
 * list say so and succeed. A library that is named but fails to load stays an error.
 */
class NoNativePlatformTest {
    private static final Path BUILD = Paths.get(System.getProperty("halcyon.test.build"));
    private static final String JAR = BUILD.resolve("java/halcyon-comm.jar").toString();
    private static final String REMOTE_NOTE = "; remote ports (rfc2217://, socket://) work without it";

    @TempDir
    Path temp;

    /** The platforms the jar lists, as its loader reads them. */
    private static List<String> carried() throws IOException {
        try (ZipFile zip = new ZipFile(JAR);
                InputStream in = zip.getInputStream(zip.getEntry(NativeLibrary.PLATFORMS))) {
            return new String(in.readAllBytes(), StandardCharsets.UTF_8).lines().map(String::strip)
                    .filter(line -> !line.isEmpty()).toList();
        }
    }

    /** The loader's message for a platform the jar has no library for. */
    private static String unsupported(String platform, String osName, String osArch) throws IOException {
        return "no " + NativeLibrary.FILE_NAME + " for this platform: " + platform + " (os.name " + osName
                + ", os.arch " + osArch + "); this jar carries " + String.join(", ", carried())
                + " (set -Dhalcyon.library=FILE to load a library built for this platform)";
    }

    /** Runs java with the options on the jar and the test classes, with the library found nowhere else. */
    private ChildJvm.Result java(List<String> options, String... args) throws IOException {
        List<String> command = new ArrayList<>(options);
        command.add("-cp");
        command.add(ChildJvm.testClassPath());
        command.addAll(List.of(args));
        ChildJvm.Result run = ChildJvm.builder().env(Map.of("XDG_CACHE_HOME", temp.resolve("cache").toString()))
                .runJava(command.toArray(new String[0]));
        assertTrue(run.jniClean(), run.toString());
        return run;
    }

    /** The child's "name: outcome" lines. */
    private static Map<String, String> outcomes(ChildJvm.Result run) {
        Map<String, String> out = new LinkedHashMap<>();
        for (String line : run.stdout.lines().toList()) {
            int colon = line.indexOf(": ");
            if (colon > 0) {
                out.put(line.substring(0, colon), line.substring(colon + 2));
            }
        }
        return out;
    }

    @Test
    void remotePortsWorkAndLocalOnesSayWhyWhereTheLibraryCannotLoad() throws Exception {
        String realOs = System.getProperty("os.name");
        String realArch = System.getProperty("os.arch");
        String arch = NativeLibrary.platform().substring(NativeLibrary.platform().indexOf('-') + 1);
        String missingFile = temp.resolve("missing").resolve(NativeLibrary.FILE_NAME).toString();
        // name, system properties given at launch, properties the child sets once its sockets work
        // (see NoNativeChild; the tool gets both at launch), the reason discovery gives (null: none,
        // the named library fails to load instead)
        Object[][] cases = {
            {"another architecture", List.of("-Dos.arch=sparc"), List.of(),
                unsupported("linux-sparc", realOs, "sparc")},
            {"another OS", List.of(), List.of("os.name=Windows 10"),
                unsupported("windows_10-" + arch, "Windows 10", realArch)},
            {"another OS on an architecture the jar carries", List.of("-Dos.arch=aarch64"), List.of("os.name=Mac OS X"),
                unsupported("mac_os_x-aarch64", "Mac OS X", "aarch64")},
            {"a named library that is not there", List.of("-Dhalcyon.library=" + missingFile), List.of(), null},
        };
        for (Object[] c : cases) {
            String name = (String) c[0];
            @SuppressWarnings("unchecked")
            List<String> options = (List<String>) c[1];
            @SuppressWarnings("unchecked")
            List<String> late = (List<String>) c[2];
            String reason = (String) c[3];
            String loadError = "the native library cannot be loaded: "
                    + (reason != null ? reason : "Can't load library: " + missingFile);
            String loadFailure = "java.io.IOException: " + loadError + " (cause java.lang.UnsatisfiedLinkError)";

            List<String> childArgs = new ArrayList<>(List.of(NoNativeChild.class.getName()));
            childArgs.addAll(late);
            ChildJvm.Result child = java(options, childArgs.toArray(new String[0]));
            assertEquals(0, child.exitCode, name + ": " + child);
            Map<String, String> seen = outcomes(child);
            String context = name + ": " + child;
            assertEquals(reason == null ? "none" : reason, seen.get("reason"), context);
            assertEquals(reason == null ? loadFailure : "[] [] [] []", seen.get("listings"), context);
            assertEquals("server got ping, port got pong", seen.get("socket"), context);
            assertEquals("server got ping, port got pong, server baud 115200, requests [purge 3, break on, break off]",
                    seen.get("rfc2217"), context);
            assertEquals("null", seen.get("library after remote ports"), "remote ports load nothing: " + context);
            for (String local : List.of("local serial", "local serial again", "local parallel")) {
                assertEquals(loadFailure, seen.get(local), local + ", " + context);
            }

            List<String> toolOptions = new ArrayList<>(options);
            late.forEach(property -> toolOptions.add("-D" + property));
            ChildJvm.Result version = java(toolOptions, Halcyon.class.getName(), "--version");
            ChildJvm.Result list = java(toolOptions, Halcyon.class.getName(), "list");
            String jarLine = "halcyon-comm " + HalcyonLibrary.version() + "\n";
            if (reason != null) {
                assertEquals(0, version.exitCode, name + ": " + version);
                assertEquals(jarLine + "native library: " + reason + REMOTE_NOTE + "\n", version.stdout, name);
                assertEquals(0, list.exitCode, name + ": " + list);
                assertEquals("serial ports: none\nparallel ports: none\n", list.stdout, name);
                assertEquals("halcyon: no local ports: " + reason + REMOTE_NOTE + "\n", list.stderr, name);
            } else {
                assertEquals(1, version.exitCode, name + ": " + version);
                assertEquals(jarLine, version.stdout, name);
                assertTrue(version.stderr.startsWith("halcyon: " + loadError), version.toString());
                assertEquals(1, list.exitCode, name + ": " + list);
                assertEquals("", list.stdout, name);
                assertTrue(list.stderr.startsWith("halcyon: " + loadError), list.toString());
            }
        }
    }
}
