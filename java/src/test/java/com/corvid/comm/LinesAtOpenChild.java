// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import com.corvid.comm.SerialPortSettings.LineAtOpen;

/**
 * Opens a port with chosen DTR and RTS at open in a child JVM in which a stand-in plays a device
 * with modem lines, and prints the lines once the port is open: "lines DTR+ RTS-". Arguments:
 * device, DTR choice, RTS choice (on, off, unchanged), and "backend" to open through the backend
 * that makes the choices right after the system's open, or "name" for the open by name, which
 * makes them with the first settings.
 */
public final class LinesAtOpenChild {
    private LinesAtOpenChild() {}

    public static void main(String[] args) throws Exception {
        SerialPortSettings settings = SerialPortSettings.DEFAULT
                .withDtrAtOpen(LineAtOpen.valueOf(args[1].toUpperCase(java.util.Locale.ROOT)))
                .withRtsAtOpen(LineAtOpen.valueOf(args[2].toUpperCase(java.util.Locale.ROOT)));
        try (SerialPort port = args[3].equals("backend")
                ? SerialPort.open(args[0], NativePortBackend.open(args[0], settings), settings)
                : SerialPort.open(args[0], settings)) {
            ModemStatus s = port.getModemStatus();
            System.out.println("lines DTR" + (s.dtr() ? "+" : "-") + " RTS" + (s.rts() ? "+" : "-"));
            System.out.println("settings " + port.getSettings());
        }
    }
}
