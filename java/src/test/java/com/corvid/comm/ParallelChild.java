// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import java.io.BufferedReader;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.RandomAccessFile;
import java.nio.channels.FileLock;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.Vector;

/** Scenarios the parallel port tests run in a child JVM; results go to standard output. */
public final class ParallelChild {
    private ParallelChild() {}

    public static void main(String[] args) throws Exception {
        switch (args[0]) {
            case "lock":
                holdLock(args[1]);
                break;
            case "short-write":
                shortWrite(new ParallelFixture.RecordingPort(), args[1]);
                break;
            case "variant":
                variant(args[1], args[2]);
                break;
            case "available":
                available(args[1]);
                break;
            case "failing-poll":
                failingPoll(args[1]);
                break;
            case "mapped":
                mapped(args);
                break;
            default:
                throw new IllegalArgumentException(args[0]);
        }
        System.out.println("done");
    }

    /** Holds an fcntl lock on the file's first byte until a line arrives on standard input. */
    private static void holdLock(String path) throws IOException {
        try (RandomAccessFile file = new RandomAccessFile(path, "rw");
                FileLock lock = file.getChannel().lock(0, 1, false)) {
            System.out.println(lock.isValid() ? "locked" : "not locked");
            awaitLine();
        }
    }

    /**
     * Under a 1024-byte file size limit: a whole write of 964 bytes, then a write of 100 bytes
     * of which only 60 fit.
     */
    private static void shortWrite(ParallelFixture.RecordingPort port, String path) {
        int fd = port.openNativePort(path);
        System.out.println("open " + (fd >= 0 ? "ok" : fd));
        System.out.println("write " + port.write(fd, new byte[964], 0, 964) + " events " + port.events);
        System.out.println("write " + port.write(fd, new byte[100], 0, 100) + " events " + port.events);
        port.closeNativePort(fd);
    }

    /**
     * Every native method on a port object of a variant class (missing a method or the constant),
     * with a short write under a 1024-byte file size limit. Each call prints its result or the
     * exception it threw.
     */
    private static void variant(String device, String fifo) {
        HalcyonParallel port = new HalcyonParallel();
        int fd = port.openNativePort(device);
        System.out.println("open " + (fd >= 0 ? "ok" : fd));
        call("timeout", () -> {
            port.setNativeTimeout(fd, 5);
            return "ok";
        });
        call("write", () -> port.write(fd, new byte[964], 0, 964));
        call("write", () -> port.write(fd, new byte[100], 0, 100));
        call("status", () -> port.getStatusFlags(fd, 4));
        call("available", () -> port.available(fd));
        call("close", () -> {
            port.closeNativePort(fd);
            return "ok";
        });
        int input = port.openNativePort(fifo);
        call("available", () -> port.available(input));
        port.closeNativePort(input);
    }

    /** The input count of a FIFO, empty and with seven bytes waiting. */
    private static void available(String fifo) throws IOException {
        HalcyonParallel port = new HalcyonParallel();
        int fd = port.openNativePort(fifo);
        System.out.println("fd " + fd);
        System.out.println("available " + port.available(fd));
        try (FileOutputStream peer = new FileOutputStream(fifo)) {
            peer.write("7 bytes".getBytes(StandardCharsets.US_ASCII));
        }
        System.out.println("available " + port.available(fd));
        port.closeNativePort(fd);
    }

    /**
     * Opens the FIFO and asks for its input count once; then, after a line on standard input (by
     * when the parent has made poll fail), asks again.
     */
    private static void failingPoll(String fifo) throws IOException {
        HalcyonParallel port = new HalcyonParallel();
        int fd = port.openNativePort(fifo);
        System.out.println("available " + port.available(fd));
        call("warm-up", () -> {
            throw new IOException("loads the classes the failing call needs");
        });
        Call failing = () -> port.available(fd);  // linked now: no class is loaded after the limit
        System.out.println("ready");
        awaitLine();
        call("available", failing);
        port.closeNativePort(fd);
    }

    /**
     * Reads the map file through serial discovery, then opens each logical name and prints the
     * type recorded and the device the descriptor refers to.
     */
    private static void mapped(String[] args) throws IOException {
        int count = new HalcyonDriver().readRegistrySerial(new Vector<Object>(), args[1]);
        System.out.println("discovery " + count);
        for (int i = 2; i < args.length; i++) {
            ParallelFixture.RecordingPort port = new ParallelFixture.RecordingPort();
            int fd = port.openNativePort(args[i]);
            String target = fd >= 0 ? Files.readSymbolicLink(Paths.get("/proc/self/fd/" + fd)).toString() : "-";
            System.out.println("open " + args[i] + " types " + port.recordedTypes + " device " + target
                    + (fd >= 0 ? "" : " result " + fd));
            if (fd >= 0) {
                port.closeNativePort(fd);
            }
        }
    }

    interface Call {
        Object run() throws Exception;
    }

    private static void call(String name, Call call) {
        try {
            System.out.println(name + " " + call.run());
        } catch (Throwable t) {
            System.out.println(name + " threw " + t.getClass().getName() + ": " + t.getMessage());
        }
    }

    private static void awaitLine() throws IOException {
        new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8)).readLine();
    }
}
