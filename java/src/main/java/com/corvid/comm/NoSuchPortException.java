// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import java.io.IOException;

/** The named port does not exist. */
public class NoSuchPortException extends IOException {
    private static final long serialVersionUID = 1L;

    /**
     * An exception with its message.
     *
     * @param message what happened; it names the port
     */
    public NoSuchPortException(String message) {
        super(message);
    }
}
