// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import java.io.IOException;
import java.lang.System.Logger.Level;

/**
 * The native library's diagnostic lines, routed to the {@link System.Logger} named
 * {@value #LOGGER_NAME} once the API is used: lines about a port's life (such as the receive
 * loop's exit) at {@link Level#DEBUG}, errors at {@link Level#WARNING}. Until then, and in a JVM
 * that uses only the native classes, the library prints them on standard output and standard
 * error. The routing is process-wide and stays once made.
 */
final class NativeDiagnostics {
    static final String LOGGER_NAME = "com.corvid.comm.native";
    private static final System.Logger LOGGER = System.getLogger(LOGGER_NAME);
    /** The kinds the library passes, as in its diagnostics header. */
    private static final int LIFECYCLE = 0;

    private static boolean routed;

    private NativeDiagnostics() {}

    /**
     * Loads the library if no class has yet and sends its lines to the logger from now on.
     *
     * @throws IOException the library cannot be loaded (the {@link UnsatisfiedLinkError} is the cause)
     */
    static synchronized void routeToLogger() throws IOException {
        if (routed) {
            return;
        }
        NativeLibrary.loadForPorts();
        routeToJava();
        routed = true;
    }

    private static native void routeToJava();

    /** Called by the library for each line, with its text as the library would print it. */
    private static void log(int kind, String text) {
        Level level = kind == LIFECYCLE ? Level.DEBUG : Level.WARNING;
        if (LOGGER.isLoggable(level)) {
            LOGGER.log(level, text.endsWith("\n") ? text.substring(0, text.length() - 1) : text);
        }
    }
}
