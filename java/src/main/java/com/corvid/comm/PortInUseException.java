// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import java.io.IOException;
import java.util.List;

/**
 * The port is held by another program or another open in this one. Where the library finds
 * them, the message names the holders after "Port in use: NAME": each process's id and command,
 * whether it has the device open or locked, and whether it is a known port-grabber (a modem
 * manager, a braille display driver or a GPS daemon that opens ports by itself).
 */
public class PortInUseException extends IOException {
    private static final long serialVersionUID = 1L;
    /** The holder search made when the open was refused, or null where none was made. */
    private final PortHolders holders;

    /**
     * An exception with its message.
     *
     * @param message what happened; it names the port
     */
    public PortInUseException(String message) {
        super(message);
        holders = null;
    }

    private PortInUseException(String name, PortHolders holders) {
        super("Port in use: " + name + holders.describe());
        this.holders = holders;
    }

    /** The exception for a refused open of {@code name}, with the holders the search finds. */
    static PortInUseException held(String name) {
        return new PortInUseException(name, PortHolders.find(name));
    }

    /**
     * The processes found holding the port when the open was refused.
     *
     * @return the holders, in process id order; empty where none was found or none was looked for
     */
    public List<PortHolders.Holder> holders() {
        return holders == null ? List.of() : holders.holders();
    }
}
