// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.testing;

import com.corvid.comm.ModemStatus;
import com.corvid.comm.SerialPort;
import com.corvid.comm.testing.DeviceScript.Kind;
import com.corvid.comm.testing.DeviceScript.Step;
import java.io.IOException;
import java.io.InterruptedIOException;
import java.time.Duration;
import java.util.Objects;
import java.util.concurrent.TimeUnit;

/**
 * A device played by a {@link DeviceScript} on the far end of a link, on a thread of its own:
 * the far end of a {@link NullModemPair} (whose input lines it can force) or any open port (the
 * far end of a {@link VirtualNullModem}, say). The test drives its own port against it and then
 * asks {@link #await} whether the device saw what it expected.
 *
 * <pre>{@code
 * try (NullModemPair pair = NullModemPair.open();
 *         ScriptedDevice modem = ScriptedDevice.start(pair.endB(), DeviceScript.parse(
 *                 "expect \"AT\\r\"\nreply \"OK\\r\\n\""))) {
 *     // the code under test talks to pair.a()
 *     modem.await(Duration.ofSeconds(5));
 * }
 * }</pre>
 *
 * <p>Thread-safety: every method may be called from any thread.
 */
public final class ScriptedDevice implements AutoCloseable {
    /** The script did not go as written: the message names the step and what came instead. */
    public static final class ScriptFailure extends AssertionError {
        private static final long serialVersionUID = 1L;

        ScriptFailure(String message, Throwable cause) {
            super(message, cause);
        }
    }

    private final SerialPort port;
    private final PortEnd end; // null for a plain port
    private final DeviceScript script;
    private final Thread thread;
    private volatile AssertionError failure;
    private volatile int done;

    private ScriptedDevice(SerialPort port, PortEnd end, DeviceScript script) {
        this.port = port;
        this.end = end;
        this.script = script;
        this.thread = new Thread(this::run, "halcyon-script " + port.getName());
        this.thread.setDaemon(true);
    }

    /**
     * Plays {@code script} on the port of a kit's end ({@link PortEnd#port}); {@code set-lines}
     * of CTS, DSR, CD or RI forces that input line of the other end, as a modem drives it.
     *
     * @param end the device's end
     * @param script the steps
     * @return the device, started
     * @throws IOException the end's port cannot be opened
     */
    public static ScriptedDevice start(PortEnd end, DeviceScript script) throws IOException {
        return start(end.port(), end, script);
    }

    /**
     * Plays {@code script} on an open port; {@code set-lines} sets only its DTR and RTS.
     *
     * @param port the device's port
     * @param script the steps
     * @return the device, started
     */
    public static ScriptedDevice start(SerialPort port, DeviceScript script) {
        return start(port, null, script);
    }

    private static ScriptedDevice start(SerialPort port, PortEnd end, DeviceScript script) {
        ScriptedDevice device = new ScriptedDevice(Objects.requireNonNull(port, "port"), end,
                Objects.requireNonNull(script, "script"));
        device.thread.start();
        return device;
    }

    /**
     * Waits until the script has run to its end.
     *
     * @param limit how long to wait
     * @throws ScriptFailure a step failed (its message names it), or the script is still
     *     running after {@code limit} (the message names the step it is at)
     * @throws InterruptedException the wait was interrupted
     */
    public void await(Duration limit) throws InterruptedException {
        thread.join(Math.max(1, limit.toMillis()));
        AssertionError failed = failure;
        if (failed != null) {
            throw failed;
        }
        if (thread.isAlive()) {
            throw new ScriptFailure("the script is still at " + script.steps().get(done) + " after "
                    + limit.toMillis() + " ms", null);
        }
    }

    /**
     * Whether the script ran to its end without a failure.
     *
     * @return true once every step is done
     */
    public boolean finished() {
        return done == script.steps().size() && failure == null;
    }

    /** Stops the script where it is and waits for its thread; the port stays open. */
    @Override
    public void close() {
        thread.interrupt();
        boolean interrupted = false;
        for (;;) {
            try {
                thread.join();
                break;
            } catch (InterruptedException e) {
                interrupted = true;
            }
        }
        if (interrupted) {
            Thread.currentThread().interrupt();
        }
    }

