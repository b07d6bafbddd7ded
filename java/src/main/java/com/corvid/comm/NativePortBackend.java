// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import com.corvid.comm.backend.PortBackend;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.regex.Pattern;
import tessera.comm.UnsupportedCommOperationException;

/**
 * A local serial device (a tty, a USB serial adapter, a pseudo-terminal) through the native
 * library: every call goes straight to its {@link HalcyonSerial} entry point with the port's
 * handle, without copies or locks of its own beyond the settings lock.
 */
final class NativePortBackend implements PortBackend {
    /** Each thread's token for the native waits, freed once the thread is gone. */
    private static final class WaitToken {
        private static final java.lang.ref.Cleaner CLEANER = java.lang.ref.Cleaner.create();
        private static final ThreadLocal<WaitToken> CURRENT = ThreadLocal.withInitial(WaitToken::new);
        private final long value;

        private WaitToken() {
            long token = HalcyonSerial.nNewWaitToken();
            value = token;
            CLEANER.register(this, () -> HalcyonSerial.nFreeWaitToken(token));
        }

        static long current() {
            return CURRENT.get().value;
        }
    }

    /** Loaded with the first port, so that the first waiters (perhaps many virtual threads at once) find it loaded. */
    private static final NativeNotices NOTICES = NativeNotices.get();
    /**
     * Whether receive loops run in turns on a shared pool and hold no thread while idle (the
     * default), or each on a thread of its own ({@code -Dcom.corvid.comm.idleReceive=false}).
     */
    private static final boolean IDLE_RECEIVE = !"false".equals(System.getProperty("com.corvid.comm.idleReceive"));

    private static final Pattern PSEUDO_TERMINAL =
            Pattern.compile("/dev/pts/\\d+|/dev/(pty|tty)[p-za-e][0-9a-f]");

    private final String name;
    private final HalcyonSerial serial;
    private final int handle;
    private final boolean pseudoTerminal;
    /** Keeps the five values of {@link #querySettings} from mixing two settings. */
    private final Object settingsLock = new Object();
    // Guarded by settingsLock: the line choices made at open, and whether they still wait for the
    // first settings (an open without settings) and whether any settings were applied yet.
    private SerialPortSettings.LineAtOpen dtrAtOpen = SerialPortSettings.LineAtOpen.UNCHANGED;
    private SerialPortSettings.LineAtOpen rtsAtOpen = SerialPortSettings.LineAtOpen.UNCHANGED;
    private boolean linesAtOpenPending = true;
    private boolean settingsApplied;

    private NativePortBackend(String name, HalcyonSerial serial, int handle, boolean pseudoTerminal) {
        this.name = name;
        this.serial = serial;
        this.handle = handle;
        this.pseudoTerminal = pseudoTerminal;
    }

    /**
     * Opens the device exclusively.
     *
     * @throws NoSuchPortException the device does not exist
     * @throws PortInUseException another program (or another open in this one) holds it
     * @throws IOException it cannot be opened or is not a serial device
     */
    static NativePortBackend open(String name) throws IOException {
        NativeLibrary.loadForPorts(); // a library that cannot load is an IOException, before the binding's class needs it
        return open(name, new HalcyonSerial());
    }

    /**
     * As {@link #open(String)}, and then, as the first step on the device, sets DTR and RTS and
     * the close behaviour as {@code settings} choose ({@link SerialPortSettings#dtrAtOpen},
     * {@link SerialPortSettings#rtsAtOpen}, {@link SerialPortSettings#dropLinesOnClose}); the
     * rest of the settings are for {@link #applySettings}. An open without settings makes those
     * choices when the first settings are applied.
     *
     * @throws UnsupportedPortOperationException the device cannot set a line as asked; it is closed again
     */
    static NativePortBackend open(String name, SerialPortSettings settings) throws IOException {
        NativeLibrary.loadForPorts();
        return open(name, new HalcyonSerial(), settings);
    }

    /** As {@link #open(String)}, with every native call of the port made through {@code serial}. */
    static NativePortBackend open(String name, HalcyonSerial serial) throws IOException {
        return open(name, serial, null);
    }

