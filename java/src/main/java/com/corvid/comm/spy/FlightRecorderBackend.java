// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.spy;

import com.corvid.comm.SerialPortSettings;
import com.corvid.comm.backend.PortBackend;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.util.concurrent.atomic.AtomicBoolean;
import jdk.jfr.Category;
import jdk.jfr.DataAmount;
import jdk.jfr.Description;
import jdk.jfr.Event;
import jdk.jfr.Label;
import jdk.jfr.Name;
import jdk.jfr.StackTrace;
import jdk.jfr.Threshold;
import jdk.jfr.Timespan;

/**
 * A backend that records flight recorder events for the calls through it. Until the recorder
 * has come up in this JVM a call costs one look at a flag and touches no event class; then each
 * call first asks its event whether it is enabled, so that without a recording of these events
 * it allocates nothing: the event object does not leave the call and the compiler removes it.
 *
 * <p>Every event is on in a recording unless its settings turn it off; reads and writes, which
 * come often, only from 20 ms on unless the settings lower the threshold (as the runtime's own
 * socket events do). Events: {@code com.corvid.comm.Open} (from the device opened to the port
 * receiving: applying the open settings), {@code Close}, {@code Settings} (applied, with the
 * time it took), {@code Read} (each take of received bytes, or each that waited), {@code Write}
 * (each send), {@code Error} (a failed call, with its message) and {@code HangUp} (the device's
 * end, once).
 */
final class FlightRecorderBackend extends ForwardingBackend {
    private static final String[] ENDS = {"enough", "stop byte", "timed out", "woken", "ended", "framing byte"};

    @Category({"Halcyon", "Serial Port"})
    @StackTrace(false)
    abstract static class PortEvent extends Event {
        @Label("Port")
        @Description("The name the port was opened with")
        String port;
    }

    @Name("com.corvid.comm.Open")
    @Label("Port Open")
    @Description("A port opened: the open settings applied and receiving started")
    static final class Open extends PortEvent {}

    @Name("com.corvid.comm.Close")
    @Label("Port Close")
    static final class Close extends PortEvent {}

    @Name("com.corvid.comm.Settings")
    @Label("Port Settings")
    @Description("Line settings applied")
    static final class Settings extends PortEvent {
        @Label("Settings")
        String settings;
    }

    @Name("com.corvid.comm.Read")
    @Label("Port Read")
    @Threshold("20 ms")
    @Description("Received bytes taken from the port, or a wait for them")
    static final class Read extends PortEvent {
        @Label("Bytes")
        @DataAmount
        int bytes;

        @Label("Asked For")
        @DataAmount
        int asked;

        @Label("Timeout")
        @Timespan(Timespan.MILLISECONDS)
        long timeout;

        @Label("End")
        @Description("Why the read ended: enough, stop byte, timed out, woken, ended or framing byte")
        String end;
    }

    @Name("com.corvid.comm.Write")
    @Label("Port Write")
    @Threshold("20 ms")
    @Description("Bytes handed to the device")
    static final class Write extends PortEvent {
        @Label("Bytes")
        @DataAmount
        int bytes;

        @Label("Asked For")
        @DataAmount
        int asked;
    }

    @Name("com.corvid.comm.Error")
    @Label("Port Error")
    @Description("A call on the port's device that failed")
    static final class Failure extends PortEvent {
        @Label("Operation")
        String operation;

        @Label("Message")
        String message;
    }

    @Name("com.corvid.comm.HangUp")
    @Label("Port Hang-Up")
    @Description("The device ended: hung up, removed or failed")
    static final class HangUp extends PortEvent {
        @Label("How")
        String how;
    }

    private final String name;
    private final AtomicBoolean ended = new AtomicBoolean();
    private final AtomicBoolean opened = new AtomicBoolean();
    /** The open's event, begun here where the recorder is up, committed as the port starts receiving. */
    private final Open open;
    /** Set as the close begins: the calls it ends then fail by design, which is recorded as no error. */
    private volatile boolean closing;

    FlightRecorderBackend(String name, PortBackend target) {
        super(target);
        this.name = name;
        Open event = null;
        if (FlightEvents.recorderUp()) {
            event = new Open();
            if (event.isEnabled()) {
                event.begin();
            }
        }
        this.open = event;
    }

    // Each call looks first whether the recorder has come up in this JVM: until then no event
    // class is touched, since the first use of one sets up the recorder's event machinery.

    private IOException failed(String operation, IOException e) {
        if (FlightEvents.recorderUp() && !closing) {
            Failure event = new Failure();
            if (event.shouldCommit()) {
                event.port = name;
                event.operation = operation;
                event.message = e.getMessage();
                event.commit();
            }
        }
        return e;
    }

    private void ended(int how) {
        if (how != 0 && ended.compareAndSet(false, true) && FlightEvents.recorderUp()) {
            HangUp event = new HangUp();
            if (event.shouldCommit()) {
                event.port = name;
                event.how = how == 1 ? "hung up" : how == 2 ? "removed" : "failed";
                event.commit();
            }
        }
    }

    @Override
    public int runReceiveLoop() throws IOException {
        if (open != null && opened.compareAndSet(false, true) && open.shouldCommit()) {
            open.end();
            open.port = name;
            open.commit();
        }
        int result;
        try {
            result = super.runReceiveLoop();
        } catch (IOException e) {
            throw failed("receive loop", e);
        }
        if (result < 0) {
            ended(endKind());
        }
        return result;
    }

    /** A loop in turns: its first turn is the open's end, and a turn that ends on the device's end is the hang-up. */
    @Override
    public int runReceiveLoopUntilIdle() throws IOException {
        if (open != null && opened.compareAndSet(false, true) && open.shouldCommit()) {
            open.end();
            open.port = name;
            open.commit();
        }
        int result;
        try {
            result = super.runReceiveLoopUntilIdle();
        } catch (IOException e) {
            throw failed("receive loop", e);
        }
        int end = endAfterTurn(result);
        if (end > 0) {
            ended(end);
        }
        return result;
    }

