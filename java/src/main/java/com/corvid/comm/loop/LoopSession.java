// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.loop;

import com.corvid.comm.SerialPortSettings;
import com.corvid.comm.SerialPortSettings.LineAtOpen;
import com.corvid.comm.UnsupportedPortOperationException;
import com.corvid.comm.backend.PortBackend;
import java.io.IOException;
import java.io.InterruptedIOException;
import java.util.ArrayList;
import java.util.List;

/**
 * A port's open of a loop end: the transport under the port, in Java. Sends go straight into
 * the other end's received bytes, or, on a paced cable, into a transmit queue that the port's
 * receive thread puts on the line one character time after the other. Waits wait on the
 * cable's condition; a parked thread is woken through {@link #notifyOnEvent} and {@link
 * #notifyWhenWritable}.
 */
final class LoopSession implements PortBackend {
    private static final ThreadLocal<Waiter> WAITERS = ThreadLocal.withInitial(Waiter::new);

    /** A thread's wait, for {@link #wake}. */
    private static final class Waiter {
        boolean woken; // guarded by the lock of the cable it waits on
    }

    private final LoopEnd end;
    private final Cable cable;
    // Everything below is guarded by the cable's lock.
    /** The received bytes this port reads: the end's, and after the device's end the ones it kept. */
    private final Inbox inbox;
    boolean closed;
    /** 0 while the device is there; 1 hung up, 2 removed, 3 failed. */
    int ended;
    boolean positions;
    int framingByte = -1;
    long events;
    int breaks;
    int errors;
    private LineAtOpen dtrAtOpen;
    private LineAtOpen rtsAtOpen;
    private final List<long[]> eventSeen = new ArrayList<>();
    private final List<Runnable> eventWakeUps = new ArrayList<>();
    private final List<Runnable> writableWakeUps = new ArrayList<>();

    /** Opens {@code end}, whose lock the caller holds: the open raises DTR and RTS. */
    LoopSession(LoopEnd end) {
        this.end = end;
        this.cable = end.cable;
        this.inbox = end.inbox;
        end.session = this;
        end.xoffReceived = false;
        end.dtr = true;
        end.rts = true;
        end.linesChanged();
    }

    /** Moves the wake-ups that are due into {@code due}. Under the lock. */
    void collectWakeUps(List<Runnable> due) {
        due.addAll(writableWakeUps);
        writableWakeUps.clear();
        for (int i = eventWakeUps.size() - 1; i >= 0; i--) {
            if (closed || ended != 0 || eventSeen.get(i)[0] != events) {
                due.add(eventWakeUps.remove(i));
                eventSeen.remove(i);
            }
        }
    }

    private void ensureOpen() throws IOException {
        if (closed) {
            throw new IOException(end.name + " is closed");
        }
    }

    private void ensureDevice() throws IOException {
        ensureOpen();
        if (ended != 0) {
            throw new IOException(end.name + ": " + (ended == 2 ? "device removed" : ended == 3 ? "device failed"
                    : "device hung up"));
        }
    }

    @Override
    public int runReceiveLoop() throws IOException {
        boolean interrupted = false;
        cable.lock();
        try {
            ensureOpen();
            for (;;) {
                // The loop ends on a close or the device's end only; an interrupt is kept for after.
                interrupted |= Thread.interrupted();
                if (closed) {
                    return 0;
                }
                if (ended != 0) {
                    return -1;
                }
                long now = System.nanoTime();
                if (end.endDueStalls(now)) {
                    cable.changed();
                }
                long next = Math.min(end.nextStallEnd(), end.transmitPaced(now));
                cable.await(next);
            }
        } finally {
            cable.unlock();
            if (interrupted) {
                Thread.currentThread().interrupt();
            }
        }
    }

    @Override
    public long receive(byte[] buffer, int offset, int length, int minimum, int stopByte, int timeoutMillis)
            throws IOException {
        return take(buffer, offset, length, minimum, stopByte, timeoutMillis, null, null);
    }

