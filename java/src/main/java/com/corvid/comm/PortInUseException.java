// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import java.io.IOException;

/** The port is held by another program or another open in this one. */
public class PortInUseException extends IOException {
    private static final long serialVersionUID = 1L;

    /**
     * An exception with its message.
     *
     * @param message what happened; it names the port
     */
    public PortInUseException(String message) {
        super(message);
    }
}