    @Override
    public long receive(byte[] buffer, int offset, int length, int minimum, int stopByte, int timeoutMillis)
            throws IOException {
        Read event = reading();
        long result;
        try {
            result = super.receive(buffer, offset, length, minimum, stopByte, timeoutMillis);
        } catch (IOException e) {
            throw failed("receive", e);
        }
        return read(event, result, length, timeoutMillis);
    }

    @Override
    public long receive(ByteBuffer buffer, int minimum, int stopByte, int timeoutMillis) throws IOException {
        Read event = reading();
        int asked = buffer.remaining();
        long result;
        try {
            result = super.receive(buffer, minimum, stopByte, timeoutMillis);
        } catch (IOException e) {
            throw failed("receive", e);
        }
        return read(event, result, asked, timeoutMillis);
    }

    @Override
    public long receiveMarked(byte[] buffer, int offset, int length, int minimum, int timeoutMillis, int[] marks,
            long[] counts) throws IOException {
        Read event = reading();
        long result;
        try {
            result = super.receiveMarked(buffer, offset, length, minimum, timeoutMillis, marks, counts);
        } catch (IOException e) {
            throw failed("receive", e);
        }
        return read(event, result, length, timeoutMillis);
    }

    /** A read's event, begun; null while the recorder is not up or does not record reads. */
    private static Read reading() {
        if (!FlightEvents.recorderUp()) {
            return null;
        }
        Read event = new Read();
        if (!event.isEnabled()) {
            return null;
        }
        event.begin();
        return event;
    }

    /** Commits a read that took bytes or waited (a look without a wait that found none is no read). */
    private long read(Read event, long result, int asked, int timeoutMillis) {
        int count = PortBackend.count(result);
        int why = PortBackend.why(result);
        if (event != null && (count > 0 || timeoutMillis != 0)) {
            event.end();
            if (event.shouldCommit()) {
                event.port = name;
                event.bytes = count;
                event.asked = asked;
                event.timeout = timeoutMillis;
                event.end = why >= 0 && why < ENDS.length ? ENDS[why] : String.valueOf(why);
                event.commit();
            }
        }
        if (why == ENDED) {
            ended(endKind());
        }
        return result;
    }

    @Override
    public int send(byte[] data, int offset, int length, int timeoutMillis) throws IOException {
        Write event = writing();
        int n;
        try {
            n = super.send(data, offset, length, timeoutMillis);
        } catch (IOException e) {
            throw failed("send", e);
        }
        return written(event, n, length);
    }

    @Override
    public int send(ByteBuffer data, int timeoutMillis) throws IOException {
        Write event = writing();
        int asked = data.remaining();
        int n;
        try {
            n = super.send(data, timeoutMillis);
        } catch (IOException e) {
            throw failed("send", e);
        }
        return written(event, n, asked);
    }

    /** A write's event, begun; null while the recorder is not up or does not record writes. */
    private static Write writing() {
        if (!FlightEvents.recorderUp()) {
            return null;
        }
        Write event = new Write();
        if (!event.isEnabled()) {
            return null;
        }
        event.begin();
        return event;
    }

    private int written(Write event, int n, int asked) {
        if (event != null && asked > 0) {
            event.end();
            if (event.shouldCommit()) {
                event.port = name;
                event.bytes = n;
                event.asked = asked;
                event.commit();
            }
        }
        return n;
    }

    @Override
    public void applySettings(SerialPortSettings settings) throws IOException {
        Settings event = FlightEvents.recorderUp() ? new Settings() : null;
        if (event != null) {
            event.begin();
        }
        try {
            super.applySettings(settings);
        } catch (IOException e) {
            throw failed("settings " + settings, e);
        }
        if (event != null) {
            event.end();
            if (event.shouldCommit()) {
                event.port = name;
                event.settings = settings.toString();
                event.commit();
            }
        }
    }

    // The line calls below record only their failures. They are written out rather than passed
    // as lambdas, which would cost a port's first open the setting up of each lambda's class.

    @Override
    public void setDTR(boolean on) throws IOException {
        try {
            super.setDTR(on);
        } catch (IOException e) {
            throw failed("DTR", e);
        }
    }

    @Override
    public void setRTS(boolean on) throws IOException {
        try {
            super.setRTS(on);
        } catch (IOException e) {
            throw failed("RTS", e);
        }
    }

    @Override
    public void sendBreak(int millis) throws IOException {
        try {
            super.sendBreak(millis);
        } catch (IOException e) {
            throw failed("break", e);
        }
    }

    @Override
    public void setBreak(boolean on) throws IOException {
        try {
            super.setBreak(on);
        } catch (IOException e) {
            throw failed("break", e);
        }
    }

    @Override
    public void purge(boolean input, boolean output) throws IOException {
        try {
            super.purge(input, output);
        } catch (IOException e) {
            throw failed("purge", e);
        }
    }

    @Override
    public boolean drain(int timeoutMillis) throws IOException {
        try {
            return super.drain(timeoutMillis);
        } catch (IOException e) {
            throw failed("drain", e);
        }
    }

    @Override
    public int deviceEnd() {
        int how = super.deviceEnd();
        if (how != 0) {
            ended(how);
        }
        return how;
    }

    @Override
    public void close() {
        closing = true;
        if (!FlightEvents.recorderUp()) {
            super.close();
            return;
        }
        Close event = new Close();
        event.begin();
        super.close();
        event.end();
        if (event.shouldCommit()) {
            event.port = name;
            event.commit();
        }
    }
}
