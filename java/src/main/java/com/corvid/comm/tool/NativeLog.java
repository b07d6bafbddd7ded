// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.tool;

import java.io.PrintStream;
import java.util.logging.Handler;
import java.util.logging.Level;
import java.util.logging.LogRecord;
import java.util.logging.Logger;

/**
 * Where the tool puts the native library's diagnostic lines: nowhere, or with --verbose their
 * exact text on standard error. The library's lines reach the logger com.corvid.comm.native
 * (of the platform's logging, java.util.logging in the tool's own JVM).
 */
final class NativeLog {
    static final String VERBOSE = "--verbose";
    /** Held, because the logging framework keeps its loggers only weakly. */
    private static final Logger NATIVE = Logger.getLogger("com.corvid.comm.native");
    private static Handler handler; // guarded by NativeLog.class

    private NativeLog() {}

    /** Shows the lines on {@code err} when verbose, else keeps them off the screen. */
    static synchronized void configure(boolean verbose, PrintStream err) {
        if (handler != null) {
            NATIVE.removeHandler(handler);
            handler = null;
        }
        NATIVE.setUseParentHandlers(false);
        if (!verbose) {
            NATIVE.setLevel(Level.OFF);
            return;
        }
        NATIVE.setLevel(Level.ALL);
        handler = new Handler() {
            @Override
            public void publish(LogRecord record) {
                err.println(record.getMessage());
                err.flush();
            }

            @Override
            public void flush() {
                err.flush();
            }

            @Override
            public void close() {}
        };
        handler.setLevel(Level.ALL);
        NATIVE.addHandler(handler);
    }
}
