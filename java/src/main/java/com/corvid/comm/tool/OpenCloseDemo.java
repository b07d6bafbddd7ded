// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.tool;

import com.corvid.comm.NoSuchPortException;
import com.corvid.comm.PortInUseException;
import com.corvid.comm.SerialPort;
import com.corvid.comm.testing.PtyPair;

/**
 * A short walk through a serial port's open and close over a pty pair, needing no hardware:
 * open, a second open refused while the first holds the port, close, open again.
 */
public final class OpenCloseDemo {
    private OpenCloseDemo() {}

    /**
     * Runs the walk and exits with 1 when a step does not behave as described.
     *
     * @param args not used
     * @throws Exception a step failed in a way the walk does not expect
     */
    public static void main(String[] args) throws Exception {
        try (PtyPair pty = PtyPair.open()) {
            String device = pty.slavePath();
            System.out.println("virtual device: " + device);
            boolean ok = true;
            try (SerialPort port = SerialPort.open(device)) {
                System.out.println("open             -> " + port);
                try (SerialPort second = SerialPort.open(device)) {
                    System.out.println("open again       -> " + second + " (should have been refused)");
                    ok = false;
                } catch (PortInUseException e) {
                    System.out.println("open again       -> refused: " + e.getMessage());
                }
            }
            System.out.println("close            -> done");
            try (SerialPort again = SerialPort.open(device)) {
                System.out.println("open after close -> " + again);
            }
            try (SerialPort missing = SerialPort.open("/dev/no-such-port")) {
                System.out.println("open missing     -> " + missing + " (should have failed)");
                ok = false;
            } catch (NoSuchPortException e) {
                System.out.println("open missing     -> " + e.getMessage());
            }
            if (!ok) {
                System.out.println("demo FAILED");
                System.exit(1);
            }
            System.out.println("demo OK");
        }
    }
}