    @Override
    public long receiveMarked(byte[] buffer, int offset, int length, int minimum, int timeoutMillis, int[] marks,
            long[] counts) throws IOException {
        cable.lock();
        try {
            positions = true;
        } finally {
            cable.unlock();
        }
        counts[0] = 0;
        if (counts.length > 1) {
            counts[1] = 0; // nothing is ever lost for want of room: a sender waits instead
        }
        return take(buffer, offset, Math.min(length, marks.length), minimum, -1, timeoutMillis, marks, counts);
    }

    private long take(byte[] buffer, int offset, int length, int minimum, int stopByte, int timeoutMillis,
            int[] marks, long[] counts) throws IOException {
        long deadline = Cable.deadline(timeoutMillis);
        Waiter waiter = WAITERS.get();
        cable.lock();
        try {
            ensureOpen();
            int taken = 0;
            boolean tookAny = false;
            boolean framed = false;
            for (;;) {
                if (closed) {
                    if (taken > 0) {
                        return PortBackend.result(taken, WOKEN);
                    }
                    throw new IOException(end.name + " is closed");
                }
                if (end.readFailure != null && end.session == this && taken == 0) {
                    IOException failure = end.readFailure;
                    end.readFailure = null;
                    throw failure;
                }
                end.endDueStalls(System.nanoTime());
                while (taken < length && inbox.visible() > 0) {
                    int value = inbox.peek();
                    int mark = inbox.peekMark();
                    inbox.drop();
                    if (marks != null && mark != 0) {
                        marks[(int) counts[0]++] = (taken << 8) | mark;
                    }
                    buffer[offset + taken++] = (byte) value;
                    tookAny = true;
                    framed |= mark == 0 && value == framingByte;
                    if (value == stopByte && mark == 0) {
                        break;
                    }
                }
                if (tookAny) {
                    tookAny = false;
                    cable.changed(); // room for the sender
                }
                if (taken > 0 && stopByte >= 0 && (buffer[offset + taken - 1] & 0xFF) == stopByte) {
                    return PortBackend.result(taken, STOP_BYTE);
                }
                if (inbox.visible() == 0 && ended != 0) {
                    return PortBackend.result(taken, ENDED);
                }
                if (framed) {
                    return PortBackend.result(taken, FRAMED);
                }
                if (taken >= minimum || taken == length) {
                    return PortBackend.result(taken, ENOUGH);
                }
                if (waiter.woken || Thread.currentThread().isInterrupted()) {
                    waiter.woken = false;
                    return PortBackend.result(taken, WOKEN);
                }
                if (timeoutMillis == 0 || !cable.await(Math.min(deadline, end.nextStallEnd()))
                        && System.nanoTime() - deadline >= 0) {
                    return PortBackend.result(taken, TIMED_OUT);
                }
            }
        } finally {
            cable.unlock();
        }
    }

    @Override
    public void setFramingByte(int value) throws IOException {
        cable.locked(() -> {
            ensureOpen();
            framingByte = value;
            return null;
        });
    }

    @Override
    public int available() throws IOException {
        return cable.locked(() -> {
            ensureOpen();
            end.endDueStalls(System.nanoTime());
            return inbox.visible();
        });
    }

    @Override
    public int deviceEnd() {
        cable.lock();
        try {
            return ended;
        } finally {
            cable.unlock();
        }
    }

    @Override
    public void releaseDevice() {
        // The end let go of this port when its device ended; the bytes it kept stay here.
    }

    @Override
    public Object waitToken() {
        Waiter waiter = WAITERS.get();
        cable.lock();
        try {
            waiter.woken = false;
        } finally {
            cable.unlock();
        }
        return waiter;
    }

    @Override
    public void wake(Object token) {
        cable.update(() -> {
            if (token instanceof Waiter) {
                ((Waiter) token).woken = true;
            }
            cable.changed();
        });
    }

