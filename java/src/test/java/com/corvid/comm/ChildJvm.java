// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.InputStreamReader;
import java.io.OutputStream;
import java.io.PrintStream;
import java.io.Reader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import java.util.spi.ToolProvider;

/**
 * The one launcher of child JVMs for tests: a fresh process with -Xcheck:jni (for what a running
 * JVM cannot change: the environment, a resource limit, class variants first on the class path,
 * the library's load-once state). The child's standard output and error are the process's own,
 * so what the native code prints is seen. Child mains are named after their area, ending in
 * {@code Child} ({@link BindingChild}, {@link LineChild}, {@link ParallelChild}, ...).
 */
final class ChildJvm implements AutoCloseable {
    private static final long FINISH_SECONDS = 120;

    /** Exit code and output of a finished child. */
    static final class Result {
        final int exitCode;
        final String stdout;
        final String stderr;

        Result(int exitCode, String stdout, String stderr) {
            this.exitCode = exitCode;
            this.stdout = stdout;
            this.stderr = stderr;
        }

        /** Standard output, then standard error. */
        String output() {
            return stdout + stderr;
        }

        /** True when -Xcheck:jni reported nothing. */
        boolean jniClean() {
            String all = output();
            return !all.contains("WARNING in native method") && !all.contains("FATAL ERROR")
                    && !all.contains("WARNING: JNI local refs");
        }

        @Override
        public String toString() {
            return "exit " + exitCode + "\n--- stdout\n" + stdout + "\n--- stderr\n" + stderr;
        }
    }

    /** How to start a child; every setting is optional. */
    static final class Builder {
        private final List<String> launcher = new ArrayList<>();
        private final List<String> jvmOptions = new ArrayList<>();
        private Map<String, String> env = Map.of();
        private String classPathPrefix;
        private Path directory;

        /** A command the JVM runs under, such as prlimit. */
        Builder launcher(String... command) {
            launcher.addAll(List.of(command));
            return this;
        }

        Builder jvmOption(String option) {
            jvmOptions.add(option);
            return this;
        }

        /** Added to the inherited environment. */
        Builder env(Map<String, String> environment) {
            env = environment;
            return this;
        }

        /** Put before the test class path, to shadow classes with variants; null for none. */
        Builder classPathPrefix(Object dir) {
            classPathPrefix = dir == null ? null : dir.toString();
            return this;
        }

        Builder directory(Path dir) {
            directory = dir;
            return this;
        }

        /** Starts {@code main} on the test class path with the built native library. */
        ChildJvm start(Class<?> main, String... args) throws IOException {
            String classPath = testClassPath();
            List<String> javaArgs = new ArrayList<>();
            javaArgs.add("-Djava.library.path=" + System.getProperty("java.library.path"));
            javaArgs.add("-Dhalcyon.test.build=" + System.getProperty("halcyon.test.build"));
            javaArgs.add("-cp");
            javaArgs.add(classPathPrefix == null ? classPath : classPathPrefix + ":" + classPath);
            javaArgs.add(main.getName());
            javaArgs.addAll(List.of(args));
            return startJava(javaArgs);
        }

        /** Runs {@code main} to its end with nothing on its standard input. */
        Result run(Class<?> main, String... args) throws IOException {
            try (ChildJvm child = start(main, args)) {
                return child.finish();
            }
        }

        /**
         * Runs java with exactly these arguments after -Xcheck:jni (no class path, no library
         * path: for tests of how the jar finds its library).
         */
        Result runJava(String... javaArgs) throws IOException {
            try (ChildJvm child = startJava(List.of(javaArgs))) {
                return child.finish();
            }
        }

        private ChildJvm startJava(List<String> javaArgs) throws IOException {
            List<String> command = new ArrayList<>(launcher);
            command.add(System.getProperty("java.home") + "/bin/java");
            command.add("-Xcheck:jni");
            command.addAll(jvmOptions);
            command.addAll(javaArgs);
            ProcessBuilder builder = new ProcessBuilder(command);
            if (directory != null) {
                builder.directory(directory.toFile());
            }
            builder.environment().putAll(env);
            return new ChildJvm(builder.start());
        }
    }

    private final Process process;
    private final StringBuilder stdout = new StringBuilder(); // guarded by this
    private boolean stdoutEnded; // guarded by this
    private int stdoutConsumed; // guarded by this: end of the lines awaitLine has looked at
    private final ByteArrayOutputStream stderr = new ByteArrayOutputStream();
    private final Thread stdoutPump;
    private final Thread stderrPump;