    private static NativePortBackend open(String name, HalcyonSerial serial, SerialPortSettings settings)
            throws IOException {
        Path path = Paths.get(name);
        // Only a path is checked here. A bare name (COM1) may be a logical name that the library
        // translates through the session's port map, so a file of that name in the working
        // directory says nothing about it; a bare name the map does not have, opened as a file,
        // is refused when the line settings cannot be applied to it.
        if (name.contains("/") && (Files.isDirectory(path) || Files.isRegularFile(path))) {
            throw new IOException(name + " is not a serial device");
        }
        if (name.contains("/") && PortDiscovery.isPseudoTerminalMaster(path)) {
            throw new IOException(name + " is not a serial device: a pseudo-terminal master (each open makes a"
                    + " new terminal, whose /dev/pts entry is the port)");
        }
        NativeDiagnostics.routeToLogger();
        int handle = serial.openNativePort(name);
        if (handle <= 0) {
            throw openFailure(name, handle);
        }
        if (settings != null && (setsLines(settings) || !settings.dropLinesOnClose())) {
            try {
                applyLinesAtOpen(serial, handle, settings);
            } catch (IOException | RuntimeException e) {
                serial.closeNativePort(handle);
                throw e;
            }
        }
        NativePortBackend backend = new NativePortBackend(name, serial, handle, isPseudoTerminal(path));
        if (settings != null) {
            backend.linesAtOpenPending = false;
            backend.dtrAtOpen = settings.dtrAtOpen();
            backend.rtsAtOpen = settings.rtsAtOpen();
        }
        return backend;
    }

    /** DTR, RTS and the close behaviour as {@code settings} choose them, in one native step. */
    private static void applyLinesAtOpen(HalcyonSerial serial, int handle, SerialPortSettings settings)
            throws IOException {
        supported(() -> {
            serial.nApplyOpenLines(handle, lineCode(settings.dtrAtOpen()), lineCode(settings.rtsAtOpen()),
                    settings.dropLinesOnClose());
            return null;
        });
    }

    /** Whether the settings ask to set DTR or RTS at open. */
    private static boolean setsLines(SerialPortSettings settings) {
        return settings.dtrAtOpen() != SerialPortSettings.LineAtOpen.UNCHANGED
                || settings.rtsAtOpen() != SerialPortSettings.LineAtOpen.UNCHANGED;
    }

    private static int lineCode(SerialPortSettings.LineAtOpen line) {
        switch (line) {
            case ON:
                return 1;
            case OFF:
                return 2;
            default:
                return 0;
        }
    }

    private static IOException openFailure(String name, int code) {
        switch (code) {
            case -2: // ENOENT
            case -6: // ENXIO
            case -19: // ENODEV
            case -20: // ENOTDIR
                return new NoSuchPortException("No such port: " + name);
            case -1: // lock refused (or EPERM)
            case -16: // EBUSY
            case -11: // EAGAIN
                return PortInUseException.held(name);
            case -13: // EACCES
                return new IOException(DeviceErrors.permissionDenied(name, "dialout"));
            default:
                return new IOException("Cannot open " + name + " (error " + -code + ")");
        }
    }

    private static boolean isPseudoTerminal(Path path) {
        try {
            return PSEUDO_TERMINAL.matcher(path.toRealPath().toString()).matches();
        } catch (IOException | SecurityException e) {
            return false; // a logical name without a device node here
        }
    }

    @Override
    public int runReceiveLoop() {
        return serial.nReaderThread(handle);
    }

    /** The receive loop in turns, resumed by the library's notices, where it can give them. */
    @Override
    public boolean resumeReceiveWith(Runnable resume) {
        return IDLE_RECEIVE && NOTICES.setResumer(serial, handle, resume);
    }

    @Override
    public int runReceiveLoopUntilIdle() {
        return serial.nReceiveUntilIdle(handle);
    }

    @Override
    public long receive(byte[] buffer, int offset, int length, int minimum, int stopByte, int timeoutMillis) {
        long token = timeoutMillis == 0 || minimum <= 0 ? 0 : WaitToken.current();
        return serial.nReceive(handle, buffer, offset, length, minimum, stopByte, timeoutMillis, token);
    }

