// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.loop;

import com.corvid.comm.SerialConstants;
import com.corvid.comm.SerialPortSettings;
import com.corvid.comm.SerialPortSettings.FlowControl;
import com.corvid.comm.backend.PortBackend;
import java.io.IOException;
import java.util.Objects;

/**
 * One end of a loop cable: the device a port opened on it reaches. It keeps what the device
 * keeps across opens (its received bytes, its line settings, DTR and RTS as the last close left
 * them) and the faults a test set on it. The other end receives what this end sends; a
 * loopback end is its own other end. DTR shows at the other end as DSR and CD, RTS as CTS, a
 * break as a break; a test may force any input line of an end.
 *
 * <p>The package's methods run under the cable's lock; the public ones, the test kit's handles
 * on the end, take it.
 */
public final class LoopEnd {
    /** Received bytes an end holds before the sender has to wait, as a driver's buffer does. */
    static final int RECEIVE_CAPACITY = 64 * 1024;
    /** Bytes a paced sender queues before it has to wait, as a UART driver's transmit buffer. */
    static final int TRANSMIT_CAPACITY = 4096;
    static final int XON = 0x11;
    static final int XOFF = 0x13;
    private static final int INPUTS = SerialConstants.STATUS_CTS | SerialConstants.STATUS_DSR
            | SerialConstants.STATUS_CD | SerialConstants.STATUS_RI;

    final String name;
    final Cable cable;
    LoopEnd peer;
    // Everything below is guarded by the cable's lock.
    Inbox inbox = new Inbox(RECEIVE_CAPACITY);
    /** Paced output not yet on the line. */
    final Inbox transmit = new Inbox(TRANSMIT_CAPACITY);
    /** When the line is free for the next character of paced output (System.nanoTime). */
    long lineFreeAt;
    boolean dtr;
    boolean rts;
    boolean breakOn;
    /** The other end sent XOFF while this end's flow control is XON/XOFF. */
    boolean xoffReceived;
    /** Input lines a test forced, and their forced values ({@code STATUS_*} bits). */
    int forcedMask;
    int forcedValue;
    LoopSession session;
    boolean plugged = true;
    SerialPortSettings settings = SerialPortSettings.DEFAULT;
    IOException readFailure;
    IOException writeFailure;
    /** Until when this end's output or input stands still: 0 not, Long.MAX_VALUE until released. */
    long outputStallUntil;
    long inputStallUntil;
    /** The most bytes one send takes, 0 for no limit. */
    int shortWrites;

    LoopEnd(String name, Cable cable) {
        this.name = name;
        this.cable = cable;
        cable.add(this);
    }

    /** A fresh loopback end, its own other end. */
    static LoopEnd loopback(String name) {
        LoopEnd end = new LoopEnd(name, new Cable());
        end.peer = end;
        return end;
    }

    /** Two ends joined as by a null-modem cable. */
    static LoopEnd[] pair(String nameA, String nameB) {
        Cable cable = new Cable();
        LoopEnd a = new LoopEnd(nameA, cable);
        LoopEnd b = new LoopEnd(nameB, cable);
        a.peer = b;
        b.peer = a;
        return new LoopEnd[] {a, b};
    }

    /**
     * The name a port opens this end by.
     *
     * @return a {@code loop://} name
     */
    public String name() {
        return name;
    }

    /**
     * The other end of the cable (this end for a loopback).
     *
     * @return the end
     */
    public LoopEnd peer() {
        return peer;
    }

    // ---- state under the lock ----

    /** The modem lines as this end's port sees them. */
    int modemStatus() {
        int wired = (peer.dtr ? SerialConstants.STATUS_DSR | SerialConstants.STATUS_CD : 0)
                | (peer.rts ? SerialConstants.STATUS_CTS : 0);
        int inputs = (wired & ~forcedMask) | (forcedValue & forcedMask);
        return (inputs & INPUTS) | (dtr ? SerialConstants.STATUS_DTR : 0) | (rts ? SerialConstants.STATUS_RTS : 0);
    }

