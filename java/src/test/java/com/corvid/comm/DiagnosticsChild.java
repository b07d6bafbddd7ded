// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import com.corvid.comm.testing.PtyPair;

/**
 * Child-JVM entry point: a port's life through the native class alone (open, receive loop,
 * close), as a program that uses the library without the API does; its lines must be printed.
 */
public final class DiagnosticsChild {
    private DiagnosticsChild() {}

    public static void main(String[] args) throws Exception {
        HalcyonSerial serial = new HalcyonSerial();
        try (PtyPair pty = PtyPair.open()) {
            int handle = serial.openNativePort(pty.slavePath());
            Thread loop = new Thread(() -> serial.nReaderThread(handle));
            loop.start();
            Thread.sleep(100);
            serial.closeNativePort(handle);
            loop.join(5000);
        }
        System.out.println("done");
    }
}