    @Override
    public long receiveMarked(byte[] buffer, int offset, int length, int minimum, int timeoutMillis, int[] marks,
            long[] counts) {
        long token = timeoutMillis == 0 || minimum <= 0 ? 0 : WaitToken.current();
        return serial.nReceiveMarked(handle, buffer, offset, length, minimum, timeoutMillis, token, marks, counts);
    }

    @Override
    public int available() {
        return serial.available(handle);
    }

    @Override
    public int deviceEnd() {
        try {
            return serial.nDeviceEnd(handle);
        } catch (Exception e) {
            return 0; // closed meanwhile
        }
    }

    @Override
    public void releaseDevice() {
        try {
            serial.nReleaseDevice(handle);
        } catch (Exception e) {
            // closed meanwhile: nothing is left to release
        }
    }

    @Override
    public Object waitToken() {
        return WaitToken.current();
    }

    @Override
    public void wake(Object token) {
        HalcyonSerial.nWakeWaitToken((Long) token);
    }

    @Override
    public void setFramingByte(int value) {
        if (value < 0) {
            serial.nClearFramingByte(handle);
        } else {
            serial.nSetFramingByte(handle, value);
        }
    }

    @Override
    public int send(byte[] data, int offset, int length, int timeoutMillis) throws IOException {
        return DeviceErrors.translated("Cannot write to " + name + ": the device failed or the port was closed",
                () -> serial.nSend(handle, data, offset, length, timeoutMillis,
                        timeoutMillis == 0 ? 0 : WaitToken.current())); // a send that cannot wait needs no wake
    }

    /** A direct buffer's memory is filled straight from the port's ring; other buffers go through their array. */
    @Override
    public long receive(ByteBuffer buffer, int minimum, int stopByte, int timeoutMillis) throws IOException {
        if (!buffer.isDirect() || buffer.isReadOnly()) {
            return PortBackend.super.receive(buffer, minimum, stopByte, timeoutMillis);
        }
        long token = timeoutMillis == 0 || minimum <= 0 ? 0 : WaitToken.current();
        int start = buffer.position();
        long r = serial.nReceiveDirect(handle, buffer, start, buffer.remaining(), Math.min(minimum, buffer.remaining()),
                stopByte, timeoutMillis, token);
        buffer.position(start + PortBackend.count(r));
        return r;
    }

    /** A direct buffer's memory is written to the device as it is; other buffers go through their array. */
    @Override
    public int send(ByteBuffer data, int timeoutMillis) throws IOException {
        if (!data.isDirect()) {
            return PortBackend.super.send(data, timeoutMillis);
        }
        int start = data.position();
        int sent = DeviceErrors.translated("Cannot write to " + name + ": the device failed or the port was closed",
                () -> serial.nSendDirect(handle, data, start, data.remaining(), timeoutMillis,
                        timeoutMillis == 0 ? 0 : WaitToken.current()));
        data.position(start + sent);
        return sent;
    }

    /** Waits on the driver's output queue with close and the waiter's wake in the poll set. */
    @Override
    public boolean drain(int timeoutMillis) {
        return serial.nDrainWoken(handle, timeoutMillis, WaitToken.current());
    }

    /** A pseudo-terminal has no modem lines to ask for: its event thread waits for events alone. */
    @Override
    public int modemLinePollMillis() {
        return pseudoTerminal ? -1 : 1000;
    }

    @Override
    public long awaitEvent(long seen, int timeoutMillis) {
        return serial.nAwaitEvent(handle, seen, timeoutMillis);
    }

    /** Through the process's one notices thread ({@link NativeNotices}); no thread waits in the library for it. */
    @Override
    public boolean notifyOnEvent(long seen, Runnable wakeUp) {
        return NOTICES.onEvent(serial, handle, seen, wakeUp);
    }

    /** Through the process's one notices thread, as {@link #notifyOnEvent}. */
    @Override
    public boolean notifyWhenWritable(Runnable wakeUp) {
        return NOTICES.whenWritable(serial, handle, wakeUp);
    }

