// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import java.io.IOException;
import java.io.InputStream;
import java.io.InterruptedIOException;
import java.io.OutputStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.Objects;
import java.util.concurrent.CopyOnWriteArrayList;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicLong;
import java.util.regex.Pattern;
import tessera.comm.UnsupportedCommOperationException;

/**
 * An open serial port.
 *
 * <pre>{@code
 * try (SerialPort port = SerialPort.open("/dev/ttyS0", SerialPortSettings.DEFAULT.withBaudRate(115200))) {
 *     port.getOutputStream().write("AT\r".getBytes(StandardCharsets.US_ASCII));
 *     int n = port.getInputStream().read(buffer);
 * }
 * }</pre>
 *
 * Opening applies the settings in raw receive mode and starts the port's receive thread, which
 * moves incoming bytes into the port's receive buffer for the whole life of the port. Adding a
 * listener starts an event thread as well. {@link #close} stops both and waits for them. Any use
 * after close throws {@link IOException}; settings the device does not support throw
 * {@link UnsupportedCommOperationException} and change nothing.
 *
 * <p>When the device hangs up (for example the far end of a pseudo-terminal closes), reads
 * return what was received before, then end of stream (-1); the port then closes itself.
 */
public final class SerialPort implements AutoCloseable {
    private static final int JOIN_MILLIS = 5000;
    private static final Pattern PSEUDO_TERMINAL =
            Pattern.compile("/dev/pts/\\d+|/dev/(pty|tty)[p-za-e][0-9a-f]");

    private final String name;
    private final HalcyonSerial serial = new HalcyonSerial();
    private final int handle;
    private final boolean pseudoTerminal;
    private final Thread receiveThread;
    private final AtomicBoolean nativeClosed = new AtomicBoolean();
    private final AtomicBoolean closeRequested = new AtomicBoolean();
    private final CopyOnWriteArrayList<SerialPortListener> listeners = new CopyOnWriteArrayList<>();
    private final Object settingsLock = new Object();
    private final InputStream input = new PortInputStream();
    private final OutputStream output = new PortOutputStream();

    private volatile boolean closed;
    private volatile boolean hungUp;
    private volatile int receiveResult = Integer.MIN_VALUE;
    private volatile int readTimeoutMillis;
    /** Bytes handed out by {@link #read}, so the event thread can tell new data from old. */
    private final AtomicLong bytesRead = new AtomicLong();
    private Thread eventThread; // guarded by listeners

    private SerialPort(String name, int handle, boolean pseudoTerminal) {
        this.name = name;
        this.handle = handle;
        this.pseudoTerminal = pseudoTerminal;
        this.receiveThread = new Thread(this::receiveLoop, "halcyon-receive " + name);
        this.receiveThread.setDaemon(true);
    }

    /** Opens the port with {@link SerialPortSettings#DEFAULT}. */
    public static SerialPort open(String name) throws IOException {
        try {
            return open(name, SerialPortSettings.DEFAULT);
        } catch (UnsupportedCommOperationException e) {
            throw new IOException(name + ": the device refuses " + SerialPortSettings.DEFAULT + ": "
                    + e.getMessage(), e);
        }
    }