    /** Whether this end's output may not move now: a stall, a held break, flow control. */
    boolean outputHeld(long now) {
        if (outputStallUntil != 0 && now < outputStallUntil) {
            return true;
        }
        FlowControl flow = settings.flowControl();
        return breakOn || (flow == FlowControl.XONXOFF && xoffReceived)
                || (flow == FlowControl.RTSCTS && (modemStatus() & SerialConstants.STATUS_CTS) == 0);
    }

    /** Whether bytes arriving now stay hidden until the input stall ends. */
    private boolean inputStalled(long now) {
        return inputStallUntil != 0 && now < inputStallUntil;
    }

    /** The earliest stall end to wake for (Long.MAX_VALUE for none). */
    long nextStallEnd() {
        long next = Long.MAX_VALUE;
        if (outputStallUntil != 0 && outputStallUntil != Long.MAX_VALUE) {
            next = outputStallUntil;
        }
        if (inputStallUntil != 0 && inputStallUntil != Long.MAX_VALUE) {
            next = Math.min(next, inputStallUntil);
        }
        return next;
    }

    /** Ends the stalls whose time has come; true when one ended. */
    boolean endDueStalls(long now) {
        boolean ended = false;
        if (outputStallUntil != 0 && now >= outputStallUntil) {
            outputStallUntil = 0;
            ended = true;
        }
        if (inputStallUntil != 0 && now >= inputStallUntil) {
            inputStallUntil = 0;
            revealInput();
            ended = true;
        }
        return ended;
    }

    private void revealInput() {
        inbox.reveal();
        event();
    }

    /**
     * One character arrives at this end from the line, as the marking decoder takes it: XON and
     * XOFF work the flow control when it is on; a break and an erroneous byte are counted, and
     * kept in the input at their place (a break as 0x00) once the port keeps error positions,
     * else dropped (an erroneous byte is kept unmarked in fast receive). The caller made sure of
     * room for one byte, and tells the cable of the change ({@link Cable#changed}) after it.
     */
    void arrive(int value, int mark) {
        if (mark == 0 && settings.flowControl() == FlowControl.XONXOFF && (value == XON || value == XOFF)) {
            xoffReceived = value == XOFF;
            return;
        }
        LoopSession s = session;
        boolean positions = s != null && s.positions;
        if (mark == PortBackend.MARK_BREAK) {
            if (s != null) {
                s.breaks++;
            }
            if (!positions) {
                counted(s);
                return;
            }
            value = 0;
        } else if (mark == PortBackend.MARK_ERROR) {
            if (s != null) {
                s.errors++;
            }
            if (!settings.errorMarks()) {
                mark = 0;
            } else if (!positions) {
                counted(s);
                return;
            }
        }
        inbox.put((byte) value, mark, inputStalled(System.nanoTime()));
        counted(s);
    }

    private static void counted(LoopSession s) {
        if (s != null) {
            s.events++;
        }
    }

    /**
     * Puts the paced output whose character time is over on the line; returns when to look
     * again (Long.MAX_VALUE: on the next change).
     */
    long transmitPaced(long now) {
        Inbox out = transmit;
        boolean moved = false;
        long next = Long.MAX_VALUE;
        while (out.visible() > 0 && !outputHeld(now)) {
            long due = lineFreeAt;
            if (due > now) {
                next = due;
                break;
            }
            if (peer.inbox.room() == 0) {
                break;
            }
            peer.arrive(out.peek(), out.peekMark());
            out.drop();
            moved = true;
            lineFreeAt = Math.max(due, now - characterNanos(settings)) + characterNanos(settings);
        }
        if (moved) {
            cable.changed();
        }
        return next;
    }

    /** Straight into the other end, as much as it has room for and the output may move. */
    int deliver(byte[] data, int offset, int length, long now) {
        int n = 0;
        LoopEnd to = peer;
        while (n < length && to.inbox.room() > 0 && !outputHeld(now)) {
            to.arrive(data[offset + n++] & 0xFF, 0);
        }
        return n;
    }

