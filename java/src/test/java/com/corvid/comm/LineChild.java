package com.corvid.comm;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;

/**
 * Line-parameter scenarios that need a fresh process (the key tables are read once per
 * process): run in a child JVM with -Xcheck:jni, optionally with variant classes first on the
 * class path. Each scenario prints what it saw.
 */
public final class LineChild {
    private LineChild() {}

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

    static Result run(String classPathPrefix, String... args) throws IOException, InterruptedException {
        return launch(Map.of(), classPathPrefix, LineChild.class.getName(), args);
    }

    /** Runs `mainClass` in a child JVM with extra environment and class path prefix. */
    static Result launch(Map<String, String> env, String classPathPrefix, String mainClass, String... args)
            throws IOException, InterruptedException {
        // The test launcher loads the test classes itself; name the jar and classes directly.
        String build = System.getProperty("halcyon.test.build");
        String classPath = build + "/java/halcyon-comm.jar:" + build + "/java/test-classes";
        List<String> command = new ArrayList<>();
        command.add(System.getProperty("java.home") + "/bin/java");
        command.add("-Xcheck:jni");
        command.add("-Djava.library.path=" + System.getProperty("java.library.path"));
        command.add("-cp");
        command.add(classPathPrefix == null ? classPath : classPathPrefix + ":" + classPath);
        command.add(mainClass);
        command.addAll(List.of(args));
        ProcessBuilder builder = new ProcessBuilder(command);
        builder.environment().putAll(env);
        Process p = builder.start();
        p.getOutputStream().close();
        // Small outputs: read both streams after the end, with a generous bound.
        if (!p.waitFor(60, TimeUnit.SECONDS)) {
            p.destroyForcibly();
            throw new IOException("child JVM did not finish");
        }
        return new Result(p.exitValue(),
                new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8),
                new String(p.getErrorStream().readAllBytes(), StandardCharsets.UTF_8));
    }

    /** A variant of SerialConstants compiled into `dir`, with `lines` as its body; returns the class directory. */
    static String variantConstants(java.nio.file.Path dir, String... lines) throws IOException {
        java.nio.file.Path src = dir.resolve("src/com/corvid/comm/SerialConstants.java");
        java.nio.file.Files.createDirectories(src.getParent());
        StringBuilder text = new StringBuilder("package com.corvid.comm;\npublic interface SerialConstants {\n");
        for (String line : lines) {
            text.append("  ").append(line).append('\n');
        }
        text.append("}\n");
        java.nio.file.Files.writeString(src, text, StandardCharsets.UTF_8);
        java.nio.file.Path classes = dir.resolve("classes");
        int rc = java.util.spi.ToolProvider.findFirst("javac")
                .orElseThrow(() -> new IOException("no javac in this JDK"))
                .run(System.out, System.err, "-d", classes.toString(), src.toString());
        if (rc != 0) {
            throw new IOException("variant SerialConstants did not compile");
        }
        return classes.toString();
    }

    public static void main(String[] args) throws Exception {
        HalcyonSerial serial = new HalcyonSerial();
        int handle = serial.openNativePort(args[1]);
        if (handle <= 0) {
            System.exit(3);
        }
        switch (args[0]) {
            case "query-first":
                // No set call yet in this process: the key tables are still empty.
                System.out.println("keys " + serial.nativeGetDataBits(handle) + " " + serial.nativeGetStopBits(handle)
                        + " " + serial.nativeGetParity(handle) + " " + serial.nativeGetFlowctrl(handle));
                break;
            case "missing-constant":
                try {
                    serial.setNativeSerialPortParams(handle, 1, 19200, SerialConstants.DATABITS_8,
                            SerialConstants.STOPBITS_2, SerialConstants.PARITY_NONE, 0);
                    System.out.println("no exception");
                } catch (NoSuchFieldError e) {
                    System.out.println("caught NoSuchFieldError: " + e.getMessage());
                }
                System.out.println("after first " + serial.nativeGetBaudRate(handle));
                // The constants that exist were read all the same: the next call works.
                serial.setNativeSerialPortParams(handle, 1, 19200, SerialConstants.DATABITS_8,
                        SerialConstants.STOPBITS_2, SerialConstants.PARITY_NONE, 0);
                System.out.println("after second " + serial.nativeGetBaudRate(handle) + " "
                        + serial.nativeGetStopBits(handle) + " " + serial.nativeGetDataBits(handle));
                break;
            default:
                System.out.println("unknown scenario " + args[0]);
        }
        System.out.flush();
        serial.closeNativePort(handle);
        System.exit(0);
    }
}
