// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

/** The native parity switch of a local port (see {@link com.corvid.comm.backend.PortBackend#switchParityAfterDrain}). */
final class ParitySwitch {
    private ParitySwitch() {}

    /**
     * Switches the port's line between mark and space parity ({@code parityLetter} 'M' or 'S')
     * once its queued output has been transmitted, keeping the input.
     *
     * @throws tessera.comm.UnsupportedCommOperationException the line is not at mark or space
     *     parity, or the device kept the other one
     */
    static native void nSetParityAfterDrain(int handle, int parityLetter)
            throws tessera.comm.UnsupportedCommOperationException;
}
