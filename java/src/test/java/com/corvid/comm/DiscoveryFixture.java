// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import static org.junit.jupiter.api.Assertions.assertEquals;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.function.Predicate;
import org.junit.jupiter.api.Assumptions;

/**
 * Builds the fixed device paths of discovery inside the private mount namespace (tmpfs on /dev
 * and /opt): directories, symbolic links, device nodes and the stand-in session library. Never
 * touches anything outside the namespace: every method refuses to run elsewhere.
 */
public final class DiscoveryFixture {
    static final String SESSION_ROOT = "/opt/sess";
    static final String DEVICES = "/dev/fixture";
    static final String MAP_DIR = "/opt/map";
    private static final String[] BUILT = {
        "/dev/term", "/dev/cua", "/dev/bpp0", "/dev/ecpp0", "/dev/printers", DEVICES, SESSION_ROOT, MAP_DIR
    };

    private DiscoveryFixture() {}

    static boolean inPrivateDev() {
        return "1".equals(System.getenv("HALCYON_PRIVATE_DEV"));
    }

    static void requirePrivateDev() {
        Assumptions.assumeTrue(inPrivateDev(), "needs the private /dev and /opt (run through ctest)");
    }

    /** Copies the stand-in session library to its fixed path, once. */
    static void installSessionLibrary() throws IOException {
        requirePrivateDev();
        Path target = Paths.get("/opt/CRVDvx/lib/libvxsession.so");
        if (Files.exists(target)) {
            return; // never rewritten: a process may have it mapped
        }
        Files.createDirectories(target.getParent());
        Path standIn = Paths.get(System.getProperty("halcyon.test.build"), "standin", "libvxsession.so");
        Files.copy(standIn, target, StandardCopyOption.COPY_ATTRIBUTES);
    }

    /** Removes everything the tests build. */
    static void reset() throws IOException {
        requirePrivateDev();
        List<String> command = new ArrayList<>(List.of("rm", "-rf", "--"));
        command.addAll(List.of(BUILT));
        run(command.toArray(new String[0]));
    }

    static void dir(String path) throws IOException {
        Files.createDirectories(Paths.get(path));
    }

    static void file(String path, String content) throws IOException {
        Path p = Paths.get(path);
        Files.createDirectories(p.getParent());
        Files.writeString(p, content, StandardCharsets.UTF_8);
    }

    static void link(String target, String path) throws IOException {
        Path p = Paths.get(path);
        Files.createDirectories(p.getParent());
        Files.createSymbolicLink(p, Paths.get(target));
    }

    /** A character device node; it is never opened. */
    static void charDevice(String path, int major, int minor) throws IOException {
        Files.createDirectories(Paths.get(path).getParent());
        run("mknod", path, "c", Integer.toString(major), Integer.toString(minor));
    }

    /** Runs a shell command: for names Java cannot spell (bytes that are not UTF-8). */
    static void shell(String script) throws IOException {
        run("sh", "-c", script);
    }

    /** Entry names in the order the directory yields them, without "." and "..". */
    static List<String> directoryOrder(String path, Predicate<String> keep) throws IOException {
        List<String> names = new ArrayList<>();
        try (DirectoryStream<Path> stream = Files.newDirectoryStream(Paths.get(path))) {
            for (Path entry : stream) {
                String name = entry.getFileName().toString();
                if (keep.test(name)) {
                    names.add(name);
                }
            }
        }
        return names;
    }

    static List<String> prefixed(String prefix, List<String> names) {
        List<String> out = new ArrayList<>();
        for (String name : names) {
            out.add(prefix + name);
        }
        return out;
    }

    /** Runs a command to its end (in the namespace tests); a status other than 0 fails the test with its output. */
    public static void run(String... command) throws IOException {
        Process process = new ProcessBuilder(command).redirectErrorStream(true).start();
        String output = new String(process.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        try {
            assertEquals(0, process.waitFor(), String.join(" ", command) + ": " + output);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            throw new IOException("interrupted", e);
        }
    }

    /**
     * Runs a {@link DiscoveryChild} scenario in a child JVM with -Xcheck:jni and the given
     * environment: the session library answers from the environment, which a running JVM cannot
     * change.
     */
    static ChildJvm.Result runChild(Map<String, String> env, String... args) throws IOException {
        return ChildJvm.builder().env(env).run(DiscoveryChild.class, args);
    }
}
