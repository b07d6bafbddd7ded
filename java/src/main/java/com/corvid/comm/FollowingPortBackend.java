// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import com.corvid.comm.backend.PortBackend;
import java.io.IOException;
import java.util.Optional;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.ThreadPoolExecutor;
import java.util.concurrent.TimeUnit;
import java.util.function.Consumer;

/**
 * A port that follows its device across unplugs: one local device (a {@link NativePortBackend})
 * per time the device is there, found by a {@link DeviceIdentity}, seen by the port as one
 * device. When the device ends, its bytes stay readable, the device is let go (so that it comes
 * back under the same node), and the receive thread waits for it to come back; then it opens
 * it, puts back the settings, DTR, RTS, low latency and the framing byte the port had, and goes
 * on receiving. The gap is reported as {@link SerialPortEvent.Type#DEVICE_GONE} and {@link
 * SerialPortEvent.Type#DEVICE_BACK}; the port's listeners stay, as they belong to the port.
 *
 * <p>During a gap: a receive takes the bytes received before, then waits for the device or
 * throws {@link DeviceGoneException}, as {@link FollowOptions#reads} says; a send or drain
 * throws or waits as {@link FollowOptions#writes} says; every other device call throws {@link
 * DeviceGoneException} and changes nothing. The event thread's queries answer what was last
 * known instead of failing, so that it goes on reporting. Only when the gap outlasts {@link
 * FollowOptions#giveUpAfterMillis} does the device end for the port ({@link #deviceEnd} says
 * removed), and the port ends as any other whose device was removed.
 */
final class FollowingPortBackend implements PortBackend {
    private static final System.Logger LOG = System.getLogger(FollowingPortBackend.class.getName());
    private static final long NO_DEADLINE = FollowedDevice.NO_DEADLINE;
    /** Event counts of one device take the low bits; the count of gaps and returns the high ones. */
    private static final int COUNT_BITS = 40;
    private static final long COUNT_MASK = (1L << COUNT_BITS) - 1;

    private final DeviceIdentity identity;
    private final FollowOptions options;
    private final boolean pseudoTerminal;
    private final int modemLinePollMillis;
    private final FollowedDevice devices;
    private final ThreadLocal<FollowedDevice.Waiter> waiters;
    /** Delivers the gap's events in order, on a thread of their own that ends when idle. */
    private final ThreadPoolExecutor notifier = new ThreadPoolExecutor(0, 1, 1, TimeUnit.SECONDS,
            new LinkedBlockingQueue<>(), r -> {
                Thread t = new Thread(r, "halcyon-follow");
                t.setDaemon(true);
                return t;
            });

    private volatile Consumer<SerialPortEvent.Type> listener = type -> {};
    /** The port's state, put back on the device at each return. */
    private volatile SerialPortSettings settings;
    private volatile Boolean dtr;
    private volatile Boolean rts;
    private volatile Boolean lowLatency;
    private volatile int framingByte = -1;
    private volatile int lastModemFlags;
    private volatile Thread eventThread;

    private FollowingPortBackend(DeviceIdentity identity, FollowOptions options, NativePortBackend first) {
        this.identity = identity;
        this.options = options;
        this.pseudoTerminal = first.isPseudoTerminal();
        this.modemLinePollMillis = first.modemLinePollMillis();
        this.devices = new FollowedDevice(identity, options, first, this::reopen, this::announce);
        this.waiters = ThreadLocal.withInitial(() -> new FollowedDevice.Waiter(first.waitToken()));
    }

    /**
     * Opens the device the identity names, waiting for it as the options say, with DTR, RTS and
     * the close behaviour as {@code settings} choose them at open (the rest are applied after).
     *
     * @throws NoSuchPortException the device is not there (within the open wait)
     * @throws PortInUseException another program holds it
     * @throws IOException it cannot be opened
     */
    static FollowingPortBackend open(DeviceIdentity identity, FollowOptions options, SerialPortSettings settings)
            throws IOException {
        java.util.Objects.requireNonNull(options, "options");
        Optional<String> path = identity.locate();
        if (path.isEmpty() && options.openWaitMillis() != 0) {
            path = PortDiscovery.awaitDevice(identity, options.openWaitMillis());
        }
        if (path.isEmpty()) {
            throw new NoSuchPortException("No such device: " + identity);
        }
        return new FollowingPortBackend(identity, options, NativePortBackend.open(path.get(), settings));
    }