    /** Into the transmit queue, which the receive thread puts on the line at its rate. */
    int queue(byte[] data, int offset, int length, long now) {
        Inbox out = transmit;
        if (out.visible() == 0) {
            lineFreeAt = Math.max(lineFreeAt, now) + characterNanos(settings);
        }
        int n = 0;
        while (n < length && out.room() > 0) {
            out.put(data[offset + n++], 0, false);
        }
        return n;
    }

    /** A change this end's port should hear of. */
    void event() {
        if (session != null) {
            session.events++;
        }
        cable.changed();
    }

    /** The lines of this end changed: both ends' ports hear of it. */
    void linesChanged() {
        event();
        if (peer != this) {
            peer.event();
        }
    }

    /**
     * The open port's device ends ({@code why}: 1 hung up, 2 removed, 3 failed): the port keeps
     * its unread bytes, the end starts empty, and the end's lines drop as a released device's do.
     */
    void endSession(int why) {
        LoopSession s = session;
        if (s == null) {
            return;
        }
        s.ended = why;
        session = null;
        inbox = new Inbox(RECEIVE_CAPACITY);
        transmit.clear();
        dtr = false;
        rts = false;
        breakOn = false;
        s.events++;
        linesChanged();
        cable.changed(s);
    }

    // ---- the test kit's handles ----

    /**
     * Pulls the end out, as a USB adapter is removed: its port's device is removed (the bytes
     * it received stay readable, then end of stream), and its name opens nothing until {@link
     * #plugBack}.
     */
    public void unplug() {
        cable.update(() -> {
            plugged = false;
            endSession(2);
            inbox.clear();
        });
    }

    /** Puts the end back after {@link #unplug}: its name opens a port again. */
    public void plugBack() {
        cable.update(() -> plugged = true);
    }

    /**
     * Hangs the device of the end's port up ({@code failed}: it fails instead), keeping the bytes
     * received for its reads, then end of stream; a new open of the end works at once.
     */
    public void hangUp(boolean failed) {
        cable.update(() -> endSession(failed ? 3 : 1));
    }

    /** The next receive (read) of the end's port throws {@code failure}, once; null: none. */
    public void failNextRead(IOException failure) {
        cable.update(() -> {
            readFailure = failure;
            event(); // a parked reader looks again
        });
    }

    /** The next send (write) of the end's port throws {@code failure}, once; null: none. */
    public void failNextWrite(IOException failure) {
        cable.update(() -> {
            writeFailure = failure;
            cable.changed();
        });
    }

    /**
     * Stops the end's output, its input, or both, for {@code nanos} (negative: until {@link
     * #release}): sends take nothing and wait; bytes that arrive are kept but not readable.
     */
    public void stall(boolean output, boolean input, long nanos) {
        cable.lock();
        try {
            long until = nanos < 0 ? Long.MAX_VALUE : Math.max(1, System.nanoTime() + nanos);
            if (output) {
                outputStallUntil = until;
            }
            if (input) {
                inputStallUntil = until;
            }
            cable.changed();
        } finally {
            cable.unlock();
        }
    }

    /** Ends every stall at once; the bytes held appear, in order. */
    public void release() {
        cable.lock();
        try {
            outputStallUntil = 0;
            if (inputStallUntil != 0) {
                inputStallUntil = 0;
                revealInput();
            }
            cable.changed();
        } finally {
            cable.unlock();
        }
    }

    /** Each send of the end's port takes at most {@code max} bytes (0: no limit). */
    public void shortWrites(int max) {
        if (max < 0) {
            throw new IllegalArgumentException("a short write's size must be 0 or more: " + max);
        }
        cable.update(() -> shortWrites = max);
    }

