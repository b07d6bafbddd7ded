// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import com.corvid.comm.testing.PtyPair;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;

/**
 * Child-JVM entry point for a JVM of another architecture (run under qemu-user): loads the
 * jar's library for this platform, opens a pty through SerialPort with settings applied,
 * exchanges bytes both ways (every byte value, 0xFF included) and closes. Exits 0 and prints
 * "smoke passed" when all of that works; throws otherwise.
 */
public final class EmulatedSmokeChild {
    private EmulatedSmokeChild() {}

    public static void main(String[] args) throws Exception {
        System.out.println("platform " + NativeLibrary.platform());
        byte[] everyValue = new byte[256];
        for (int i = 0; i < everyValue.length; i++) {
            everyValue[i] = (byte) i;
        }
        try (PtyPair pty = PtyPair.open()) {
            try (SerialPort port = SerialPort.open(pty.slavePath(),
                    SerialPortSettings.DEFAULT.withBaudRate(115200))) {
                System.out.println("loaded from " + NativeLibrary.loadedFrom());
                port.getOutputStream().write("ping".getBytes(StandardCharsets.US_ASCII));
                port.getOutputStream().flush();
                byte[] sent = pty.readExactly(4, 20000);
                check(Arrays.equals(sent, "ping".getBytes(StandardCharsets.US_ASCII)), "port to peer");

                pty.write(everyValue);
                port.setReadTimeout(20000);
                byte[] received = new byte[everyValue.length];
                int got = 0;
                while (got < received.length) {
                    int n = port.getInputStream().read(received, got, received.length - got);
                    check(n > 0, "read ended early after " + got + " bytes");
                    got += n;
                }
                check(Arrays.equals(received, everyValue), "peer to port: every byte value intact");
            }
        }
        System.out.println("smoke passed");
    }

    private static void check(boolean condition, String what) {
        if (!condition) {
            throw new AssertionError("failed: " + what);
        }
    }
}
