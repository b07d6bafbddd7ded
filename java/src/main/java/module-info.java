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
    exports com.corvid.comm;
    exports com.corvid.comm.frame;
    exports com.corvid.comm.testing;
    exports tessera.comm;
}