    private ChildJvm(Process process) {
        this.process = process;
        this.stdoutPump = daemon(this::pumpStdout);
        this.stderrPump = daemon(() -> copy(process.getErrorStream(), stderr));
    }

    static Builder builder() {
        return new Builder();
    }

    /** The class path of the tests, which the launcher of the tests sets as a property. */
    static String testClassPath() {
        return System.getProperty("halcyon.test.classpath", System.getProperty("java.class.path"));
    }

    long pid() {
        return process.pid();
    }

    /** Waits for the child to print a line equal to {@code line}; lines before it are passed over. */
    void awaitLine(String line) throws IOException {
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(FINISH_SECONDS);
        synchronized (this) {
            for (;;) {
                int end;
                while ((end = stdout.indexOf("\n", stdoutConsumed)) >= 0) {
                    String seen = stdout.substring(stdoutConsumed, end);
                    stdoutConsumed = end + 1;
                    if (seen.equals(line)) {
                        return;
                    }
                }
                long left = TimeUnit.NANOSECONDS.toMillis(deadline - System.nanoTime());
                if (stdoutEnded || left <= 0) {
                    break;
                }
                try {
                    wait(left);
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                    throw new IOException("interrupted", e);
                }
            }
        }
        throw new IOException("child did not print \"" + line + "\":\n" + finish());
    }

    void sendLine(String line) throws IOException {
        OutputStream in = process.getOutputStream();
        in.write((line + "\n").getBytes(StandardCharsets.UTF_8));
        in.flush();
    }

    /** Closes the child's standard input, waits for its end (two minutes at most), returns all it printed. */
    Result finish() throws IOException {
        try {
            process.getOutputStream().close();
            if (!process.waitFor(FINISH_SECONDS, TimeUnit.SECONDS)) {
                process.destroyForcibly();
                throw new IOException("child JVM did not finish");
            }
            stdoutPump.join();
            stderrPump.join();
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            throw new IOException("interrupted", e);
        }
        synchronized (this) {
            return new Result(process.exitValue(), stdout.toString(), stderr.toString(StandardCharsets.UTF_8));
        }
    }

    @Override
    public void close() {
        process.destroyForcibly();
    }

    /**
     * Compiles one class variant, {@code source} being the text of {@code className} (a name
     * such as "com.corvid.comm.HalcyonParallel"), into {@code classes}, against the jar. Put the
     * directory before the jar on a child's class path to shadow the real class.
     */
    static Path compileVariant(Path workDir, String name, String className, String source) throws IOException {
        Path file = workDir.resolve(name + "-src/" + className.replace('.', '/') + ".java");
        Files.createDirectories(file.getParent());
        Files.writeString(file, source, StandardCharsets.UTF_8);
        Path classes = Files.createDirectories(workDir.resolve(name + "-classes"));
        ToolProvider javac = ToolProvider.findFirst("javac").orElseThrow(() -> new IOException("no javac in this JDK"));
        ByteArrayOutputStream errors = new ByteArrayOutputStream();
        PrintStream errorStream = new PrintStream(errors, true, StandardCharsets.UTF_8);
        String jar = System.getProperty("halcyon.test.build") + "/java/halcyon-comm.jar";
        int rc = javac.run(errorStream, errorStream, "--release", "17", "-cp", jar, "-d", classes.toString(),
                file.toString());
        if (rc != 0) {
            throw new IOException("variant " + name + " does not compile:\n" + errors.toString(StandardCharsets.UTF_8));
        }
        return classes;
    }

    private void pumpStdout() {
        char[] buffer = new char[8192];
        try (Reader in = new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8)) {
            int n;
            while ((n = in.read(buffer)) > 0) {
                synchronized (this) {
                    stdout.append(buffer, 0, n);
                    notifyAll();
                }
            }
        } catch (IOException e) {
            // the process ended
        } finally {
            synchronized (this) {
                stdoutEnded = true;
                notifyAll();
            }
        }
    }

    private static void copy(InputStream in, ByteArrayOutputStream sink) {
        try {
            in.transferTo(sink);
        } catch (IOException e) {
            // the child is gone; what was read is kept
        }
    }

    private static Thread daemon(Runnable body) {
        Thread t = new Thread(body, "child-jvm-pump");
        t.setDaemon(true);
        t.start();
        return t;
    }
}
