// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.lang.management.ManagementFactory;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.HashMap;
import java.util.Map;

/**
 * What the library's own threads (named "halcyon-...") cost while nothing happens: their
 * wake-ups (context switches, from /proc/self/task) and the whole process's CPU time.
 */
final class RigThreads {
    /** Wake-ups counted so far per library thread id, and the process's CPU time. */
    private final Map<String, Long> switches;
    private final long cpuNanos;

    private RigThreads(Map<String, Long> switches, long cpuNanos) {
        this.switches = switches;
        this.cpuNanos = cpuNanos;
    }

    static RigThreads sample() throws IOException {
        Map<String, Long> switches = new HashMap<>();
        try (DirectoryStream<Path> tasks = Files.newDirectoryStream(Path.of("/proc/self/task"))) {
            for (Path task : tasks) {
                try {
                    if (!Files.readString(task.resolve("comm")).startsWith("halcyon-")) continue;
                    long count = 0;
                    for (String line : Files.readAllLines(task.resolve("status"))) {
                        if (line.contains("ctxt_switches:")) count += Long.parseLong(line.replaceAll("\\D", ""));
                    }
                    switches.put(task.getFileName().toString(), count);
                } catch (IOException ended) {
                    // the thread ended while being read
                }
            }
        }
        long cpu = ((com.sun.management.OperatingSystemMXBean) ManagementFactory.getOperatingSystemMXBean())
                .getProcessCpuTime();
        return new RigThreads(switches, cpu);
    }

    /** Wake-ups of the library's threads alive at both samples, from this one to the later. */
    long wakeupsUntil(RigThreads later) {
        long total = 0;
        for (Map.Entry<String, Long> e : later.switches.entrySet()) {
            Long before = switches.get(e.getKey());
            if (before != null) total += e.getValue() - before;
        }
        return total;
    }

    long cpuMillisUntil(RigThreads later) {
        return (later.cpuNanos - cpuNanos) / 1_000_000;
    }

    /**
     * Watches the process for two seconds: the library's threads wake at most about once a
     * second and the process is far from spinning. Prints the figures with {@code what}.
     */
    static void assertQuietForTwoSeconds(String what) throws IOException, InterruptedException {
        RigThreads before = sample();
        Thread.sleep(2000);
        RigThreads after = sample();
        long wakeups = before.wakeupsUntil(after);
        long cpu = before.cpuMillisUntil(after);
        System.out.println("rig: " + what + ": over 2 s, " + before.switches.size() + " library threads woke "
                + wakeups + " times, process CPU " + cpu + " ms");
        assertTrue(wakeups <= 4, wakeups + " wake-ups of the library's threads in 2 s");
        assertTrue(cpu < 1000, "process CPU " + cpu + " ms in 2 s");
    }
}
