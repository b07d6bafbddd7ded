// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

/**
 * Native port discovery: adds port names to a list through its addElement method.
 *
 * <p>Internal: the binding the native library is built against; its native methods are
 * package-private. Use {@link PortDiscovery}.
 */
public class HalcyonDriver {
    static {
        NativeLibrary.load();
    }

    /** A binding; the native library was loaded when the class was initialised. */
    public HalcyonDriver() {}

    /**
     * Adds the serial port names to {@code list}, any object with {@code addElement(Object)}. {@code mapFile} is an optional port-map file
     * (may be null). Returns the number of names the walk counted.
     */
    native int readRegistrySerial(Object list, String mapFile);

    /**
     * Describes the serial ports discovery lists, without opening them: {@code
     * PortDescriptor.FIELDS} strings per port, in the order {@link PortDescriptor} reads them.
     */
    native String[] describeSerialPorts(String mapFile);

    /** Adds the parallel port names to {@code list}; returns the number the walk counted. */
    native int readRegistryParallel(Object list);
}