    /**
     * Opens the port exclusively, applies {@code settings} and starts receiving.
     *
     * @throws NoSuchPortException the port does not exist
     * @throws PortInUseException another program (or another open in this one) holds the port
     * @throws UnsupportedCommOperationException a setting is not supported; the port is closed again
     * @throws IOException the port cannot be opened or is not a serial device
     */
    public static SerialPort open(String name, SerialPortSettings settings)
            throws IOException, UnsupportedCommOperationException {
        Objects.requireNonNull(name, "name");
        Objects.requireNonNull(settings, "settings");
        Path path = Paths.get(name);
        if (Files.isDirectory(path) || Files.isRegularFile(path)) {
            throw new IOException(name + " is not a serial device");
        }
        HalcyonSerial opener = new HalcyonSerial();
        int handle = opener.openNativePort(name);
        if (handle <= 0) {
            throw openFailure(name, handle);
        }
        SerialPort port = new SerialPort(name, handle, isPseudoTerminal(path));
        boolean started = false;
        try {
            port.applySettings(settings);
            port.receiveThread.start();
            started = true;
        } catch (RuntimeException | UnsupportedCommOperationException e) {
            throw e;
        } catch (Exception e) {
            throw new IOException(name + ": " + e.getMessage(), e);
        } finally {
            if (!started) {
                // No receive thread ran: close releases the device itself.
                port.closed = true;
                port.closeNative();
            }
        }
        return port;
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
                return new IOException("Permission denied: " + name);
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

    /** The name the port was opened with. */
    public String getName() {
        return name;
    }

    /** True until {@link #close} or a hang-up of the device. */
    public boolean isOpen() {
        return !closed && !nativeClosed.get();
    }

    /** True when the device is a pseudo-terminal, which has no modem lines and no breaks. */
    public boolean isPseudoTerminal() {
        return pseudoTerminal;
    }

    /** Received bytes; reads block as set by {@link #setReadTimeout}. Closing it closes the port. */
    public InputStream getInputStream() {
        return input;
    }

    /** Bytes to send; writes return once the device has taken every byte. Closing it closes the port. */
    public OutputStream getOutputStream() {
        return output;
    }

    /**
     * How long a read of the input stream waits for the first byte: 0 (the default) waits
     * without limit; a positive value makes a read that receives nothing in that time throw
     * {@link InterruptedIOException}.
     */
    public void setReadTimeout(int millis) {
        if (millis < 0) {
            throw new IllegalArgumentException("read timeout must be 0 or positive: " + millis);
        }
        readTimeoutMillis = millis;
    }

    public int getReadTimeout() {
        return readTimeoutMillis;
    }

    /**
     * Reads up to {@code length} received bytes. {@code timeoutMillis} 0 returns at once with
     * what has been received; positive waits up to that long for the first byte; negative waits
     * without limit. Returns the count (0 when nothing came in time), or -1 when the device hung
     * up and every byte received before has been read.
     */
    public int read(byte[] buffer, int offset, int length, int timeoutMillis) throws IOException {
        return read(buffer, offset, length, timeoutMillis, 1);
    }

    /**
     * Reads until {@code minimum} bytes (at most {@code length}) have been received, or the
     * framing byte ({@link #setFramingByte}) has been received, whichever comes first. With a
     * positive {@code timeoutMillis} the read also ends after its first wait for more bytes,
     * which lasts at most that long; with a negative one it waits without limit; with 0 it
     * returns at once. Returns the count, or -1 as {@link #read(byte[], int, int, int)}.
     */
    public int read(byte[] buffer, int offset, int length, int timeoutMillis, int minimum) throws IOException {
        Objects.checkFromIndexSize(offset, length, buffer.length);
        if (minimum < 1) {
            throw new IllegalArgumentException("minimum must be at least 1: " + minimum);
        }
        if (hungUp && available() == 0) {
            return -1;
        }
        ensureOpen();
        if (length == 0) {
            return 0;
        }
        // Threshold -1 without a time limit: at least one byte (the library's own rule).
        int threshold = timeoutMillis < 0 && minimum == 1 ? -1 : minimum;
        if (timeoutMillis == 0) {
            return readOnce(buffer, offset, length, 0, threshold);
        }
        // The library's wait also ends on a wake-up that brought nothing for this read (a
        // broadcast for another reason, or a framing byte already taken); such a read returns 0
        // and is repeated here until bytes come or the caller's time is up.
        long deadline = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(Math.max(timeoutMillis, 0));
        for (;;) {
            int wait = -1;
            if (timeoutMillis > 0) {
                long left = TimeUnit.NANOSECONDS.toMillis(deadline - System.nanoTime() + 999_999);
                if (left <= 0) {
                    return 0;
                }
                wait = (int) Math.min(left, Integer.MAX_VALUE);
            }
            int n = readOnce(buffer, offset, length, wait, threshold);
            if (n != 0) {
                return n;
            }
        }
    }

    /** One read in the library; -1 once the device has hung up and the port is released. */
    private int readOnce(byte[] buffer, int offset, int length, int timeout, int threshold) throws IOException {
        try {
            int n = serial.read(handle, buffer, offset, length, timeout, threshold);
            bytesRead.addAndGet(n);
            return n;
        } catch (RuntimeException e) {
            throw e;
        } catch (Exception e) {
            if (hungUp) {
                return -1;
            }
            throw asIOException(e);
        }
    }

    /** Bytes received and not yet read. */
    public int available() throws IOException {
        if (nativeClosed.get()) {
            if (hungUp) {
                return 0;
            }
            ensureOpen();
        }
        try {
            return serial.available(handle);
        } catch (RuntimeException e) {
            throw e;
        } catch (Exception e) {
            if (hungUp) {
                return 0;
            }
            throw asIOException(e);
        }
    }

    /** Sends all {@code length} bytes; returns once the device has taken them. */
    public void write(byte[] data, int offset, int length) throws IOException {
        Objects.checkFromIndexSize(offset, length, data.length);
        ensureOpen();
        if (length == 0) {
            return;
        }
        serial.write(handle, data, offset, length);
    }

    /** Waits until every byte written so far has been transmitted. */
    public void drain() throws IOException {
        ensureOpen();
        if (serial.flush(handle) != 0) {
            throw new IOException(name + ": waiting for output to drain failed");
        }
    }

    /**
     * Applies new line settings. Bytes received but not yet read and bytes not yet sent are
     * discarded, as the device changes its settings.
     *
     * @throws UnsupportedCommOperationException the device does not support a setting; nothing
     *     was changed
     */
    public void setSettings(SerialPortSettings settings) throws IOException, UnsupportedCommOperationException {
        Objects.requireNonNull(settings, "settings");
        ensureOpen();
        applySettings(settings);
    }

    private void applySettings(SerialPortSettings settings) throws UnsupportedCommOperationException {
        int dataBits;
        switch (settings.dataBits()) {
            case 5:
                dataBits = SerialConstants.DATABITS_5;
                break;
            case 6:
                dataBits = SerialConstants.DATABITS_6;
                break;
            case 7:
                dataBits = SerialConstants.DATABITS_7;
                break;
            case 8:
                dataBits = SerialConstants.DATABITS_8;
                break;
            default:
                throw new UnsupportedCommOperationException("databit value not supported");
        }
        if (settings.baudRate() <= 0) {
            // -1 would mean "keep the current speed" to the device.
            throw new UnsupportedCommOperationException("Baud rate not supported");
        }
        int stopBits;
        switch (settings.stopBits()) {
            case ONE_POINT_FIVE:
                stopBits = SerialConstants.STOPBITS_1_5;
                break;
            case TWO:
                stopBits = SerialConstants.STOPBITS_2;
                break;
            default:
                stopBits = SerialConstants.STOPBITS_1;
        }
        int parity;
        switch (settings.parity()) {
            case EVEN:
                parity = SerialConstants.PARITY_EVEN;
                break;
            case ODD:
                parity = SerialConstants.PARITY_ODD;
                break;
            default:
                parity = SerialConstants.PARITY_NONE;
        }
        int flow;
        switch (settings.flowControl()) {
            case RTSCTS:
                flow = SerialConstants.FLOWCONTROL_RTSCTS_IN | SerialConstants.FLOWCONTROL_RTSCTS_OUT;
                break;
            case XONXOFF:
                flow = SerialConstants.FLOWCONTROL_XONXOFF_IN | SerialConstants.FLOWCONTROL_XONXOFF_OUT;
                break;
            default:
                flow = SerialConstants.FLOWCONTROL_NONE;
        }
        synchronized (settingsLock) {
            serial.setNativeSerialPortParams(handle, 1, settings.baudRate(), dataBits, stopBits, parity, flow);
        }
    }

    /** The settings the device holds now. */
    public SerialPortSettings getSettings() throws IOException {
        ensureOpen();
        synchronized (settingsLock) {
            int baud = serial.nativeGetBaudRate(handle);
            int data = serial.nativeGetDataBits(handle);
            int stop = serial.nativeGetStopBits(handle);
            int par = serial.nativeGetParity(handle);
            int flow = serial.nativeGetFlowctrl(handle);
            SerialPortSettings.StopBits stopBits = stop == SerialConstants.STOPBITS_2
                    ? SerialPortSettings.StopBits.TWO
                    : stop == SerialConstants.STOPBITS_1_5 ? SerialPortSettings.StopBits.ONE_POINT_FIVE
                    : SerialPortSettings.StopBits.ONE;
            SerialPortSettings.Parity parity = par == SerialConstants.PARITY_EVEN
                    ? SerialPortSettings.Parity.EVEN
                    : par == SerialConstants.PARITY_ODD ? SerialPortSettings.Parity.ODD
                    : SerialPortSettings.Parity.NONE;
            int hardware = SerialConstants.FLOWCONTROL_RTSCTS_IN | SerialConstants.FLOWCONTROL_RTSCTS_OUT;
            int software = SerialConstants.FLOWCONTROL_XONXOFF_IN | SerialConstants.FLOWCONTROL_XONXOFF_OUT;
            SerialPortSettings.FlowControl flowControl = (flow & hardware) != 0
                    ? SerialPortSettings.FlowControl.RTSCTS
                    : (flow & software) != 0 ? SerialPortSettings.FlowControl.XONXOFF
                    : SerialPortSettings.FlowControl.NONE;
            int dataBits = data == SerialConstants.DATABITS_5 ? 5
                    : data == SerialConstants.DATABITS_6 ? 6
                    : data == SerialConstants.DATABITS_7 ? 7 : 8;
            return new SerialPortSettings(baud, dataBits, parity, stopBits, flowControl);
        }
    }

    /**
     * Sends a break (the line held in the break condition for about a quarter of a second).
     *
     * @throws UnsupportedCommOperationException the device cannot send breaks (a pseudo-terminal)
     */
    public void sendBreak() throws IOException, UnsupportedCommOperationException {
        ensureOpen();
        if (pseudoTerminal) {
            throw new UnsupportedCommOperationException("a pseudo-terminal does not support breaks");
        }
        serial.nativeSendBreak(handle);
    }

    /** Raises or lowers DTR; a device without modem lines throws {@link IOException}. */
    public void setDTR(boolean on) throws IOException {
        ensureOpen();
        serial.nativeSetDTR(handle, on);
    }

    /** Raises or lowers RTS; a device without modem lines throws {@link IOException}. */
    public void setRTS(boolean on) throws IOException {
        ensureOpen();
        serial.nativeSetRTS(handle, on);
    }

    /** The modem lines now; all off for a device without modem lines. */
    public ModemStatus getModemStatus() throws IOException {
        ensureOpen();
        return new ModemStatus(serial.getStatusFlags(handle));
    }

    /**
     * Makes a blocking read return as soon as {@code value} (0 to 255) has been received, for
     * example a line end, instead of waiting for more bytes.
     */
    public void setFramingByte(int value) throws IOException {
        if (value < 0 || value > 255) {
            throw new IllegalArgumentException("framing byte must be 0 to 255: " + value);
        }
        ensureOpen();
        serial.nSetFramingByte(handle, value);
    }

    /**
     * Breaks received since the last call (or the last {@link SerialPortEvent.Type#BREAK} event:
     * while listeners are registered, the event thread collects the count).
     */
    public int takeBreakCount() throws IOException {
        ensureOpen();
        return serial.nCheckBreak(handle);
    }

    /** Parity and framing errors received since the last call or event; see {@link #takeBreakCount}. */
    public int takeParityErrorCount() throws IOException {
        ensureOpen();
        return serial.nCheckParityErrors(handle);
    }

    /** Registers a listener; the first one starts the port's event thread. */
    public void addListener(SerialPortListener listener) throws IOException {
        Objects.requireNonNull(listener, "listener");
        ensureOpen();
        synchronized (listeners) {
            listeners.add(listener);
            if (eventThread == null) {
                eventThread = new Thread(this::eventLoop, "halcyon-events " + name);
                eventThread.setDaemon(true);
                eventThread.start();
            }
        }
    }

    public void removeListener(SerialPortListener listener) {
        listeners.remove(listener);
    }

    /** The result of the receive loop: 0 after a close, -1 after a device failure, else none yet. */
    int receiveResult() {
        return receiveResult;
    }

    Thread receiveThread() {
        return receiveThread;
    }

    Thread eventThread() {
        synchronized (listeners) {
            return eventThread;
        }
    }

    /**
     * Closes the port: a blocked read ends with {@link IOException}, the receive and event
     * threads end and are waited for, and the device is released. Calling it again does nothing.
     */
    @Override
    public void close() throws IOException {
        if (!closeRequested.compareAndSet(false, true)) {
            return;
        }
        closed = true;
        closeNative();
        Thread events;
        synchronized (listeners) {
            events = eventThread;
        }
        join(receiveThread);
        join(events);
    }

    private static void join(Thread thread) throws InterruptedIOException {
        if (thread == null || thread == Thread.currentThread() || thread.getState() == Thread.State.NEW) {
            return;
        }
        try {
            thread.join(JOIN_MILLIS);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            throw new InterruptedIOException("interrupted while closing the port");
        }
    }

    private void closeNative() {
        if (nativeClosed.compareAndSet(false, true)) {
            serial.closeNativePort(handle);
        }
    }

    private void ensureOpen() throws IOException {
        if (closed) {
            throw new IOException("Port " + name + " is closed");
        }
        if (nativeClosed.get()) {
            throw new IOException("Port " + name + " hung up");
        }
    }

    private static IOException asIOException(Exception e) {
        return e instanceof IOException ? (IOException) e : new IOException(e.getMessage(), e);
    }

    /** Body of the receive thread. */
    private void receiveLoop() {
        int result;
        try {
            result = serial.nReaderThread(handle);
        } catch (Exception e) {
            result = -1; // closed before the loop began
        }
        receiveResult = result;
        if (closed) {
            return;
        }
        // The device hung up or failed. Let readers take what was received, then release it.
        hungUp = true;
        try {
            while (!closed && serial.available(handle) > 0) {
                Thread.sleep(200);
            }
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        } catch (Exception e) {
            // closed meanwhile
        }
        closeNative();
    }

    /** Body of the event thread: turns changes of the receive state into listener calls. */
    private void eventLoop() {
        long lastReceived = 0;
        ModemStatus lastStatus = new ModemStatus(0);
        try {
            lastStatus = new ModemStatus(serial.getStatusFlags(handle));
        } catch (Exception e) {
            // reported by the first wait below
        }
        while (!closed && !nativeClosed.get()) {
            int available;
            long received;
            int breaks;
            int errors;
            ModemStatus status;
            try {
                serial.nWaitForEvent(handle);
                // Bytes read before the count was taken: a read in between makes the total
                // come out low, which at worst delays an event to the next wake-up.
                long readBefore = bytesRead.get();
                available = serial.available(handle);
                received = readBefore + available;
                breaks = serial.nCheckBreak(handle);
                errors = serial.nCheckParityErrors(handle);
                status = pseudoTerminal ? lastStatus : new ModemStatus(serial.getStatusFlags(handle));
            } catch (Exception e) {
                break; // the port was closed
            }
            if (breaks > 0) {
                fire(new SerialPortEvent(this, SerialPortEvent.Type.BREAK, breaks, status, status));
            }
            if (errors > 0) {
                fire(new SerialPortEvent(this, SerialPortEvent.Type.PARITY_ERROR, errors, status, status));
            }
            if (!status.equals(lastStatus)) {
                fire(new SerialPortEvent(this, SerialPortEvent.Type.MODEM_LINES, 0, lastStatus, status));
                lastStatus = status;
            }
            if (available > 0 && received > lastReceived) {
                fire(new SerialPortEvent(this, SerialPortEvent.Type.DATA_AVAILABLE, available, status, status));
                lastReceived = received;
            }
        }
        if (hungUp && !closed) {
            fire(new SerialPortEvent(this, SerialPortEvent.Type.HANGUP, 0, lastStatus, lastStatus));
        }
    }

    private void fire(SerialPortEvent event) {
        for (SerialPortListener listener : listeners) {
            try {
                listener.serialEvent(event);
            } catch (RuntimeException e) {
                System.getLogger(SerialPort.class.getName())
                        .log(System.Logger.Level.WARNING, "serial port listener failed on " + event, e);
            }
        }
    }

    @Override
    public String toString() {
        return "SerialPort[" + name + (isOpen() ? "" : ", closed") + "]";
    }

    private final class PortInputStream extends InputStream {
        @Override
        public int read() throws IOException {
            byte[] one = new byte[1];
            int n = read(one, 0, 1);
            return n < 0 ? -1 : one[0] & 0xFF;
        }

        @Override
        public int read(byte[] buffer, int offset, int length) throws IOException {
            Objects.checkFromIndexSize(offset, length, buffer.length);
            if (length == 0) {
                return 0;
            }
            int timeout = readTimeoutMillis;
            int n = SerialPort.this.read(buffer, offset, length, timeout == 0 ? -1 : timeout);
            if (n == 0) {
                throw new InterruptedIOException("Read timed out after " + timeout + " ms on " + name);
            }
            return n;
        }

        @Override
        public int available() throws IOException {
            return SerialPort.this.available();
        }

        @Override
        public void close() throws IOException {
            SerialPort.this.close();
        }
    }

    private final class PortOutputStream extends OutputStream {
        @Override
        public void write(int b) throws IOException {
            SerialPort.this.write(new byte[] {(byte) b}, 0, 1);
        }

        @Override
        public void write(byte[] data, int offset, int length) throws IOException {
            SerialPort.this.write(data, offset, length);
        }

        /** Waits until the bytes written have been transmitted. */
        @Override
        public void flush() throws IOException {
            drain();
        }

        @Override
        public void close() throws IOException {
            SerialPort.this.close();
        }
    }
}
