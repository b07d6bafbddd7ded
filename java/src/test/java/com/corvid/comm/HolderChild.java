// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import java.io.IOException;

/**
 * Child JVM of the holder tests. "hold DEVICE": opens the device as a port (descriptor and
 * locks), prints "held" and keeps it until standard input ends. "search DEVICE": prints the
 * holder search's description of the device and its holders, one a line.
 */
public final class HolderChild {
    private HolderChild() {}

    public static void main(String[] args) throws IOException {
        if (args[0].equals("hold")) {
            try (SerialPort port = SerialPort.open(args[1])) {
                System.out.println(port.isOpen() ? "held" : "not open");
                System.out.flush();
                while (System.in.read() >= 0) {
                    // wait for the parent to close standard input
                }
            }
            return;
        }
        PortHolders found = PortHolders.find(args[1]);
        System.out.println(found.describe());
        for (PortHolders.Holder h : found.holders()) {
            System.out.println(h.pid() + " " + h.command() + " open=" + h.open() + " locked=" + h.locked());
        }
    }
}