    private void run() {
        try {
            for (Step step : script.steps()) {
                play(step);
                done++;
            }
        } catch (ScriptFailure e) {
            failure = e;
        } catch (InterruptedIOException e) {
            failure = new ScriptFailure(script.steps().get(done) + ": stopped", e);
        } catch (IOException | RuntimeException e) {
            failure = new ScriptFailure(script.steps().get(done) + " failed: " + e, e);
        } catch (InterruptedException e) {
            failure = new ScriptFailure(script.steps().get(done) + ": stopped", e);
        }
    }

    private void play(Step step) throws IOException, InterruptedException {
        switch (step.kind) {
            case EXPECT:
                expect(step);
                break;
            case REPLY:
                port.write(step.bytes, 0, step.bytes.length);
                break;
            case DELAY:
                Thread.sleep(step.time.toMillis());
                break;
            case SEND_BREAK:
                port.sendBreak((int) Math.max(1, step.time.toMillis()));
                break;
            case SET_LINES:
                for (int i = 0; i < step.lines.size(); i++) {
                    setLine(step, step.lines.get(i), step.levels.get(i));
                }
                break;
            case WAIT_LINES:
                waitLines(step);
                break;
        }
    }

    /** Reads exactly the expected count; fails at the first byte that differs, or when the time is up. */
    private void expect(Step step) throws IOException {
        byte[] want = step.bytes;
        byte[] got = new byte[want.length];
        long deadline = System.nanoTime() + step.time.toNanos();
        int n = 0;
        while (n < want.length) {
            long left = TimeUnit.NANOSECONDS.toMillis(deadline - System.nanoTime());
            int r = left <= 0 ? 0 : port.read(got, n, want.length - n, (int) Math.min(Integer.MAX_VALUE, left));
            if (r < 0) {
                throw new ScriptFailure(step + ": got " + (n == 0 ? "nothing" : DeviceScript.quote(got, n))
                        + ", then the port ended", null);
            }
            for (int i = n; i < n + r; i++) {
                if (got[i] != want[i]) {
                    throw new ScriptFailure(step + ": got " + DeviceScript.quote(got, n + r), null);
                }
            }
            n += r;
            if (r == 0 && System.nanoTime() - deadline >= 0) {
                throw new ScriptFailure(step + ": got " + (n == 0 ? "nothing" : DeviceScript.quote(got, n)
                        + " and then nothing") + " in " + step.time.toMillis() + " ms", null);
            }
        }
    }

    private void setLine(Step step, String line, boolean on) throws IOException {
        switch (line) {
            case "DTR":
                port.setDTR(on);
                return;
            case "RTS":
                port.setRTS(on);
                return;
            default:
                if (end == null) {
                    throw new ScriptFailure(step + ": " + line + " is an input line; only the end of a kit's pair "
                            + "can force it (this device plays on " + port.getName() + ")", null);
                }
                end.forceLineAtOtherEnd(PortEnd.Line.valueOf(line), on);
        }
    }

    private void waitLines(Step step) throws IOException, InterruptedException {
        long deadline = System.nanoTime() + step.time.toNanos();
        ModemStatus status;
        while (!levelsMet(step, status = port.getModemStatus())) {
            if (System.nanoTime() - deadline >= 0) {
                throw new ScriptFailure(step + ": the lines stayed " + status + " for " + step.time.toMillis()
                        + " ms", null);
            }
            Thread.sleep(5);
        }
    }

    private static boolean levelsMet(Step step, ModemStatus status) {
        for (int i = 0; i < step.lines.size(); i++) {
            boolean level;
            switch (step.lines.get(i)) {
                case "CTS":
                    level = status.cts();
                    break;
                case "DSR":
                    level = status.dsr();
                    break;
                case "CD":
                    level = status.cd();
                    break;
                default:
                    level = status.ri();
                    break;
            }
            if (level != step.levels.get(i)) {
                return false;
            }
        }
        return true;
    }
}