    @Override
    public int send(byte[] data, int offset, int length, int timeoutMillis) throws IOException {
        long deadline = Cable.deadline(timeoutMillis);
        Waiter waiter = WAITERS.get();
        cable.lock();
        try {
            ensureDevice();
            int limit = end.shortWrites > 0 ? Math.min(length, end.shortWrites) : length;
            int done = 0;
            for (;;) {
                if (end.writeFailure != null && done == 0) {
                    IOException failure = end.writeFailure;
                    end.writeFailure = null;
                    throw failure;
                }
                long now = System.nanoTime();
                end.endDueStalls(now);
                int moved = cable.paced ? end.queue(data, offset + done, limit - done, now)
                        : end.deliver(data, offset + done, limit - done, now);
                done += moved;
                if (moved > 0) {
                    cable.changed();
                }
                if (done == limit) {
                    return done;
                }
                if (waiter.woken || Thread.currentThread().isInterrupted()) {
                    waiter.woken = false;
                    return done;
                }
                if (timeoutMillis == 0 || !cable.await(Math.min(deadline, end.nextStallEnd()))
                        && System.nanoTime() - deadline >= 0) {
                    return done;
                }
                ensureDevice();
            }
        } finally {
            cable.unlock();
        }
    }

    @Override
    public boolean drain(int timeoutMillis) throws IOException {
        long deadline = Cable.deadline(timeoutMillis);
        Waiter waiter = WAITERS.get();
        cable.lock();
        try {
            for (;;) {
                ensureDevice();
                if (end.transmit.visible() == 0) {
                    return true;
                }
                if (waiter.woken || Thread.currentThread().isInterrupted()) {
                    waiter.woken = false;
                    return false;
                }
                if (timeoutMillis == 0 || !cable.await(deadline) && System.nanoTime() - deadline >= 0) {
                    return false;
                }
            }
        } finally {
            cable.unlock();
        }
    }

    @Override
    public void applySettings(SerialPortSettings settings) throws IOException {
        if (settings.rs485() != null && settings.rs485().enabled()) {
            throw new UnsupportedPortOperationException(end.name + ": RS-485 is not supported by a loop port");
        }
        cable.lock();
        try {
            ensureDevice();
            if (dtrAtOpen == null) {
                dtrAtOpen = settings.dtrAtOpen();
                rtsAtOpen = settings.rtsAtOpen();
                if (dtrAtOpen != LineAtOpen.UNCHANGED) {
                    end.dtr = dtrAtOpen == LineAtOpen.ON;
                }
                if (rtsAtOpen != LineAtOpen.UNCHANGED) {
                    end.rts = rtsAtOpen == LineAtOpen.ON;
                }
                end.linesChanged();
            }
            // Two stop bits are one and a half with five data bits, as a UART's one flag for both.
            SerialPortSettings.StopBits stop = settings.stopBits() == SerialPortSettings.StopBits.ONE
                    ? SerialPortSettings.StopBits.ONE : settings.dataBits() == 5
                    ? SerialPortSettings.StopBits.ONE_POINT_FIVE : SerialPortSettings.StopBits.TWO;
            end.settings = settings.withDtrAtOpen(dtrAtOpen).withRtsAtOpen(rtsAtOpen).withStopBits(stop);
            if (settings.flowControl() != SerialPortSettings.FlowControl.XONXOFF) {
                end.xoffReceived = false;
            }
            cable.changed();
        } finally {
            cable.unlock();
        }
    }

    @Override
    public SerialPortSettings querySettings() throws IOException {
        return cable.locked(() -> {
            ensureDevice();
            return end.settings;
        });
    }

    @Override
    public boolean isPseudoTerminal() {
        return false;
    }

    @Override
    public boolean mayBeRemoved() {
        return false; // an unplugged end says so at once
    }

    @Override
    public void setDTR(boolean on) throws IOException {
        setLine(true, on);
    }

    @Override
    public void setRTS(boolean on) throws IOException {
        setLine(false, on);
    }

    private void setLine(boolean dtr, boolean on) throws IOException {
        cable.locked(() -> {
            ensureDevice();
            if (dtr) {
                end.dtr = on;
            } else {
                end.rts = on;
            }
            end.linesChanged();
            return null;
        });
    }

    @Override
    public int modemStatusFlags() throws IOException {
        return cable.locked(() -> {
            ensureDevice();
            return end.modemStatus();
        });
    }