    /**
     * Bytes arrive at this end as the line delivers them: {@code mark} 0 as sent, {@link
     * PortBackend#MARK_ERROR} with a parity or framing error, {@link PortBackend#MARK_BREAK} a
     * break (the value is ignored). Waits for room as a sender does.
     *
     * @throws InterruptedException the wait for room was interrupted
     */
    public void inject(byte[] data, int mark) throws InterruptedException {
        Objects.requireNonNull(data, "data");
        cable.lock();
        try {
            int done = 0;
            while (done < data.length) {
                if (inbox.room() > 0) {
                    arrive(data[done++] & 0xFF, mark);
                } else {
                    cable.changed();
                    cable.await(Long.MAX_VALUE);
                    if (Thread.interrupted()) {
                        throw new InterruptedException("injecting into " + name);
                    }
                }
            }
            cable.changed();
        } finally {
            cable.unlock();
        }
    }

    /**
     * Takes bytes from this end's input as its port would, waiting up to {@code timeoutMillis}
     * for the first: the far side of a loopback, which has no other end to read from.
     *
     * @return the count, 0 when none came in time
     * @throws InterruptedException the wait was interrupted
     */
    public int takeReceived(byte[] buffer, int offset, int length, int timeoutMillis) throws InterruptedException {
        long deadline = Cable.deadline(timeoutMillis);
        cable.lock();
        try {
            for (;;) {
                endDueStalls(System.nanoTime());
                int n = 0;
                while (n < length && inbox.visible() > 0) {
                    buffer[offset + n++] = (byte) inbox.peek();
                    inbox.drop();
                }
                if (n > 0) {
                    cable.changed();
                    return n;
                }
                if (!cable.await(deadline)) {
                    return 0;
                }
                if (Thread.interrupted()) {
                    throw new InterruptedException("taking from " + name);
                }
            }
        } finally {
            cable.unlock();
        }
    }

    /**
     * Forces an input line of this end ({@code SerialConstants.STATUS_CTS}, {@code _DSR},
     * {@code _CD} or {@code _RI}) on or off, or (null) lets it follow the wiring again.
     */
    public void forceLine(int line, Boolean on) {
        if (Integer.bitCount(line) != 1 || (line & INPUTS) == 0) {
            throw new IllegalArgumentException("not an input line: " + line);
        }
        cable.lock();
        try {
            if (on == null) {
                forcedMask &= ~line;
            } else {
                forcedMask |= line;
                forcedValue = on ? forcedValue | line : forcedValue & ~line;
            }
            linesChanged();
        } finally {
            cable.unlock();
        }
    }

    /**
     * The modem lines of this end as its port sees them.
     *
     * @return {@code SerialConstants.STATUS_*} bits
     */
    public int lines() {
        cable.lock();
        try {
            return modemStatus();
        } finally {
            cable.unlock();
        }
    }

    /** Paces the bytes of the whole cable at each sender's line rate (true) or lets them go at once. */
    public void setPaced(boolean on) {
        cable.update(() -> {
            cable.paced = on;
            cable.changed();
        });
    }

    /**
     * Whether the cable paces its bytes.
     *
     * @return true when paced
     */
    public boolean paced() {
        cable.lock();
        try {
            return cable.paced;
        } finally {
            cable.unlock();
        }
    }

    /**
     * The line time of one character at {@code settings}: a start bit, the data bits, the
     * parity bit if any and the stop bits, at the speed.
     *
     * @param settings the sender's settings
     * @return nanoseconds
     */
    public static long characterNanos(SerialPortSettings settings) {
        double bits = 1 + settings.dataBits() + (settings.parity() == SerialPortSettings.Parity.NONE ? 0 : 1);
        switch (settings.stopBits()) {
            case ONE:
                bits += 1;
                break;
            case ONE_POINT_FIVE:
                bits += 1.5;
                break;
            default:
                bits += 2;
                break;
        }
        return Math.round(bits * 1e9 / settings.baudRate());
    }

    @Override
    public String toString() {
        return "LoopEnd[" + name + "]";
    }
}
