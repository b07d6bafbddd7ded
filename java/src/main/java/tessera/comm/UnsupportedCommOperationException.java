// SPDX-License-Identifier: Apache-2.0
package tessera.comm;

/** Thrown when a serial line parameter (data bits, stop bits, parity or speed) is not supported. */
public class UnsupportedCommOperationException extends Exception {
    private static final long serialVersionUID = 1L;

    /** An exception without a message. */
    public UnsupportedCommOperationException() {
        super();
    }

    /**
     * An exception with its message.
     *
     * @param message the setting that is not supported, for example "Baud rate not supported"
     */
    public UnsupportedCommOperationException(String message) {
        super(message);
    }
}
