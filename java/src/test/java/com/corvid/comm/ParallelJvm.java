// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import java.io.BufferedReader;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.InputStreamReader;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;

/**
 * A child JVM running {@link ParallelChild} with -Xcheck:jni, optionally under a launcher command
 * (such as prlimit), with extra environment and a class-path prefix for variant classes. Its
 * standard output and error are the process's own, so what the native code prints is seen.
 */
final class ParallelJvm implements AutoCloseable {
    private final Process process;
    private final BufferedReader stdout;
    private final StringBuilder stdoutSeen = new StringBuilder();
    private final ByteArrayOutputStream stderr = new ByteArrayOutputStream();
    private final Thread stderrPump;

    private ParallelJvm(Process process) {
        this.process = process;
        this.stdout = new BufferedReader(new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8));
        this.stderrPump = pump(process.getErrorStream(), stderr);
    }

    static final class Builder {
        private final List<String> launcher = new ArrayList<>();
        private final List<String> jvmOptions = new ArrayList<>();
        private Map<String, String> env = Map.of();
        private Path classPathPrefix;

        Builder launcher(String... command) {
            launcher.addAll(List.of(command));
            return this;
        }

        Builder jvmOption(String option) {
            jvmOptions.add(option);
            return this;
        }

        Builder env(Map<String, String> environment) {
            env = environment;
            return this;
        }

        Builder classPathPrefix(Path dir) {
            classPathPrefix = dir;
            return this;
        }

        ParallelJvm start(String... args) throws IOException {
            List<String> command = new ArrayList<>(launcher);
            command.add(System.getProperty("java.home") + "/bin/java");
            command.add("-Xcheck:jni");
            command.addAll(jvmOptions);
            command.add("-Djava.library.path=" + System.getProperty("java.library.path"));
            command.add("-cp");
            String classPath = testClassPath();
            command.add(classPathPrefix == null ? classPath : classPathPrefix + ":" + classPath);
            command.add(ParallelChild.class.getName());
            command.addAll(List.of(args));
            ProcessBuilder builder = new ProcessBuilder(command);
            builder.environment().putAll(env);
            return new ParallelJvm(builder.start());
        }

        /** Runs the child to its end with nothing on its standard input. */
        ChildJvm.Result run(String... args) throws IOException {
            try (ParallelJvm jvm = start(args)) {
                jvm.process.getOutputStream().close();
                return jvm.finish();
            }
        }
    }

    static Builder builder() {
        return new Builder();
    }

    long pid() {
        return process.pid();
    }

    /** Reads the child's output up to and including the line that equals `line`. */
    void awaitLine(String line) throws IOException {
        String read;
        while ((read = stdout.readLine()) != null) {
            stdoutSeen.append(read).append('\n');
            if (read.equals(line)) {
                return;
            }
        }
        throw new IOException("child ended before printing \"" + line + "\":\n" + finish());
    }

    void sendLine(String line) throws IOException {
        OutputStream in = process.getOutputStream();
        in.write((line + "\n").getBytes(StandardCharsets.UTF_8));
        in.flush();
    }

    /** Waits for the child's end (60 s at most) and returns all it printed. */
    ChildJvm.Result finish() throws IOException {
        try {
            process.getOutputStream().close();
            String rest;
            while ((rest = stdout.readLine()) != null) {
                stdoutSeen.append(rest).append('\n');
            }
            if (!process.waitFor(60, TimeUnit.SECONDS)) {
                throw new IOException("child JVM did not finish");
            }
            stderrPump.join();
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            throw new IOException("interrupted", e);
        }
        return new ChildJvm.Result(process.exitValue(), stdoutSeen.toString(), stderr.toString(StandardCharsets.UTF_8));
    }

    @Override
    public void close() {
        process.destroyForcibly();
    }

    static String testClassPath() {
        return System.getProperty("halcyon.test.classpath", System.getProperty("java.class.path"));
    }

    /** Compiles `source`, the text of com.corvid.comm.HalcyonParallel, into a new class directory. */
    static Path compileVariant(Path workDir, String name, String source) throws IOException {
        return ChildJvm.compileVariant(workDir, name, "com.corvid.comm.HalcyonParallel", source);
    }

    private static Thread pump(InputStream in, ByteArrayOutputStream sink) {
        Thread t = new Thread(() -> {
            try {
                in.transferTo(sink);
            } catch (IOException ignored) {
                // the process ended
            }
        });
        t.setDaemon(true);
        t.start();
        return t;
    }
}
