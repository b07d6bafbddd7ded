// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.spy;

import com.corvid.comm.backend.PortBackend;
import java.util.Optional;

/**
 * The flight recorder's events for every port: opens, closes, settings, reads, writes, errors
 * and the device's end, recorded only while a recording has them enabled (see {@link
 * FlightRecorderBackend}). Where the runtime has no flight recorder module, or this module
 * cannot read it (a module path without {@code --add-modules jdk.jfr}), ports run on their
 * backend alone; this class touches the recorder only in {@link #recorderUp}, which runs only
 * where the recorder is there, so that it loads anywhere. Until the recorder comes up in the JVM
 * no event class is used, since the first use of one sets up the recorder's event machinery
 * (some 250 classes and tens of milliseconds at the first open).
 */
public final class FlightEvents {
    private static final boolean AVAILABLE = available();
    /** Set once the recorder has come up in this JVM (at start, or later by a recording started from outside). */
    private static volatile boolean recorderUp;

    private FlightEvents() {}

    /** The backend as the port uses it: with the events where the recorder is there, else as it is. */
    public static PortBackend wrap(String name, PortBackend backend) {
        if (!AVAILABLE) {
            return backend;
        }
        try {
            return new FlightRecorderBackend(name, backend);
        } catch (LinkageError | SecurityException e) {
            return backend;
        }
    }

    /** Whether the recorder is up; once it is, it stays. Only for a runtime that has the recorder. */
    static boolean recorderUp() {
        if (recorderUp) {
            return true;
        }
        if (jdk.jfr.FlightRecorder.isInitialized()) {
            recorderUp = true;
            return true;
        }
        return false;
    }

    /** Whether the events can be recorded in this runtime. */
    public static boolean available() {
        Module own = FlightEvents.class.getModule();
        try {
            if (own.isNamed()) {
                ModuleLayer layer = own.getLayer() != null ? own.getLayer() : ModuleLayer.boot();
                Optional<Module> recorder = layer.findModule("jdk.jfr");
                if (recorder.isEmpty() || !own.canRead(recorder.get())) {
                    return false;
                }
            }
            Class.forName("jdk.jfr.Event", false, FlightEvents.class.getClassLoader());
            return true;
        } catch (ClassNotFoundException | LinkageError | SecurityException e) {
            return false;
        }
    }
}
