// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.concurrent.Callable;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import java.util.stream.Collectors;
import java.util.stream.Stream;

/**
 * What the fault sweeps share: a case run under a watchdog (a case that has not ended after a
 * generous bound hangs), the threads and descriptors a case leaves behind, and the table of
 * call sites, failures injected and outcomes that a sweep prints.
 */
final class FaultSweep {
    private FaultSweep() {}

    /** Descriptors open in this process now (the listing's own one included, every time alike). */
    static int openDescriptors() throws IOException {
        try (Stream<Path> fds = Files.list(Path.of("/proc/self/fd"))) {
            return (int) fds.count();
        }
    }

    /** The library's threads alive now (their names start with "halcyon-"). */
    static Set<Thread> libraryThreads() {
        return Thread.getAllStackTraces().keySet().stream()
                .filter(t -> t.isAlive() && t.getName().startsWith("halcyon-"))
                .collect(Collectors.toSet());
    }

    /** The library's threads that were not in {@code before} and are still alive {@code graceMillis} on. */
    static List<String> threadsLeft(Set<Thread> before, long graceMillis) throws InterruptedException {
        long deadline = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(graceMillis);
        List<String> left;
        do {
            left = new ArrayList<>();
            for (Thread t : libraryThreads()) {
                if (!before.contains(t)) {
                    left.add(t.getName());
                }
            }
            if (left.isEmpty()) {
                break;
            }
            Thread.sleep(10);
        } while (System.nanoTime() < deadline);
        return left;
    }

    /** Descriptors above {@code before}, waiting up to {@code graceMillis} for late closes. */
    static int descriptorsLeft(int before, long graceMillis) throws IOException, InterruptedException {
        long deadline = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(graceMillis);
        int extra;
        while ((extra = openDescriptors() - before) > 0 && System.nanoTime() < deadline) {
            Thread.sleep(10);
        }
        return Math.max(extra, 0);
    }

    /** The library's threads and this process's descriptors at one moment, to find what a case left behind. */
    record Snapshot(Set<Thread> threads, int descriptors) {
        static Snapshot now() throws IOException {
            return new Snapshot(libraryThreads(), openDescriptors());
        }

        /** Adds to {@code faults} the threads and descriptors above this snapshot that outlive {@code graceMillis}. */
        void addLeftBehind(List<String> faults, long graceMillis) throws IOException, InterruptedException {
            List<String> left = threadsLeft(threads, graceMillis);
            if (!left.isEmpty()) {
                faults.add("threads left: " + left);
            }
            int extra = descriptorsLeft(descriptors, graceMillis);
            if (extra > 0) {
                faults.add(extra + " descriptors left");
            }
        }
    }

    /** How a watched body ended. */
    record Watched<T>(T value, Throwable failure, String hang) {
        boolean hung() {
            return hang != null;
        }
    }

    /**
     * Runs cases one after another on one thread (a local port's waits take a per-thread token,
     * which lives as long as its thread), and waits at most a bound for each: a case that has
     * not ended by then hangs; it is left to end by itself and the next case gets a new thread.
     */
    static final class Watchdog implements AutoCloseable {
        private final String name;
        private final long limitMillis;
        private ExecutorService worker;
        private Thread thread;

        Watchdog(String name, long limitMillis) {
            this.name = name;
            this.limitMillis = limitMillis;
        }

        /** Runs {@code body}: its value or failure, or where its thread is stuck. */
        <T> Watched<T> run(Callable<T> body) throws InterruptedException {
            if (worker == null) {
                worker = Executors.newSingleThreadExecutor(r -> {
                    thread = new Thread(r, name);
                    thread.setDaemon(true);
                    return thread;
                });
            }
            Future<T> task = worker.submit(body);
            try {
                return new Watched<>(task.get(limitMillis, TimeUnit.MILLISECONDS), null, null);
            } catch (ExecutionException e) {
                return new Watched<>(null, e.getCause(), null);
            } catch (TimeoutException e) {
                StringBuilder where = new StringBuilder();
                StackTraceElement[] stack = thread.getStackTrace();
                for (int i = 0; i < Math.min(stack.length, 8); i++) {
                    where.append(i == 0 ? "" : " < ").append(stack[i].getClassName().replaceAll(".*\\.", ""))
                            .append('.').append(stack[i].getMethodName());
                }
                worker.shutdown();
                worker = null;
                return new Watched<>(null, null, where.toString());
            }
        }

        @Override
        public void close() {
            if (worker != null) {
                worker.shutdown();
            }
        }
    }

    /** A throwable as the table shows it: its class, and whether the sweep injected it. */
    static String label(Throwable t, boolean injected) {
        return t.getClass().getSimpleName() + (injected ? "" : " (" + t.getMessage() + ")");
    }

    /** The table: one row per call site, the failures injected there and the outcomes, each counted. */
    static final class Table {
        private final Map<String, Map<String, Integer>> failures = new LinkedHashMap<>();
        private final Map<String, Map<String, Integer>> outcomes = new LinkedHashMap<>();

        void add(String site, String failure, String outcome) {
            failures.computeIfAbsent(site, s -> new LinkedHashMap<>()).merge(failure, 1, Integer::sum);
            outcomes.computeIfAbsent(site, s -> new LinkedHashMap<>()).merge(outcome, 1, Integer::sum);
        }

        /** A row as one line a child prints and a parent reads back with {@link #addLine}. */
        static String line(String site, String failure, String outcome) {
            return "ROW\t" + site + "\t" + failure + "\t" + outcome;
        }

        /** Adds a line of {@link #line}; false for any other line. */
        boolean addLine(String line) {
            String[] f = line.split("\t", -1);
            if (f.length != 4 || !f[0].equals("ROW")) {
                return false;
            }
            add(f[1], f[2], f[3]);
            return true;
        }

        int cases() {
            return failures.values().stream().flatMap(m -> m.values().stream()).mapToInt(Integer::intValue).sum();
        }

        String render(String title) {
            List<String[]> rows = new ArrayList<>();
            rows.add(new String[] {"call site", "failures injected", "outcome"});
            for (String site : failures.keySet()) {
                rows.add(new String[] {site, counted(failures.get(site)), counted(outcomes.get(site))});
            }
            int[] width = new int[3];
            for (String[] row : rows) {
                for (int i = 0; i < 3; i++) {
                    width[i] = Math.max(width[i], row[i].length());
                }
            }
            StringBuilder out = new StringBuilder(title).append(" (").append(cases()).append(" cases)\n");
            for (int r = 0; r < rows.size(); r++) {
                String[] row = rows.get(r);
                out.append(String.format("| %-" + width[0] + "s | %-" + width[1] + "s | %-" + width[2] + "s |%n",
                        row[0], row[1], row[2]));
                if (r == 0) {
                    out.append("|").append("-".repeat(width[0] + 2)).append("|").append("-".repeat(width[1] + 2))
                            .append("|").append("-".repeat(width[2] + 2)).append("|\n");
                }
            }
            return out.toString();
        }

        private static String counted(Map<String, Integer> counts) {
            return counts.entrySet().stream().map(e -> e.getValue() + "x " + e.getKey())
                    .collect(Collectors.joining("; "));
        }
    }
}