    /** Where the gap's events go (the port's listeners); set as the port is built, before any listener is added. */
    void onGap(Consumer<SerialPortEvent.Type> changes) {
        listener = changes;
    }

    /** How many times the device came back. */
    long reopens() {
        return devices.returns();
    }

    private DeviceGoneException gone(String what) {
        return new DeviceGoneException("Cannot " + what + " " + identity + ": the device is gone");
    }

    private IOException closedException() {
        return devices.closedException();
    }

    @Override
    public int runReceiveLoop() throws IOException {
        return devices.runReceiveLoops();
    }

    private void announce(SerialPortEvent.Type type) {
        Consumer<SerialPortEvent.Type> to = listener;
        try {
            notifier.execute(() -> to.accept(type));
        } catch (java.util.concurrent.RejectedExecutionException e) {
            // closed meanwhile: no listener is called any more
        }
    }

    /** Opens the device that is back and puts the port's state back on it; null when either fails. */
    private NativePortBackend reopen(String path) {
        NativePortBackend device;
        SerialPortSettings held = settings;
        try {
            // The lines at open as the settings choose them, as the first step on the device.
            device = held != null ? NativePortBackend.open(path, held) : NativePortBackend.open(path);
        } catch (IOException e) {
            LOG.log(System.Logger.Level.DEBUG, identity + " is back at " + path + " but does not open yet", e);
            return null;
        }
        try {
            if (held != null) {
                device.applySettings(held);
            }
            Boolean line = dtr;
            if (line != null) {
                device.setDTR(line);
            }
            line = rts;
            if (line != null) {
                device.setRTS(line);
            }
            if (framingByte >= 0) {
                device.setFramingByte(framingByte);
            }
            line = lowLatency;
            if (line != null) {
                device.setLowLatency(line);
            }
            return device;
        } catch (IOException | RuntimeException e) {
            LOG.log(System.Logger.Level.DEBUG, identity + " is back at " + path + " but does not take its settings", e);
            device.close();
            return null;
        }
    }

    private static long deadlineAfter(int timeoutMillis) {
        return timeoutMillis < 0 ? NO_DEADLINE : System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(timeoutMillis);
    }

    /** The wait left until {@code deadline} in whole milliseconds: -1 for none, 0 when past. */
    private static int millisLeft(long deadline) {
        if (deadline == NO_DEADLINE) {
            return -1;
        }
        long left = deadline - System.nanoTime();
        return left <= 0 ? 0 : (int) Math.min(Integer.MAX_VALUE, TimeUnit.NANOSECONDS.toMillis(left + 999_999));
    }

    // --- receiving

    @Override
    public long receive(byte[] buffer, int offset, int length, int minimum, int stopByte, int timeoutMillis)
            throws IOException {
        long deadline = deadlineAfter(timeoutMillis);
        int done = 0;
        for (;;) {
            boolean[] liveness = new boolean[1];
            NativePortBackend from;
            try {
                from = devices.source(liveness);
            } catch (IOException e) {
                if (done > 0) {
                    return PortBackend.result(done, WOKEN);
                }
                throw e;
            }
            boolean live = liveness[0];
            if (from == null && devices.gaveUp()) {
                return PortBackend.result(done, ENDED);
            }
            if (done >= length || (done > 0 && done >= minimum)) {
                return PortBackend.result(done, ENOUGH);
            }
            if (from == null) {
                // The gap, with every byte received before taken.
                if (minimum <= done) {
                    return PortBackend.result(done, ENOUGH);
                }
                if (options.reads() == FollowOptions.Gap.FAIL) {
                    if (done > 0) {
                        return PortBackend.result(done, WOKEN);
                    }
                    throw gone("read from");
                }
                if (timeoutMillis == 0) {
                    return PortBackend.result(done, TIMED_OUT);
                }
                FollowedDevice.Back back = devices.awaitBack(deadline, waiters.get());
                if (back == FollowedDevice.Back.TIMED_OUT) {
                    return PortBackend.result(done, TIMED_OUT);
                }
                if (back == FollowedDevice.Back.WOKEN) {
                    return PortBackend.result(done, WOKEN);
                }
                continue;
            }
            long r;
            try {
                r = live ? from.receive(buffer, offset + done, length - done, Math.max(0, minimum - done), stopByte,
                        millisLeft(deadline))
                        : from.receive(buffer, offset + done, length - done, 0, stopByte, 0);
            } catch (Exception e) { // the natives throw IOException undeclared
                if (devices.isClosed() || done > 0) {
                    if (done > 0) {
                        return PortBackend.result(done, WOKEN);
                    }
                    throw closedException();
                }
                if (!live) {
                    continue; // another reader took the last bytes and closed it
                }
                throw e;
            }
            done += PortBackend.count(r);
            int why = PortBackend.why(r);
            if (why == STOP_BYTE || why == FRAMED) {
                return PortBackend.result(done, why);
            }
            if (!live) {
                if (FollowedDevice.available(from) == 0) {
                    devices.retire(from);
                }
                continue;
            }
            if (why != ENDED) {
                return PortBackend.result(done, why);
            }
            // The device ended and every byte it received was taken: wait for the receive
            // thread to take it for gone, then go on with the gap.
            if (!devices.awaitGoneFrom(from, NO_DEADLINE) && !devices.isClosed()) {
                return PortBackend.result(done, WOKEN); // interrupted
            }
        }
    }

