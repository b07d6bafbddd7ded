// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

/** The modem status lines of a serial port at one moment. Immutable, so safe to share between threads. */
public final class ModemStatus {
    private final int flags;

    /**
     * A status from the library's bits.
     *
     * @param flags an OR of the {@link SerialConstants} STATUS_* values
     */
    public ModemStatus(int flags) {
        this.flags = flags;
    }

    /**
     * The lines as bits.
     *
     * @return an OR of the {@link SerialConstants} STATUS_* values of the lines that are on
     */
    public int flags() {
        return flags;
    }

    /**
     * Data Terminal Ready, an output of this port.
     *
     * @return true when the line is on
     */
    public boolean dtr() {
        return (flags & SerialConstants.STATUS_DTR) != 0;
    }

    /**
     * Request To Send, an output of this port.
     *
     * @return true when the line is on
     */
    public boolean rts() {
        return (flags & SerialConstants.STATUS_RTS) != 0;
    }

    /**
     * Clear To Send, from the other end.
     *
     * @return true when the line is on
     */
    public boolean cts() {
        return (flags & SerialConstants.STATUS_CTS) != 0;
    }

    /**
     * Data Set Ready, from the other end.
     *
     * @return true when the line is on
     */
    public boolean dsr() {
        return (flags & SerialConstants.STATUS_DSR) != 0;
    }

    /**
     * Ring Indicator, from the other end.
     *
     * @return true when the line is on
     */
    public boolean ri() {
        return (flags & SerialConstants.STATUS_RI) != 0;
    }

    /**
     * Carrier Detect, from the other end.
     *
     * @return true when the line is on
     */
    public boolean cd() {
        return (flags & SerialConstants.STATUS_CD) != 0;
    }

    /** For example "DTR+ RTS+ CTS- DSR- CD- RI-". */
    @Override
    public String toString() {
        return "DTR" + sign(dtr()) + " RTS" + sign(rts()) + " CTS" + sign(cts()) + " DSR" + sign(dsr())
                + " CD" + sign(cd()) + " RI" + sign(ri());
    }

    private static char sign(boolean on) {
        return on ? '+' : '-';
    }

    @Override
    public boolean equals(Object other) {
        return other instanceof ModemStatus && ((ModemStatus) other).flags == flags;
    }

    @Override
    public int hashCode() {
        return flags;
    }
}
