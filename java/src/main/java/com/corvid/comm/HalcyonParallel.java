// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

/**
 * Internal: the binding the native library is built against, for one parallel port; its native methods
 * are package-private. Use the API ({@link SerialPort}, {@link ParallelPort}, {@link PortDiscovery}).
 *
 * Native entry points of one parallel port. The handle is the device's descriptor. The library
 * records the port's device type through {@link #setDeviceType} and reads it back through
 * {@link #getDeviceType}; a short write is reported through {@link #raiseEvent}.
 */
public class HalcyonParallel {
    static {
        NativeLibrary.load();
    }

    /** A binding; the native library was loaded when the class was initialised. */
    public HalcyonParallel() {}

    /** Event type passed to {@link #raiseEvent} when a write transferred fewer bytes than asked. */
    public static final int NOTIFY_ERR = 1;

    /** The device type before the library has told it (no port opened yet). */
    public static final int DEVICE_TYPE_UNKNOWN = 0;

    private volatile int deviceType = DEVICE_TYPE_UNKNOWN;

    native int openNativePort(String name);

    native void closeNativePort(int handle);

    native int write(int handle, byte[] buffer, int offset, int length);

    native void setNativeTimeout(int handle, int timeout);

    native int getStatusFlags(int handle, int selector);

    native int available(int handle);

    /**
     * Called by the library when a port is opened.
     *
     * @param type the driver kind that serves the port
     */
    protected void setDeviceType(int type) {
        deviceType = type;
    }

    /**
     * Called by the library to learn which driver serves the open port.
     *
     * @return the type set by {@link #setDeviceType}
     */
    protected int getDeviceType() {
        return deviceType;
    }

    /**
     * Called by the library when a write transferred fewer bytes than asked. Subclasses turn it
     * into listener calls; the default does nothing.
     *
     * @param type the event, {@link #NOTIFY_ERR}
     * @param oldValue unused by the library (false)
     * @param newValue unused by the library (true)
     */
    protected void raiseEvent(int type, boolean oldValue, boolean newValue) {}
}
