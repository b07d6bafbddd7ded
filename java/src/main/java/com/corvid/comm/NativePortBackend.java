// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import java.io.IOException;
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
    private static final Pattern PSEUDO_TERMINAL =
            Pattern.compile("/dev/pts/\\d+|/dev/(pty|tty)[p-za-e][0-9a-f]");

    private final String name;
    private final HalcyonSerial serial = new HalcyonSerial();
    private final int handle;
    private final boolean pseudoTerminal;
    /** Keeps the five values of {@link #querySettings} from mixing two settings. */
    private final Object settingsLock = new Object();

    private NativePortBackend(String name, int handle, boolean pseudoTerminal) {
        this.name = name;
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
        Path path = Paths.get(name);
        // Only a path is checked here. A bare name (COM1) may be a logical name that the library
        // translates through the session's port map, so a file of that name in the working
        // directory says nothing about it; a bare name the map does not have, opened as a file,
        // is refused when the line settings cannot be applied to it.
        if (name.contains("/") && (Files.isDirectory(path) || Files.isRegularFile(path))) {
            throw new IOException(name + " is not a serial device");
        }
        NativeDiagnostics.routeToLogger();
        int handle = new HalcyonSerial().openNativePort(name);
        if (handle <= 0) {
            throw openFailure(name, handle);
        }
        return new NativePortBackend(name, handle, isPseudoTerminal(path));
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
                return new PortInUseException("Port in use: " + name);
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

    @Override
    public int read(byte[] buffer, int offset, int length, int timeoutMillis, int threshold) {
        return serial.read(handle, buffer, offset, length, timeoutMillis, threshold);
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
    public int write(byte[] data, int offset, int length, int timeoutMillis) throws IOException {
        return DeviceErrors.translated("Cannot write to " + name + ": the device failed or the port was closed",
                () -> serial.nWriteTimed(handle, data, offset, length, timeoutMillis));
    }

    /** Waits on the driver's output queue with close in the poll set: a close ends the wait. */
    @Override
    public void drain() {
        serial.nDrain(handle, -1);
    }

    @Override
    public boolean drain(int timeoutMillis) {
        return serial.nDrain(handle, timeoutMillis);
    }

    /**
     * Applies the settings through the line-control entry point (any rate, mark and space parity,
     * read back and checked) and then the RS-485 mode, if any; when the RS-485 mode is refused,
     * the previous line settings are put back.
     */
    @Override
    public void applySettings(SerialPortSettings settings) throws IOException, UnsupportedCommOperationException {
        SerialPortSettingsCodes.of(settings); // refuses what no device can hold, touching nothing
        Rs485Settings rs485 = settings.rs485();
        if (rs485 != null) {
            checkDelay(rs485.delayBeforeSendMillis());
            checkDelay(rs485.delayAfterSendMillis());
        }
        synchronized (settingsLock) {
            SerialPortSettings previous = rs485 == null ? null : querySettings();
            serial.nApplyLineMarks(handle, settings.baudRate(), settings.dataBits(),
                    stopBitsTenths(settings.stopBits()), settings.parity().letter(), flowCode(settings.flowControl()),
                    settings.errorMarks());
            if (rs485 == null) {
                return;
            }
            try {
                serial.nSetRs485(handle, rs485.enabled(), rs485.rtsOnSend(), rs485.rtsAfterSend(),
                        rs485.receiveDuringTransmit(), rs485.delayBeforeSendMillis(), rs485.delayAfterSendMillis());
            } catch (Exception e) {
                serial.nApplyLineMarks(handle, previous.baudRate(), previous.dataBits(),
                        stopBitsTenths(previous.stopBits()), previous.parity().letter(),
                        flowCode(previous.flowControl()), previous.errorMarks());
                throw e;
            }
        }
    }

    /** The device's settings; the RS-485 mode only where the driver has one and it is on. */
    @Override
    public SerialPortSettings querySettings() throws IOException {
        int[] line = new int[5];
        int[] rs485 = new int[6];
        boolean rs485On;
        synchronized (settingsLock) {
            DeviceErrors.translated("Cannot read the line settings of " + name, () -> {
                serial.nGetLine(handle, line);
                return null;
            });
            try {
                serial.nGetRs485(handle, rs485);
                rs485On = rs485[0] != 0;
            } catch (UnsupportedCommOperationException e) {
                rs485On = false; // the driver has no RS-485 mode
            }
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
        SerialPortSettings settings =
                new SerialPortSettings(line[0], line[1], parity, stop, flow).withErrorMarks(serial.nErrorMarks(handle));
        return rs485On
                ? settings.withRs485(new Rs485Settings(true, rs485[1] != 0, rs485[2] != 0, rs485[3] != 0, rs485[4],
                        rs485[5]))
                : settings;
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
    public int outputQueueSize() throws UnsupportedCommOperationException {
        return serial.nOutputQueue(handle);
    }

    @Override
    public void purge(boolean input, boolean output) {
        serial.nPurge(handle, input, output);
    }

    @Override
    public void sendBreak(int millis) throws UnsupportedCommOperationException {
        serial.nSendBreakMillis(handle, millis);
    }

    @Override
    public void setBreak(boolean on) throws UnsupportedCommOperationException {
        serial.nSetBreak(handle, on);
    }

    @Override
    public void setLowLatency(boolean on) throws UnsupportedCommOperationException {
        serial.nSetLowLatency(handle, on);
    }

    @Override
    public boolean isLowLatency() throws UnsupportedCommOperationException {
        return serial.nGetLowLatency(handle);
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
    public void setFramingByte(int value) {
        serial.nSetFramingByte(handle, value);
    }

    @Override
    public void clearFramingByte() {
        serial.nClearFramingByte(handle);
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

    @Override
    public void waitForEvent() {
        serial.nWaitForEvent(handle);
    }

    @Override
    public void close() {
        serial.closeNativePort(handle);
    }
}
