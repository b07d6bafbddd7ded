// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import java.io.IOException;

/**
 * Line-parameter scenarios that need a fresh process (the key tables are read once per
 * process): run in a child JVM with -Xcheck:jni, optionally with variant classes first on the
 * class path. Each scenario prints what it saw.
 */
public final class LineChild {
    private LineChild() {}

    static ChildJvm.Result run(String classPathPrefix, String... args) throws IOException {
        return ChildJvm.builder().classPathPrefix(classPathPrefix).run(LineChild.class, args);
    }

    /** A variant of SerialConstants compiled into `dir`, with `lines` as its body; returns the class directory. */
    static String variantConstants(java.nio.file.Path dir, String... lines) throws IOException {
        StringBuilder text = new StringBuilder("package com.corvid.comm;\npublic interface SerialConstants {\n");
        for (String line : lines) {
            text.append("  ").append(line).append('\n');
        }
        text.append("}\n");
        return ChildJvm.compileVariant(dir, "constants", "com.corvid.comm.SerialConstants", text.toString())
                .toString();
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