    /**
     * Applies the settings through the line-control entry point (any rate, mark and space parity,
     * read back and checked) and then the RS-485 mode, if any; when the RS-485 mode is refused,
     * the previous line settings are put back.
     */
    @Override
    public void applySettings(SerialPortSettings settings) throws IOException {
        Rs485Settings rs485 = settings.rs485();
        if (rs485 != null) {
            checkDelay(rs485.delayBeforeSendMillis());
            checkDelay(rs485.delayAfterSendMillis());
        }
        synchronized (settingsLock) {
            if (linesAtOpenPending) {
                linesAtOpenPending = false;
                if (setsLines(settings)) {
                    applyLinesAtOpen(serial, handle, settings);
                }
                dtrAtOpen = settings.dtrAtOpen();
                rtsAtOpen = settings.rtsAtOpen();
            }
            supported(() -> {
                if (settings.dropLinesOnClose()) {
                    serial.nApplyLineMarks(handle, settings.baudRate(), settings.dataBits(),
                            stopBitsTenths(settings.stopBits()), settings.parity().letter(),
                            flowCode(settings.flowControl()), settings.errorMarks());
                } else {
                    serial.nApplyLineClose(handle, settings.baudRate(), settings.dataBits(),
                            stopBitsTenths(settings.stopBits()), settings.parity().letter(),
                            flowCode(settings.flowControl()), settings.errorMarks(), false);
                }
                if (rs485 != null) {
                    serial.nSetRs485(handle, rs485.enabled(), rs485.rtsOnSend(), rs485.rtsAfterSend(),
                            rs485.receiveDuringTransmit(), rs485.delayBeforeSendMillis(),
                            rs485.delayAfterSendMillis());
                }
                return null;
            });
            if (!settingsApplied) {
                settingsApplied = true;
                // A device left at speed 0 kept its lines down through the open, and the first
                // speed raised them: the choices made at open are made again.
                SerialPortSettings again = settings.withDtrAtOpen(dtrAtOpen).withRtsAtOpen(rtsAtOpen);
                if (setsLines(again)) {
                    applyLinesAtOpen(serial, handle, again);
                }
            }
        }
    }

    /**
     * The device's settings, with the line choices the port was opened with; the RS-485 mode only
     * where the driver has one and it is on.
     */
    @Override
    public SerialPortSettings querySettings() throws IOException {
        int[] line = new int[5];
        int[] rs485 = new int[6];
        boolean rs485On;
        boolean dropLines;
        SerialPortSettings.LineAtOpen dtr;
        SerialPortSettings.LineAtOpen rts;
        synchronized (settingsLock) {
            dropLines = DeviceErrors.translated("Cannot read the line settings of " + name, () -> {
                serial.nGetLine(handle, line);
                return serial.nDropsLinesOnClose(handle);
            });
            rs485On = readRs485(rs485);
            dtr = dtrAtOpen;
            rts = rtsAtOpen;
        }
        SerialPortSettings.Parity parity = SerialPortSettings.Parity.NONE;
        for (SerialPortSettings.Parity p : SerialPortSettings.Parity.values()) {
            if (p.letter() == line[3]) {
                parity = p;
            }
        }
        SerialPortSettings.StopBits stop = line[2] == 20 ? SerialPortSettings.StopBits.TWO
                : line[2] == 15 ? SerialPortSettings.StopBits.ONE_POINT_FIVE : SerialPortSettings.StopBits.ONE;
        SerialPortSettings.FlowControl flow = line[4] == 1 ? SerialPortSettings.FlowControl.RTSCTS
                : line[4] == 2 ? SerialPortSettings.FlowControl.XONXOFF : SerialPortSettings.FlowControl.NONE;
        SerialPortSettings settings = new SerialPortSettings(line[0], line[1], parity, stop, flow)
                .withErrorMarks(serial.nErrorMarks(handle)).withDtrAtOpen(dtr).withRtsAtOpen(rts)
                .withDropLinesOnClose(dropLines);
        return rs485On
                ? settings.withRs485(new Rs485Settings(true, rs485[1] != 0, rs485[2] != 0, rs485[3] != 0, rs485[4],
                        rs485[5]))
                : settings;
    }

    /** The driver's RS-485 mode into {@code out}; false where it has none or it is off. */
    private boolean readRs485(int[] out) {
        try {
            serial.nGetRs485(handle, out);
            return out[0] != 0;
        } catch (UnsupportedCommOperationException e) {
            return false; // the driver has no RS-485 mode
        }
    }