    @Override
    public void setFramingByte(int value) throws IOException {
        framingByte = value;
        NativePortBackend device = devices.liveOrNull();
        if (device != null) {
            device.setFramingByte(value);
        }
    }

    @Override
    public int available() throws IOException {
        return devices.held() + liveCount(NativePortBackend::available);
    }

    @Override
    public int inputQueueSize() throws IOException {
        return devices.held() + liveCount(NativePortBackend::inputQueueSize);
    }

    private interface Count {
        int of(NativePortBackend device) throws IOException;
    }

    private int liveCount(Count count) throws IOException {
        NativePortBackend device = devices.liveOrNull();
        if (device == null) {
            return 0;
        }
        try {
            return Math.max(0, count.of(device));
        } catch (IOException | RuntimeException e) {
            if (devices.isClosed()) {
                throw closedException();
            }
            return 0; // the device went under the query
        }
    }

    @Override
    public int deviceEnd() {
        return devices.gaveUp() ? 2 : 0;
    }

    @Override
    public void releaseDevice() {
        // each device was let go as it ended
    }

    @Override
    public boolean mayBeRemoved() {
        return false;
    }

    @Override
    public Object waitToken() {
        FollowedDevice.Waiter waiter = waiters.get();
        waiter.woken = false;
        return waiter;
    }

    @Override
    public void wake(Object token) {
        FollowedDevice.Waiter waiter = (FollowedDevice.Waiter) token;
        waiter.woken = true;
        HalcyonSerial.nWakeWaitToken((Long) waiter.nativeToken);
        devices.wakeAll();
    }

    // --- sending

    @Override
    public int send(byte[] data, int offset, int length, int timeoutMillis) throws IOException {
        long deadline = deadlineAfter(timeoutMillis);
        for (;;) {
            NativePortBackend device = deviceForWrite("write to", deadline);
            if (device == null) {
                return 0;
            }
            try {
                return device.send(data, offset, length, millisLeft(deadline));
            } catch (IOException e) {
                wentUnder(device, "write to", e);
            }
        }
    }

    @Override
    public boolean drain(int timeoutMillis) throws IOException {
        long deadline = deadlineAfter(timeoutMillis);
        for (;;) {
            NativePortBackend device = deviceForWrite("drain", deadline);
            if (device == null) {
                return false;
            }
            try {
                return device.drain(millisLeft(deadline));
            } catch (Exception e) { // the natives throw IOException undeclared
                wentUnder(device, "drain", e);
            }
        }
    }

    /**
     * The device for a write or drain; in a gap, throws when writes fail, or waits for the device:
     * null when the time ran out or the caller was woken first.
     */
    private NativePortBackend deviceForWrite(String what, long deadline) throws IOException {
        for (;;) {
            NativePortBackend device = devices.liveOrNull();
            if (device != null) {
                return device;
            }
            ensureFollowing();
            if (options.writes() == FollowOptions.Gap.FAIL) {
                throw gone(what);
            }
            FollowedDevice.Back back = devices.awaitBack(deadline, waiters.get());
            if (back == FollowedDevice.Back.TIMED_OUT || back == FollowedDevice.Back.WOKEN) {
                return null;
            }
        }
    }

