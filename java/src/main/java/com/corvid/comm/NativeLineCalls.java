// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

/** Line calls of a local port beside those of {@link HalcyonSerial}. */
final class NativeLineCalls {
    private NativeLineCalls() {}

    /**
     * Switches the port's line between mark and space parity ({@code parityLetter} 'M' or 'S')
     * once its queued output has been transmitted, keeping the input (see {@link
     * com.corvid.comm.backend.PortBackend#switchParityAfterDrain}).
     *
     * @throws tessera.comm.UnsupportedCommOperationException the line is not at mark or space
     *     parity, or the device kept the other one
     */
    static native void nSetParityAfterDrain(int handle, int parityLetter)
            throws tessera.comm.UnsupportedCommOperationException;

    /**
     * The driver's own counters into {@code out}: breaks, parity errors, framing errors, UART
     * overruns and buffer overruns, as the driver counted them since it set the port up.
     *
     * @throws tessera.comm.UnsupportedCommOperationException the driver keeps none (a pseudo-terminal)
     */
    static native void nDriverCounters(int handle, long[] out) throws tessera.comm.UnsupportedCommOperationException;
}
