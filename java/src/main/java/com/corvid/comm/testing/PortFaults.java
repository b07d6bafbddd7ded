// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.testing;

import com.corvid.comm.backend.PortBackend;
import com.corvid.comm.loop.LoopEnd;
import java.io.IOException;
import java.io.InterruptedIOException;
import java.time.Duration;
import java.util.Objects;

/**
 * The faults a test injects on one {@link PortEnd}, as the port on that end meets them on a real
 * line. Each call takes effect at once, also while a call of the port waits.
 *
 * <pre>{@code
 * pair.endA().faults().failNextRead(new IOException("EIO"));   // the next read of a() throws it
 * pair.endA().faults().unplug();                               // a() sees its device removed
 * }</pre>
 */
public final class PortFaults {
    private final LoopEnd end;

    PortFaults(LoopEnd end) {
        this.end = end;
    }

    /**
     * Pulls the device out, as a USB adapter is removed: the port's device is removed (reads
     * return the bytes received before, then end of stream; other calls throw; listeners hear
     * the hang-up), and the end's name opens nothing ({@code NoSuchPortException}) until {@link
     * #plugBack}.
     */
    public void unplug() {
        end.unplug();
    }

    /** Puts the device back after {@link #unplug}: a new open of the end's name works again. */
    public void plugBack() {
        end.plugBack();
    }

    /**
     * Hangs the device up, as a modem that loses its carrier or a far end that goes away: reads
     * return every byte received before, then end of stream; writes throw; listeners hear the
     * hang-up. The end stays: a new open of its name works at once.
     */
    public void hangUp() {
        end.hangUp(false);
    }

    /** As {@link #hangUp}, but the device fails instead (the port names it "device failed"). */
    public void failDevice() {
        end.hangUp(true);
    }

    /**
     * The next receive of the port throws {@code failure}, once: the read under way or the next
     * one ends with it, and the port stays open.
     *
     * @param failure what the read throws
     */
    public void failNextRead(IOException failure) {
        end.failNextRead(Objects.requireNonNull(failure, "failure"));
    }

    /**
     * The next send of the port throws {@code failure}, once: the write ends with it and the port
     * stays open.
     *
     * @param failure what the write throws
     */
    public void failNextWrite(IOException failure) {
        end.failNextWrite(Objects.requireNonNull(failure, "failure"));
    }

    /**
     * Stops the end's output and input for {@code time}, or until {@link #release} when null:
     * writes take nothing and wait (their timeouts run as usual), bytes arriving are held and
     * appear, in order, when the stall ends.
     *
     * @param time how long; null for until released
     */
    public void stall(Duration time) {
        end.stall(true, true, nanos(time));
    }

    /**
     * Stops only the output, as {@link #stall} does.
     *
     * @param time how long; null for until released
     */
    public void stallOutput(Duration time) {
        end.stall(true, false, nanos(time));
    }

    /**
     * Stops only the input, as {@link #stall} does.
     *
     * @param time how long; null for until released
     */
    public void stallInput(Duration time) {
        end.stall(false, true, nanos(time));
    }

    private static long nanos(Duration time) {
        return time == null ? -1 : Math.max(0, time.toNanos());
    }

    /** Ends every stall now. */
    public void release() {
        end.release();
    }

    /**
     * Makes the device take at most {@code max} bytes at a time (0: no limit): a write goes out
     * in pieces of that size, each its own arrival at the other end, and a write that may not
     * wait ({@code setWriteTimeout(0)}) reports the first piece as what it sent.
     *
     * @param max the most bytes one send takes
     */
    public void shortWrites(int max) {
        end.shortWrites(max);
    }

    /**
     * Bytes arrive at this end with a parity error, as the marking decoder reports them: counted
     * ({@code takeParityErrorCount}, a {@code PARITY_ERROR} event), dropped from the input, or kept
     * at their place marked as errors once the port reads with marks ({@code readMarked}).
     *
     * @param received the bytes as received
     * @throws InterruptedIOException the wait for room in the input was interrupted
     */
    public void parityError(byte... received) throws InterruptedIOException {
        inject(received, PortBackend.MARK_ERROR);
    }

    /**
     * Bytes arrive at this end with a framing error; the marking decoder tells them from parity
     * errors no more than a UART does: reported as {@link #parityError}.
     *
     * @param received the bytes as received
     * @throws InterruptedIOException the wait for room in the input was interrupted
     */
    public void framingError(byte... received) throws InterruptedIOException {
        inject(received, PortBackend.MARK_ERROR);
    }

    /**
     * A break arrives at this end, as if the other end sent one: counted ({@code
     * takeBreakCount}, a {@code BREAK} event), and a 0x00 marked as a break in marked reads.
     *
     * @throws InterruptedIOException the wait for room in the input was interrupted
     */
    public void breakReceived() throws InterruptedIOException {
        inject(new byte[1], PortBackend.MARK_BREAK);
    }

    /**
     * Bytes arrive at this end as sent, as if the other end wrote them.
     *
     * @param received the bytes
     * @throws InterruptedIOException the wait for room in the input was interrupted
     */
    public void receive(byte... received) throws InterruptedIOException {
        inject(received, 0);
    }

    private void inject(byte[] data, int mark) throws InterruptedIOException {
        try {
            end.inject(data, mark);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            throw new InterruptedIOException(e.getMessage());
        }
    }
}