    /**
     * A write or drain failed: when the device went under it, the write fails as in a gap or goes
     * on once the device is back; any other failure is thrown.
     */
    private void wentUnder(NativePortBackend device, String what, Exception e) throws IOException {
        if (devices.isClosed() || !wentAway(device)) {
            if (e instanceof RuntimeException) {
                throw (RuntimeException) e;
            }
            throw e instanceof IOException ? (IOException) e : new IOException(e);
        }
        if (options.writes() == FollowOptions.Gap.FAIL) {
            throw new DeviceGoneException("Cannot " + what + " " + identity + ": the device went", e);
        }
    }

    /**
     * Whether {@code device} went: the receive thread takes it for gone within a moment of its
     * end, a moment that a failed call waits for.
     */
    private boolean wentAway(NativePortBackend device) {
        return devices.awaitGoneFrom(device, System.nanoTime() + FollowedDevice.SHORT_LIFE_NANOS);
    }

    /** Refuses once the port stopped following (the device ended for it) or was closed. */
    private void ensureFollowing() throws IOException {
        devices.liveOrNull();
        if (devices.gaveUp()) {
            throw new IOException("Port " + identity + ": device removed");
        }
    }

    // --- device calls: on the device now, refused in a gap

    private interface DeviceCall<T> {
        T call(NativePortBackend device) throws IOException;
    }

    private interface DeviceAction {
        void run(NativePortBackend device) throws IOException;
    }

    /** {@link #onDevice} for a call without a result. */
    private void act(String what, DeviceAction action) throws IOException {
        onDevice(what, device -> {
            action.run(device);
            return null;
        });
    }

    private <T> T onDevice(String what, DeviceCall<T> call) throws IOException {
        NativePortBackend device = devices.liveOrNull();
        if (device == null) {
            ensureFollowing();
            throw gone(what);
        }
        try {
            return call.call(device);
        } catch (UnsupportedPortOperationException e) {
            throw e;
        } catch (IOException e) {
            if (!devices.isClosed() && wentAway(device)) {
                throw new DeviceGoneException("Cannot " + what + " " + identity + ": the device went", e);
            }
            throw e;
        }
    }

    @Override
    public void applySettings(SerialPortSettings wanted) throws IOException {
        act("apply settings to", device -> device.applySettings(wanted));
        settings = wanted;
    }

    @Override
    public SerialPortSettings querySettings() throws IOException {
        return onDevice("read the settings of", NativePortBackend::querySettings);
    }

    @Override
    public boolean isPseudoTerminal() {
        return pseudoTerminal;
    }

    @Override
    public void setDTR(boolean on) throws IOException {
        act("set DTR on", device -> device.setDTR(on));
        dtr = on;
    }

    @Override
    public void setRTS(boolean on) throws IOException {
        act("set RTS on", device -> device.setRTS(on));
        rts = on;
    }

    /** The lines; during a gap the event thread gets the last ones known, any other caller a refusal. */
    @Override
    public int modemStatusFlags() throws IOException {
        try {
            int flags = onDevice("read the modem lines of", NativePortBackend::modemStatusFlags);
            lastModemFlags = flags;
            return flags;
        } catch (IOException e) {
            if (Thread.currentThread() == eventThread && !devices.isClosed()) {
                return lastModemFlags; // a failed query is no change of the lines
            }
            throw e;
        }
    }

    @Override
    public int takeBreakCount() throws IOException {
        return liveCount(NativePortBackend::takeBreakCount);
    }

    @Override
    public int takeParityErrorCount() throws IOException {
        return liveCount(NativePortBackend::takeParityErrorCount);
    }

    @Override
    public boolean errorCountsAvailable() throws IOException {
        NativePortBackend device = devices.liveOrNull();
        return device == null || device.errorCountsAvailable();
    }

