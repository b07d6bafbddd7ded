// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import java.io.IOException;

/**
 * The port cannot do what was asked: the device does not hold a setting (the message names what
 * it kept), or the port has no such feature (breaks or modem lines on a pseudo-terminal, RS-485
 * or a drain with a limit over a network connection). Nothing was changed. Where the native
 * library or a remote server refused, its own exception is the cause.
 */
public class UnsupportedPortOperationException extends IOException {
    private static final long serialVersionUID = 1L;

    /**
     * An exception with its message.
     *
     * @param message what is not supported; it names what the device kept, where it kept something
     */
    public UnsupportedPortOperationException(String message) {
        super(message);
    }

    /**
     * An exception with its message and the refusal it reports.
     *
     * @param message what is not supported
     * @param cause the refusal of the native library or the server
     */
    public UnsupportedPortOperationException(String message, Throwable cause) {
        super(message, cause);
    }
}