    @Override
    public int takeBreakCount() throws IOException {
        return cable.locked(() -> {
            ensureOpen();
            int n = breaks;
            breaks = 0;
            return n;
        });
    }

    @Override
    public int takeParityErrorCount() throws IOException {
        return cable.locked(() -> {
            ensureOpen();
            int n = errors;
            errors = 0;
            return n;
        });
    }

    @Override
    public long awaitEvent(long seen, int timeoutMillis) throws IOException {
        long deadline = Cable.deadline(timeoutMillis);
        cable.lock();
        try {
            for (;;) {
                ensureOpen();
                end.endDueStalls(System.nanoTime());
                if (events != seen || ended != 0 || timeoutMillis == 0) {
                    return events;
                }
                if (!cable.await(Math.min(deadline, end.nextStallEnd())) && System.nanoTime() - deadline >= 0) {
                    return events;
                }
                if (Thread.currentThread().isInterrupted()) {
                    return events;
                }
            }
        } finally {
            cable.unlock();
        }
    }

    @Override
    public boolean notifyOnEvent(long seen, Runnable wakeUp) {
        cable.lock();
        try {
            if (closed || ended != 0 || events != seen) {
                cable.runAfterUnlock(wakeUp);
            } else {
                eventSeen.add(new long[] {seen});
                eventWakeUps.add(wakeUp);
            }
            return true;
        } finally {
            cable.unlock();
        }
    }

    @Override
    public boolean notifyWhenWritable(Runnable wakeUp) {
        cable.lock();
        try {
            if (closed || ended != 0 || writable()) {
                cable.runAfterUnlock(wakeUp);
            } else {
                writableWakeUps.add(wakeUp);
            }
            return true;
        } finally {
            cable.unlock();
        }
    }

    /** Whether a send that does not wait would move a byte now. */
    private boolean writable() {
        long now = System.nanoTime();
        return cable.paced ? end.transmit.room() > 0 : end.peer.inbox.room() > 0 && !end.outputHeld(now);
    }

    @Override
    public int modemLinePollMillis() {
        return -1; // every change of the lines is an event
    }

    @Override
    public void close() {
        cable.lock();
        try {
            if (closed) {
                return;
            }
            closed = true;
            events++;
            if (end.session == this) {
                end.session = null;
                end.transmit.clear();
                if (end.settings.dropLinesOnClose()) {
                    end.dtr = false;
                    end.rts = false;
                }
                end.breakOn = false;
                end.linesChanged();
            }
            cable.changed(this);
        } finally {
            cable.unlock();
        }
    }

    @Override
    public void sendBreak(int millis) throws IOException {
        if (millis <= 0) {
            throw new IllegalArgumentException("a break lasts a positive time: " + millis);
        }
        setBreak(true);
        try {
            Thread.sleep(millis);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            throw new InterruptedIOException("break on " + end.name + " interrupted");
        } finally {
            cable.lock();
            try {
                end.breakOn = false;
                cable.changed();
            } finally {
                cable.unlock();
            }
        }
    }

    @Override
    public void setBreak(boolean on) throws IOException {
        cable.lock();
        try {
            ensureDevice();
            if (on && !end.breakOn) {
                // As a UART's driver does, the break follows the output queued before it.
                while (end.transmit.visible() > 0) {
                    cable.await(Long.MAX_VALUE);
                    if (Thread.currentThread().isInterrupted()) {
                        throw new InterruptedIOException("break on " + end.name + " interrupted");
                    }
                    ensureDevice();
                }
                if (end.peer.inbox.room() > 0) {
                    end.peer.arrive(0, MARK_BREAK);
                    end.peer.event();
                }
            }
            end.breakOn = on;
            cable.changed();
        } finally {
            cable.unlock();
        }
    }

    @Override
    public void purge(boolean input, boolean output) throws IOException {
        cable.locked(() -> {
            ensureOpen();
            if (input) {
                inbox.clear();
            }
            if (output) {
                end.transmit.clear();
            }
            cable.changed();
            return null;
        });
    }

    @Override
    public int outputQueueSize() throws IOException {
        return cable.locked(() -> {
            ensureDevice();
            return end.transmit.visible();
        });
    }
}