    @Override
    public long awaitEvent(long seen, int timeoutMillis) throws IOException {
        eventThread = Thread.currentThread();
        NativePortBackend device = devices.liveOrNull();
        long gen = devices.generation();
        if (device == null) {
            if (seen == gen << COUNT_BITS && timeoutMillis != 0) {
                gen = devices.awaitGeneration(gen, deadlineAfter(timeoutMillis));
            }
            devices.liveOrNull();
            return gen << COUNT_BITS;
        }
        boolean same = seen != Long.MIN_VALUE && seen >>> COUNT_BITS == gen;
        try {
            long count = device.awaitEvent(same ? seen & COUNT_MASK : Long.MIN_VALUE, same ? timeoutMillis : 0);
            return gen << COUNT_BITS | (count & COUNT_MASK);
        } catch (Exception e) { // the natives throw IOException undeclared
            if (devices.isClosed()) {
                throw closedException();
            }
            return (gen + 1) << COUNT_BITS; // the device went under the wait: look again
        }
    }

    /**
     * Notifies at the next gap's start or end and, while the device is there, at its next event,
     * whichever comes first (both may come).
     */
    @Override
    public boolean notifyOnEvent(long seen, Runnable wakeUp) throws IOException {
        long gen = devices.generation();
        if (seen == Long.MIN_VALUE || seen >>> COUNT_BITS != gen) {
            wakeUp.run();
            return true;
        }
        return notifyAcrossGaps(gen, device -> device.notifyOnEvent(seen & COUNT_MASK, wakeUp), wakeUp);
    }

    @Override
    public boolean notifyWhenWritable(Runnable wakeUp) throws IOException {
        return notifyAcrossGaps(devices.generation(), device -> device.notifyWhenWritable(wakeUp), wakeUp);
    }

    /** A notification of the device now. */
    private interface DeviceNotice {
        boolean register(NativePortBackend device) throws IOException;
    }

    /**
     * Registers {@code wakeUp} with the device now, if there is one, and for the next change of
     * generation {@code gen} (a gap's start or end): false when the device cannot notify.
     */
    private boolean notifyAcrossGaps(long gen, DeviceNotice notice, Runnable wakeUp) throws IOException {
        NativePortBackend device = devices.liveOrNull();
        if (device != null) {
            try {
                if (!notice.register(device)) {
                    return false;
                }
            } catch (Exception e) { // the natives throw IOException undeclared: the device went
                wakeUp.run();
                return true;
            }
        }
        devices.onGenerationChange(gen, wakeUp);
        return true;
    }

    @Override
    public int modemLinePollMillis() {
        return modemLinePollMillis;
    }

    @Override
    public void close() {
        devices.close();
        notifier.shutdown();
    }

    @Override
    public void sendBreak() throws IOException {
        act("send a break on", device -> device.sendBreak());
    }

    @Override
    public void sendBreak(int millis) throws IOException {
        act("send a break on", device -> device.sendBreak(millis));
    }

    @Override
    public void setBreak(boolean on) throws IOException {
        act("set the break on", device -> device.setBreak(on));
    }

    /** Discards; bytes of ended devices go too, and in a gap that is all there is to discard. */
    @Override
    public void purge(boolean input, boolean output) throws IOException {
        if (input) {
            devices.dropEnded();
        }
        NativePortBackend device = devices.liveOrNull();
        if (device != null) {
            device.purge(input, output);
        }
    }

    @Override
    public int outputQueueSize() throws IOException {
        return onDevice("count the output of", NativePortBackend::outputQueueSize);
    }

    /** Switches the device's parity; a device that comes back gets the parity switched to. */
    @Override
    public void switchParityAfterDrain(SerialPortSettings.Parity parity) throws IOException {
        act("switch the parity of", device -> device.switchParityAfterDrain(parity));
        SerialPortSettings now = settings;
        if (now != null) {
            settings = now.withParity(parity);
        }
    }

    /** The counters of the device now (a device that came back counts from its return). */
    @Override
    public DriverCounters driverCounters() throws IOException {
        return onDevice("read the counters of", NativePortBackend::driverCounters);
    }

    @Override
    public void setLowLatency(boolean on) throws IOException {
        act("set low latency on", device -> device.setLowLatency(on));
        lowLatency = on;
    }

    @Override
    public boolean isLowLatency() throws IOException {
        return onDevice("ask low latency of", NativePortBackend::isLowLatency);
    }
}
