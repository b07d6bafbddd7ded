// SPDX-License-Identifier: Apache-2.0
package tessera.comm;

/** Thrown when a serial line parameter (data bits, stop bits, parity or speed) is not supported. */
public class UnsupportedCommOperationException extends Exception {
    private static final long serialVersionUID = 1L;

    public UnsupportedCommOperationException() {
        super();
    }

    public UnsupportedCommOperationException(String message) {
        super(message);
    }
}