    /** A native call whose refusal ({@link UnsupportedCommOperationException}) becomes the API's. */
    private static <T> T supported(NativeCall<T> call) throws IOException {
        try {
            return call.call();
        } catch (UnsupportedCommOperationException e) {
            throw new UnsupportedPortOperationException(e.getMessage(), e);
        }
    }

    private interface NativeCall<T> {
        T call() throws IOException, UnsupportedCommOperationException;
    }

    private static void checkDelay(int millis) {
        if (millis < 0 || millis > Rs485Settings.MAX_DELAY_MILLIS) {
            throw new IllegalArgumentException(
                    "RS-485 delays must be 0 to " + Rs485Settings.MAX_DELAY_MILLIS + " ms: " + millis);
        }
    }

    private static int stopBitsTenths(SerialPortSettings.StopBits stop) {
        switch (stop) {
            case ONE_POINT_FIVE:
                return 15;
            case TWO:
                return 20;
            default:
                return 10;
        }
    }

    private static int flowCode(SerialPortSettings.FlowControl flow) {
        switch (flow) {
            case RTSCTS:
                return 1;
            case XONXOFF:
                return 2;
            default:
                return 0;
        }
    }

    @Override
    public int inputQueueSize() {
        return serial.nInputQueue(handle);
    }

    @Override
    public int outputQueueSize() throws IOException {
        return supported(() -> serial.nOutputQueue(handle));
    }

    @Override
    public void purge(boolean input, boolean output) {
        serial.nPurge(handle, input, output);
    }

    @Override
    public void sendBreak(int millis) throws IOException {
        supported(() -> {
            serial.nSendBreakMillis(handle, millis);
            return null;
        });
    }

    @Override
    public void setBreak(boolean on) throws IOException {
        supported(() -> {
            serial.nSetBreak(handle, on);
            return null;
        });
    }

    @Override
    public void switchParityAfterDrain(SerialPortSettings.Parity parity) throws IOException {
        supported(() -> {
            NativeLineCalls.nSetParityAfterDrain(handle, parity.letter());
            return null;
        });
    }

    @Override
    public DriverCounters driverCounters() throws IOException {
        long[] out = new long[5];
        supported(() -> {
            NativeLineCalls.nDriverCounters(handle, out);
            return null;
        });
        return new DriverCounters(out[0], out[1], out[2], out[3], out[4]);
    }

    @Override
    public void setLowLatency(boolean on) throws IOException {
        supported(() -> {
            serial.nSetLowLatency(handle, on);
            return null;
        });
    }

    @Override
    public boolean isLowLatency() throws IOException {
        return supported(() -> serial.nGetLowLatency(handle));
    }

    @Override
    public boolean isPseudoTerminal() {
        return pseudoTerminal;
    }

    @Override
    public void sendBreak() throws IOException {
        DeviceErrors.translated("Cannot send a break on " + name, () -> {
            serial.nativeSendBreak(handle);
            return null;
        });
    }

    @Override
    public void setDTR(boolean on) throws IOException {
        DeviceErrors.translated(modemLineFailure("set DTR on"), () -> {
            serial.nativeSetDTR(handle, on);
            return null;
        });
    }

    @Override
    public void setRTS(boolean on) throws IOException {
        DeviceErrors.translated(modemLineFailure("set RTS on"), () -> {
            serial.nativeSetRTS(handle, on);
            return null;
        });
    }

    private String modemLineFailure(String action) {
        return "Cannot " + action + " " + name
                + (pseudoTerminal ? ": a pseudo-terminal has no modem control lines" : ": the device refused it");
    }

    @Override
    public int modemStatusFlags() throws IOException {
        return DeviceErrors.translated("Cannot read the modem lines of " + name, () -> serial.nModemLines(handle));
    }

    @Override
    public int takeBreakCount() {
        return serial.nCheckBreak(handle);
    }

    @Override
    public int takeParityErrorCount() {
        return serial.nCheckParityErrors(handle);
    }

    @Override
    public boolean errorCountsAvailable() {
        return serial.nErrorCountsAvailable(handle);
    }

    /** Closes the port, and then wakes every waiter registered for a notification, so it sees the close. */
    @Override
    public void close() {
        try {
            serial.closeNativePort(handle);
        } finally {
            NOTICES.closed(handle);
        }
    }
}
