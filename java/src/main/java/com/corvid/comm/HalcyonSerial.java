// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

/**
 * Native entry points of one serial port. The handle returned by {@link #openNativePort} is passed
 * to every other method. The receive loop {@link #nReaderThread} must run on a thread of its own
 * for as long as the port is open; see {@link SerialPort} for an API that does this for you.
 */
public class HalcyonSerial implements SerialConstants {
    static {
        NativeLibrary.load();
    }

    /** A binding; the native library was loaded when the class was initialised. */
    public HalcyonSerial() {}

    /**
     * Loads the native library if no class has yet. The bindings in this package load it
     * themselves; this is for the library's bindings in other packages (the pty helpers).
     */
    public static void loadLibrary() {
        NativeLibrary.load();
    }

    native int openNativePort(String name);

    native void closeNativePort(int handle);

    native int nReaderThread(int handle);

    native int nCheckBreak(int handle);

    native int nCheckParityErrors(int handle);

    native void nSetFramingByte(int handle, int value);

    native int read(int handle, byte[] buffer, int offset, int length, int timeoutMillis, int threshold);

    native int available(int handle);

    native void nWaitForEvent(int handle);

    native void setNativeSerialPortParams(
            int handle, int raw, int baud, int dataBits, int stopBits, int parity, int flowControl)
            throws tessera.comm.UnsupportedCommOperationException;

    native int nativeGetBaudRate(int handle);

    native int nativeGetDataBits(int handle);

    native int nativeGetStopBits(int handle);

    native int nativeGetParity(int handle);

    native int nativeGetFlowctrl(int handle);

    native void nativeSendBreak(int handle);

    native void nativeSetDTR(int handle, boolean on);

    native void nativeSetRTS(int handle, boolean on);

    native int getStatusFlags(int handle);

    native int write(int handle, byte[] buffer, int offset, int length);

    native int flush(int handle);
}
