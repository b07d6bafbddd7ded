// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.spy;

import com.corvid.comm.ModemStatus;
import com.corvid.comm.SerialPortSettings;
import com.corvid.comm.backend.PortBackend;
import java.io.IOException;
import java.net.URLDecoder;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.concurrent.atomic.AtomicBoolean;

/**
 * The traffic spy: a backend around the port's real one that logs, with a timestamp each, the
 * bytes both ways (hex and text), the line events (modem lines, breaks and errors received,
 * breaks sent, purges, the device's end), settings changes and failed calls. Everything else
 * passes through unchanged, so the port behaves as it would without the spy.
 *
 * <p>A port name {@code spy:TARGET} spies on {@code TARGET} (a device path or a port URL) and
 * logs to the {@link System.Logger} {@value #LOGGER}. Options go in brackets right after the
 * prefix, {@code spy:[file=/tmp/port.log]/dev/ttyS0}, separated by commas; no device path or
 * URL starts with a bracket. In a value, {@code %} escapes as in a URL ({@code %2C} for a
 * comma, {@code %5D} for a closing bracket, {@code %25} for a percent sign):
 * <ul>
 * <li>{@code file=PATH} appends the log to PATH instead, which is created readable by its owner only
 * <li>{@code logger=NAME} logs to the System.Logger NAME
 * <li>{@code queue=N} keeps up to N entries waiting for a slow log (default 4096); beyond that
 *     entries are dropped and the log says how many
 * </ul>
 *
 * <p>Received bytes are logged when the program takes them from the port.
 */
public final class SpyBackend extends ForwardingBackend {
    /** What a spied port's name starts with. */
    public static final String PREFIX = "spy:";
    /** The logger the spy logs to unless told otherwise. */
    public static final String LOGGER = "com.corvid.comm.spy";

    /** Opens the backend of a port name; for the target of a spy. */
    public interface Opener {
        PortBackend open(String name) throws IOException;
    }

    private final SpyLog log;
    private final AtomicBoolean ended = new AtomicBoolean();
    /** Set as the close begins: the calls it ends then fail by design, which is no news for the log. */
    private volatile boolean closing;
    private volatile int lines = -1;

    private SpyBackend(PortBackend target, SpyLog log) {
        super(target);
        this.log = log;
    }

    /** Whether {@code name} names a spied port. */
    public static boolean isSpy(String name) {
        return name.startsWith(PREFIX);
    }

    /** The port a spied name spies on: the name without the prefix and options. */
    public static String target(String name) throws IOException {
        return new Spec(name).target;
    }

    /**
     * Opens the log the name asks for, then the target through {@code opener}, and returns the
     * spy around it; a target that cannot be opened is logged, and the log closed.
     */
    public static PortBackend open(String name, Opener opener) throws IOException {
        Spec spec = new Spec(name);
        SpyLog log = new SpyLog(spec.target, spec.file != null ? SpyLog.file(spec.file) : SpyLog.logger(spec.logger),
                spec.queue);
        PortBackend target;
        try {
            target = opener.open(spec.target);
        } catch (IOException | RuntimeException e) {
            log.close(SpyLog.ERROR, "open: " + SpyLog.escape(String.valueOf(e.getMessage()), true));
            throw e;
        }
        log.add(SpyLog.EVENT, "open");
        return new SpyBackend(target, log);
    }

    /** The parts of a spied name. */
    private static final class Spec {
        String target;
        Path file;
        String logger = LOGGER;
        int queue = SpyLog.DEFAULT_QUEUE;

        Spec(String name) throws IOException {
            String rest = name.substring(PREFIX.length());
            if (rest.startsWith("[")) {
                int close = rest.indexOf(']');
                if (close < 0) {
                    throw new IOException("spy: the options have no closing bracket: " + SpyLog.escape(name, true));
                }
                for (String option : rest.substring(1, close).split(",", -1)) {
                    option(option.trim(), name);
                }
                rest = rest.substring(close + 1);
            }
            if (rest.isEmpty()) {
                throw new IOException("spy: no port given after the prefix: " + SpyLog.escape(name, true));
            }
            target = rest;
        }

