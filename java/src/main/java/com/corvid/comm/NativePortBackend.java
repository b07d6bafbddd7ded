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
        if (Files.isDirectory(path) || Files.isRegularFile(path)) {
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
    public int write(byte[] data, int offset, int length, int timeoutMillis) throws IOException {
        return DeviceErrors.translated("Cannot write to " + name + ": the device failed or the port was closed",
                () -> serial.nWriteTimed(handle, data, offset, length, timeoutMillis));
    }

    @Override
    public void drain() throws IOException {
        if (serial.flush(handle) != 0) {
            throw new IOException(name + ": waiting for output to drain failed");
        }
    }

    @Override
    public void applySettings(SerialPortSettings settings) throws IOException, UnsupportedCommOperationException {
        SerialPortSettingsCodes codes = SerialPortSettingsCodes.of(settings);
        synchronized (settingsLock) {
            try {
                serial.setNativeSerialPortParams(handle, 1, codes.baudRate(), codes.dataBits(), codes.stopBits(),
                        codes.parity(), codes.flowControl());
            } catch (UnsupportedCommOperationException | RuntimeException e) {
                throw e;
            } catch (Exception e) {
                // The library's IOException, undeclared by the native method.
                throw new IOException("Cannot apply the line settings to " + name, e);
            }
        }
    }

    @Override
    public SerialPortSettings querySettings() throws IOException {
        SerialPortSettingsCodes codes;
        synchronized (settingsLock) {
            codes = DeviceErrors.translated("Cannot read the line settings of " + name,
                    () -> new SerialPortSettingsCodes(serial.nativeGetBaudRate(handle),
                            serial.nativeGetDataBits(handle), serial.nativeGetStopBits(handle),
                            serial.nativeGetParity(handle), serial.nativeGetFlowctrl(handle)));
        }
        return codes.toSettings();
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
        return DeviceErrors.translated("Cannot read the modem lines of " + name, () -> serial.getStatusFlags(handle));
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
    public void waitForEvent() {
        serial.nWaitForEvent(handle);
    }

    @Override
    public void close() {
        serial.closeNativePort(handle);
    }
}
