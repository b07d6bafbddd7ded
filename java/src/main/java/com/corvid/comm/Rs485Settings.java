// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import java.util.Objects;

/**
 * RS-485 mode of a serial port's driver: the driver switches the transceiver with RTS around each
 * transmission. Immutable; the {@code with...} methods return changed copies. Applied with
 * {@link SerialPortSettings#withRs485}; drivers without RS-485 support refuse it with
 * {@link tessera.comm.UnsupportedCommOperationException} and nothing is changed.
 */
public final class Rs485Settings {
    /** The longest delay before or after sending, in milliseconds, that the kernel applies. */
    public static final int MAX_DELAY_MILLIS = 100;

    /** RS-485 on, RTS raised while sending and lowered after, no delays, no receive while sending. */
    public static final Rs485Settings ENABLED = new Rs485Settings(true, true, false, false, 0, 0);

    /** RS-485 off. */
    public static final Rs485Settings DISABLED = new Rs485Settings(false, true, false, false, 0, 0);

    private final boolean enabled;
    private final boolean rtsOnSend;
    private final boolean rtsAfterSend;
    private final boolean receiveDuringTransmit;
    private final int delayBeforeSendMillis;
    private final int delayAfterSendMillis;

    /**
     * RS-485 settings as the driver takes them. Delays are checked when applied: each must be 0
     * to {@link #MAX_DELAY_MILLIS}.
     *
     * @param enabled RS-485 mode on
     * @param rtsOnSend RTS level while sending (true: raised)
     * @param rtsAfterSend RTS level after sending (true: raised)
     * @param receiveDuringTransmit keep the receiver on while sending (hears the own echo)
     * @param delayBeforeSendMillis delay from switching RTS to the first bit
     * @param delayAfterSendMillis delay from the last bit to switching RTS back
     */
    public Rs485Settings(boolean enabled, boolean rtsOnSend, boolean rtsAfterSend,
            boolean receiveDuringTransmit, int delayBeforeSendMillis, int delayAfterSendMillis) {
        this.enabled = enabled;
        this.rtsOnSend = rtsOnSend;
        this.rtsAfterSend = rtsAfterSend;
        this.receiveDuringTransmit = receiveDuringTransmit;
        this.delayBeforeSendMillis = delayBeforeSendMillis;
        this.delayAfterSendMillis = delayAfterSendMillis;
    }

    /** @return whether RS-485 mode is on */
    public boolean enabled() {
        return enabled;
    }

    /** @return the RTS level while sending (true: raised) */
    public boolean rtsOnSend() {
        return rtsOnSend;
    }

    /** @return the RTS level after sending (true: raised) */
    public boolean rtsAfterSend() {
        return rtsAfterSend;
    }

    /** @return whether the receiver stays on while sending */
    public boolean receiveDuringTransmit() {
        return receiveDuringTransmit;
    }

    /** @return the delay from switching RTS to the first bit, in milliseconds */
    public int delayBeforeSendMillis() {
        return delayBeforeSendMillis;
    }

    /** @return the delay from the last bit to switching RTS back, in milliseconds */
    public int delayAfterSendMillis() {
        return delayAfterSendMillis;
    }

    /**
     * @param value the RTS level while sending
     * @return a copy with that level
     */
    public Rs485Settings withRtsOnSend(boolean value) {
        return new Rs485Settings(enabled, value, rtsAfterSend, receiveDuringTransmit,
                delayBeforeSendMillis, delayAfterSendMillis);
    }

    /**
     * @param value the RTS level after sending
     * @return a copy with that level
     */
    public Rs485Settings withRtsAfterSend(boolean value) {
        return new Rs485Settings(enabled, rtsOnSend, value, receiveDuringTransmit,
                delayBeforeSendMillis, delayAfterSendMillis);
    }

    /**
     * @param value whether the receiver stays on while sending
     * @return a copy with that choice
     */
    public Rs485Settings withReceiveDuringTransmit(boolean value) {
        return new Rs485Settings(enabled, rtsOnSend, rtsAfterSend, value, delayBeforeSendMillis,
                delayAfterSendMillis);
    }

    /**
     * @param before delay from switching RTS to the first bit, in milliseconds
     * @param after delay from the last bit to switching RTS back, in milliseconds
     * @return a copy with those delays
     */
    public Rs485Settings withDelays(int before, int after) {
        return new Rs485Settings(enabled, rtsOnSend, rtsAfterSend, receiveDuringTransmit, before, after);
    }

    /** For example "rs485 rts-on-send delays 0/2 ms" or "rs485 off". */
    @Override
    public String toString() {
        if (!enabled) {
            return "rs485 off";
        }
        return "rs485" + (rtsOnSend ? " rts-on-send" : "") + (rtsAfterSend ? " rts-after-send" : "")
                + (receiveDuringTransmit ? " rx-during-tx" : "") + " delays " + delayBeforeSendMillis + "/"
                + delayAfterSendMillis + " ms";
    }

    @Override
    public boolean equals(Object other) {
        if (!(other instanceof Rs485Settings)) {
            return false;
        }
        Rs485Settings o = (Rs485Settings) other;
        return enabled == o.enabled && rtsOnSend == o.rtsOnSend && rtsAfterSend == o.rtsAfterSend
                && receiveDuringTransmit == o.receiveDuringTransmit
                && delayBeforeSendMillis == o.delayBeforeSendMillis
                && delayAfterSendMillis == o.delayAfterSendMillis;
    }

    @Override
    public int hashCode() {
        return Objects.hash(enabled, rtsOnSend, rtsAfterSend, receiveDuringTransmit, delayBeforeSendMillis,
                delayAfterSendMillis);
    }
}
