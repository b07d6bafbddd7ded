// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

/**
 * A short walk through a serial port's open and close over a pty pair, needing no hardware:
 * open, a second open refused while the first holds the port, close, open again.
 */
public final class OpenCloseDemo {
    private OpenCloseDemo() {}

    public static void main(String[] args) throws Exception {
        HalcyonSerial serial = new HalcyonSerial();
        try (PtyPair pty = PtyPair.open()) {
            String device = pty.slavePath();
            System.out.println("virtual device: " + device);
            int handle = serial.openNativePort(device);
            System.out.println("open             -> handle " + handle);
            int second = serial.openNativePort(device);
            System.out.println("open again       -> " + second + (second == -1 ? " (refused: port in use)" : ""));
            serial.closeNativePort(handle);
            System.out.println("close            -> done");
            int again = serial.openNativePort(device);
            System.out.println("open after close -> handle " + again);
            serial.closeNativePort(again);
            int missing = serial.openNativePort("/dev/no-such-port");
            System.out.println("open missing     -> " + missing + " (minus errno)");
            if (handle <= 0 || second != -1 || again <= 0 || missing != -2) {
                System.out.println("demo FAILED");
                System.exit(1);
            }
            System.out.println("demo OK");
        }
    }
}
