// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import java.util.Objects;

/**
 * How a port that follows its device ({@link SerialPort#openFollowing}) behaves while the device
 * is gone. Immutable; start from {@link #DEFAULT} and change what differs:
 *
 * <pre>{@code
 * FollowOptions options = FollowOptions.DEFAULT.withReads(FollowOptions.Gap.FAIL).withOpenWait(5000);
 * }</pre>
 */
public final class FollowOptions {
    /** What a call does while the device is gone. */
    public enum Gap {
        /**
         * Waits for the device to come back, within the call's own time limit (a read's timeout,
         * the write timeout); an interrupt or a close ends the wait as it ends any other.
         */
        WAIT,
        /** Throws {@link DeviceGoneException} at once; nothing is done. */
        FAIL
    }

    /**
     * Reads wait through a gap, writes fail, the port follows the device without a time limit,
     * and the open takes only a device that is there.
     */
    public static final FollowOptions DEFAULT = new FollowOptions(Gap.WAIT, Gap.FAIL, -1, 0);

    private final Gap reads;
    private final Gap writes;
    private final int giveUpMillis;
    private final int openWaitMillis;

    private FollowOptions(Gap reads, Gap writes, int giveUpMillis, int openWaitMillis) {
        this.reads = Objects.requireNonNull(reads, "reads");
        this.writes = Objects.requireNonNull(writes, "writes");
        this.giveUpMillis = giveUpMillis;
        this.openWaitMillis = openWaitMillis;
    }

    /**
     * Reads during a gap: {@link Gap#WAIT} (the default) or {@link Gap#FAIL}. Bytes received
     * before the device went are read first either way.
     *
     * @param gap what a read does
     * @return the options with that change
     */
    public FollowOptions withReads(Gap gap) {
        return new FollowOptions(gap, writes, giveUpMillis, openWaitMillis);
    }

    /**
     * Writes and drains during a gap: {@link Gap#FAIL} (the default) or {@link Gap#WAIT}.
     *
     * @param gap what a write does
     * @return the options with that change
     */
    public FollowOptions withWrites(Gap gap) {
        return new FollowOptions(reads, gap, giveUpMillis, openWaitMillis);
    }

    /**
     * How long a gap may last before the port stops following: it then ends as a port whose
     * device was removed does (reads return what was received, then -1;
     * {@link SerialPortEvent.Type#HANGUP}). Negative (the default): no limit; 0: at once.
     *
     * @param millis the limit in milliseconds
     * @return the options with that change
     */
    public FollowOptions withGiveUpAfter(int millis) {
        return new FollowOptions(reads, writes, millis, openWaitMillis);
    }

    /**
     * How long the open waits for the device to appear when it is not there: 0 (the default)
     * does not wait, negative waits without limit.
     *
     * @param millis the limit in milliseconds
     * @return the options with that change
     */
    public FollowOptions withOpenWait(int millis) {
        return new FollowOptions(reads, writes, giveUpMillis, millis);
    }

    /**
     * What reads do during a gap.
     *
     * @return the choice
     */
    public Gap reads() {
        return reads;
    }

    /**
     * What writes and drains do during a gap.
     *
     * @return the choice
     */
    public Gap writes() {
        return writes;
    }

    /**
     * How long a gap may last; negative for no limit.
     *
     * @return milliseconds
     */
    public int giveUpAfterMillis() {
        return giveUpMillis;
    }

    /**
     * How long the open waits for the device; negative for no limit.
     *
     * @return milliseconds
     */
    public int openWaitMillis() {
        return openWaitMillis;
    }

    @Override
    public String toString() {
        return "FollowOptions[reads " + reads + ", writes " + writes + ", give up after " + giveUpMillis
                + " ms, open wait " + openWaitMillis + " ms]";
    }
}