        private void option(String option, String name) throws IOException {
            if (option.isEmpty()) {
                return;
            }
            int equals = option.indexOf('=');
            String key = equals < 0 ? option : option.substring(0, equals);
            String value = equals < 0 ? "" : decode(option.substring(equals + 1), name);
            switch (key) {
                case "file":
                    try {
                        file = Path.of(value);
                    } catch (java.nio.file.InvalidPathException e) {
                        throw new IOException("spy: not a file name: " + SpyLog.escape(value, true), e);
                    }
                    break;
                case "logger":
                    logger = value;
                    break;
                case "queue":
                    try {
                        queue = Integer.parseInt(value);
                    } catch (NumberFormatException e) {
                        queue = 0;
                    }
                    if (queue < 1) {
                        throw new IOException("spy: queue needs a positive number: " + SpyLog.escape(value, true));
                    }
                    break;
                default:
                    throw new IOException("spy: unknown option '" + SpyLog.escape(key, true)
                            + "' (file, logger or queue)");
            }
            if (value.isEmpty()) {
                throw new IOException("spy: " + key + " needs a value");
            }
        }

        private static String decode(String value, String name) throws IOException {
            try {
                return URLDecoder.decode(value.replace("+", "%2B"), StandardCharsets.UTF_8);
            } catch (IllegalArgumentException e) {
                throw new IOException("spy: a bad % escape in the options: " + SpyLog.escape(name, true), e);
            }
        }
    }

    private static String on(boolean on) {
        return on ? "on" : "off";
    }

    /** A call on the backend below that returns nothing. */
    private interface Call {
        void run() throws IOException;
    }

    /** Makes the call and logs it as {@code kind} {@code what}, or as failed. */
    private void logged(String kind, String what, Call call) throws IOException {
        try {
            call.run();
        } catch (IOException e) {
            throw failed(what, e);
        }
        log.add(kind, what);
    }

    /** Logs a failed call and passes its exception on. */
    private IOException failed(String call, IOException e) {
        if (!closing) {
            log.add(SpyLog.ERROR, call + ": " + SpyLog.escape(String.valueOf(e.getMessage()), true));
        }
        return e;
    }

    /** Logs the device's end once, as the backend tells it. */
    private void ended(int how) {
        if (how != 0 && ended.compareAndSet(false, true)) {
            log.add(SpyLog.EVENT, how == 1 ? "hang-up" : how == 2 ? "removed" : "failed");
        }
    }

    private long received(long result, byte[] buffer, int offset) {
        log.data(SpyLog.RX, buffer, offset, PortBackend.count(result));
        if (PortBackend.why(result) == ENDED) {
            ended(endKind());
        }
        return result;
    }

    @Override
    public int runReceiveLoop() throws IOException {
        int result = super.runReceiveLoop();
        if (result < 0) {
            ended(endKind());
        }
        return result;
    }

    /** A loop in turns: a turn that ends on the device's end is the hang-up (one after a close finds the port gone). */
    @Override
    public int runReceiveLoopUntilIdle() throws IOException {
        int result = super.runReceiveLoopUntilIdle();
        int end = endAfterTurn(result);
        if (end > 0) {
            ended(end);
        }
        return result;
    }

    @Override
    public long receive(byte[] buffer, int offset, int length, int minimum, int stopByte, int timeoutMillis)
            throws IOException {
        try {
            return received(super.receive(buffer, offset, length, minimum, stopByte, timeoutMillis), buffer, offset);
        } catch (IOException e) {
            throw failed("receive", e);
        }
    }

    @Override
    public long receive(ByteBuffer buffer, int minimum, int stopByte, int timeoutMillis) throws IOException {
        int start = buffer.position();
        long result;
        try {
            result = super.receive(buffer, minimum, stopByte, timeoutMillis);
        } catch (IOException e) {
            throw failed("receive", e);
        }
        log.data(SpyLog.RX, buffer.duplicate().position(start), PortBackend.count(result));
        if (PortBackend.why(result) == ENDED) {
            ended(endKind());
        }
        return result;
    }

