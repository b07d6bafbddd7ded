// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import java.io.IOException;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;

/** Devices for the parallel port tests: FIFOs and files stand in for printers. */
final class ParallelFixture {
    private ParallelFixture() {}

    /** A port object that records the device types and events the library gives it. */
    static class RecordingPort extends HalcyonParallel {
        final List<Integer> recordedTypes = new ArrayList<>();
        final List<String> events = new ArrayList<>();

        @Override
        protected void setDeviceType(int type) {
            recordedTypes.add(type);
            super.setDeviceType(type);
        }

        @Override
        protected void raiseEvent(int type, boolean oldValue, boolean newValue) {
            events.add(type + " " + oldValue + " " + newValue);
        }

        int deviceType() {
            return getDeviceType();
        }
    }

    /** Makes a FIFO; the port opens it read-write, so it is its own reader and never blocks. */
    static Path fifo(Path dir, String name) throws IOException {
        Path path = dir.resolve(name);
        run("mkfifo", path.toString());
        return path;
    }

    static Path file(Path dir, String name) throws IOException {
        return Files.createFile(dir.resolve(name));
    }

    /** Descriptors of this process that refer to the path. */
    static int descriptorsOn(Path path) throws IOException {
        int count = 0;
        try (DirectoryStream<Path> fds = Files.newDirectoryStream(Paths.get("/proc/self/fd"))) {
            for (Path fd : fds) {
                try {
                    if (Files.readSymbolicLink(fd).equals(path)) {
                        count++;
                    }
                } catch (IOException gone) {
                    // the descriptor closed while we looked (the directory stream's own one)
                }
            }
        }
        return count;
    }

    static void run(String... command) throws IOException {
        Process process = new ProcessBuilder(command).inheritIO().start();
        try {
            if (!process.waitFor(30, TimeUnit.SECONDS) || process.exitValue() != 0) {
                process.destroyForcibly();
                throw new IOException("failed: " + String.join(" ", command));
            }
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            throw new IOException("interrupted", e);
        }
    }
}
