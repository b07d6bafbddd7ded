// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;

/**
 * Runs {@link ChildMain} scenarios in a child JVM with -Xcheck:jni, capturing what the native
 * code prints on the process's own standard output and error.
 */
final class ChildJvm {
    static final class Result {
        final int exitCode;
        final String stdout;
        final String stderr;

        Result(int exitCode, String stdout, String stderr) {
            this.exitCode = exitCode;
            this.stdout = stdout;
            this.stderr = stderr;
        }

        /** True when -Xcheck:jni reported nothing. */
        boolean jniClean() {
            String all = stdout + stderr;
            return !all.contains("WARNING in native method") && !all.contains("FATAL ERROR")
                    && !all.contains("WARNING: JNI local refs");
        }

        @Override
        public String toString() {
            return "exit " + exitCode + "\n--- stdout\n" + stdout + "\n--- stderr\n" + stderr;
        }
    }

    private ChildJvm() {}

    static Result run(String... args) throws IOException {
        return run(Map.of(), null, args);
    }

    /** Runs ChildMain with extra environment and an optional class path prefix (variants). */
    static Result run(Map<String, String> env, String classPathPrefix, String... args) throws IOException {
        return launch(env, classPathPrefix, ChildMain.class.getName(), args);
    }

    /** Runs {@code mainClass} with extra environment and an optional class path prefix. */
    static Result launch(Map<String, String> env, String classPathPrefix, String mainClass, String... args)
            throws IOException {
        String javaHome = System.getProperty("java.home");
        // The test launcher loads test classes itself; the child needs them on its class path.
        String classPath = System.getProperty("halcyon.test.classpath", System.getProperty("java.class.path"));
        List<String> command = new ArrayList<>();
        command.add(javaHome + "/bin/java");
        command.add("-Xcheck:jni");
        command.add("-Djava.library.path=" + System.getProperty("java.library.path"));
        command.add("-Dhalcyon.test.build=" + System.getProperty("halcyon.test.build"));
        command.add("-cp");
        command.add(classPathPrefix == null ? classPath : classPathPrefix + ":" + classPath);
        command.add(mainClass);
        for (String a : args) {
            command.add(a);
        }
        ProcessBuilder builder = new ProcessBuilder(command);
        builder.environment().putAll(env);
        Process process = builder.start();
        process.getOutputStream().close();
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        ByteArrayOutputStream err = new ByteArrayOutputStream();
        Thread outPump = pump(process.getInputStream(), out);
        Thread errPump = pump(process.getErrorStream(), err);
        try {
            if (!process.waitFor(60, TimeUnit.SECONDS)) {
                process.destroyForcibly();
                throw new IOException("child JVM did not finish");
            }
            outPump.join();
            errPump.join();
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            throw new IOException("interrupted", e);
        }
        return new Result(process.exitValue(), out.toString(StandardCharsets.UTF_8),
                err.toString(StandardCharsets.UTF_8));
    }

    /**
     * Compiles one class variant, {@code source} being the text of {@code className} (a name
     * such as "com.corvid.comm.HalcyonParallel"), into {@code classes}, against the jar. Put the
     * directory before the jar on a child's class path to shadow the real class.
     */
    static java.nio.file.Path compileVariant(java.nio.file.Path workDir, String name, String className, String source)
            throws IOException {
        java.nio.file.Path file = workDir.resolve(name + "-src/" + className.replace('.', '/') + ".java");
        java.nio.file.Files.createDirectories(file.getParent());
        java.nio.file.Files.writeString(file, source, StandardCharsets.UTF_8);
        java.nio.file.Path classes = java.nio.file.Files.createDirectories(workDir.resolve(name + "-classes"));
        java.util.spi.ToolProvider javac = java.util.spi.ToolProvider.findFirst("javac")
                .orElseThrow(() -> new IOException("no javac in this JDK"));
        ByteArrayOutputStream errors = new ByteArrayOutputStream();
        java.io.PrintStream errorStream = new java.io.PrintStream(errors, true, StandardCharsets.UTF_8);
        String jar = System.getProperty("halcyon.test.build") + "/java/halcyon-comm.jar";
        int rc = javac.run(errorStream, errorStream, "--release", "17", "-cp", jar, "-d", classes.toString(),
                file.toString());
        if (rc != 0) {
            throw new IOException("variant " + name + " does not compile:\n" + errors.toString(StandardCharsets.UTF_8));
        }
        return classes;
    }

    private static Thread pump(InputStream in, ByteArrayOutputStream sink) {
        Thread t = new Thread(() -> {
            try {
                in.transferTo(sink);
            } catch (IOException ignored) {
                // the process ended
            }
        });
        t.start();
        return t;
    }
}