    @Override
    public long receiveMarked(byte[] buffer, int offset, int length, int minimum, int timeoutMillis, int[] marks,
            long[] counts) throws IOException {
        long result;
        try {
            result = super.receiveMarked(buffer, offset, length, minimum, timeoutMillis, marks, counts);
        } catch (IOException e) {
            throw failed("receive", e);
        }
        received(result, buffer, offset);
        for (int i = 0; i < counts[0]; i++) {
            log.add(SpyLog.EVENT, ((marks[i] & 0xFF) == MARK_BREAK ? "break" : "error") + " at received byte "
                    + (marks[i] >>> 8));
        }
        if (counts[1] > 0) {
            log.add(SpyLog.EVENT, "overrun " + counts[1]);
        }
        return result;
    }

    @Override
    public int send(byte[] data, int offset, int length, int timeoutMillis) throws IOException {
        try {
            int n = super.send(data, offset, length, timeoutMillis);
            log.data(SpyLog.TX, data, offset, n);
            return n;
        } catch (IOException e) {
            throw failed("send", e);
        }
    }

    @Override
    public int send(ByteBuffer data, int timeoutMillis) throws IOException {
        ByteBuffer sent = data.duplicate();
        try {
            int n = super.send(data, timeoutMillis);
            log.data(SpyLog.TX, sent, n);
            return n;
        } catch (IOException e) {
            throw failed("send", e);
        }
    }

    @Override
    public void applySettings(SerialPortSettings settings) throws IOException {
        try {
            super.applySettings(settings);
        } catch (IOException e) {
            throw failed("settings " + settings, e);
        }
        log.add(SpyLog.SETTINGS, SpyLog.escape(settings.toString(), true));
    }

    @Override
    public void setFramingByte(int value) throws IOException {
        super.setFramingByte(value);
        log.add(SpyLog.SETTINGS, value < 0 ? "framing byte off" : String.format("framing byte %02x", value));
    }

    @Override
    public void setLowLatency(boolean on) throws IOException {
        logged(SpyLog.SETTINGS, "low latency " + on(on), () -> super.setLowLatency(on));
    }

    @Override
    public void setDTR(boolean on) throws IOException {
        logged(SpyLog.EVENT, "DTR " + on(on), () -> super.setDTR(on));
    }

    @Override
    public void setRTS(boolean on) throws IOException {
        logged(SpyLog.EVENT, "RTS " + on(on), () -> super.setRTS(on));
    }

    @Override
    public int modemStatusFlags() throws IOException {
        int now;
        try {
            now = super.modemStatusFlags();
        } catch (IOException e) {
            throw failed("modem lines", e);
        }
        if (now != lines) {
            lines = now;
            log.add(SpyLog.EVENT, "lines " + new ModemStatus(now));
        }
        return now;
    }

    @Override
    public int takeBreakCount() throws IOException {
        int n = super.takeBreakCount();
        if (n > 0) {
            log.add(SpyLog.EVENT, "breaks received " + n);
        }
        return n;
    }

    @Override
    public int takeParityErrorCount() throws IOException {
        int n = super.takeParityErrorCount();
        if (n > 0) {
            log.add(SpyLog.EVENT, "errors received " + n);
        }
        return n;
    }

    @Override
    public int deviceEnd() {
        int how = super.deviceEnd();
        ended(how);
        return how;
    }

    @Override
    public void sendBreak(int millis) throws IOException {
        logged(SpyLog.EVENT, "break sent " + millis + " ms", () -> super.sendBreak(millis));
    }

    @Override
    public void sendBreak() throws IOException {
        logged(SpyLog.EVENT, "break sent", super::sendBreak);
    }

    @Override
    public void setBreak(boolean on) throws IOException {
        logged(SpyLog.EVENT, "break " + on(on), () -> super.setBreak(on));
    }

    @Override
    public void purge(boolean input, boolean output) throws IOException {
        logged(SpyLog.EVENT, "purge" + (input ? " input" : "") + (output ? " output" : ""),
                () -> super.purge(input, output));
    }

    @Override
    public void close() {
        closing = true;
        try {
            super.close();
        } finally {
            log.close(SpyLog.EVENT, "close");
        }
    }
}
