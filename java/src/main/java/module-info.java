// SPDX-License-Identifier: Apache-2.0
/**
 * Serial and parallel ports for Java on Linux.
 *
 * <p>{@link com.corvid.comm.SerialPort} opens and uses a serial port, {@link
 * com.corvid.comm.ParallelPort} a parallel printer port, {@link com.corvid.comm.PortDiscovery}
 * lists the ports, and {@link com.corvid.comm.testing.VirtualNullModem} joins two virtual ports
 * for tests without hardware. The jar carries its native library and loads it on first use.
 */
module com.corvid.comm {
    requires java.logging; // the halcyon tool's control of the native library's log lines
    // The flight recorder's port events, where the runtime has the module and reads it; the
    // ports work without it (com.corvid.comm.spy.FlightEvents looks before using it).
    requires static jdk.jfr;
    exports com.corvid.comm;
    exports com.corvid.comm.frame;
    exports com.corvid.comm.testing;
    exports tessera.comm;
}
