// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import java.io.IOException;
import java.io.InputStream;
import java.io.InterruptedIOException;
import java.io.OutputStream;
import java.util.Objects;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicLong;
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
 *
 * <p>Thread-safety: a port may be used from several threads at once: one reading while another
 * writes and a third drives the lines or changes the settings. {@link #close} may come from any
 * thread at any time; it ends blocked reads with {@link IOException}. Concurrent reads each take
 * some of the bytes, in no defined share.
 */
public final class SerialPort implements AutoCloseable {
    // The port runs on a PortBackend, which reaches the device; the port itself holds the
    // timeouts, the streams, the receive thread, the listeners (PortEventDispatcher) and the
    // close and hang-up rules, the same for every backend.
    private static final int JOIN_MILLIS = 5000;

    private final String name;
    private final PortBackend backend;
    private final Thread receiveThread;
    private final AtomicBoolean deviceReleased = new AtomicBoolean();
    private final AtomicBoolean closeRequested = new AtomicBoolean();
    private final PortEventDispatcher events;
    private final InputStream input = new PortInputStream();
    private final OutputStream output = new PortOutputStream();

    private volatile boolean closed;
    private volatile boolean hungUp;
    private volatile int receiveResult = Integer.MIN_VALUE;
    private volatile int readTimeoutMillis;
    /** Bytes handed out by {@link #read}, so the event thread can tell new data from old. */
    private final AtomicLong bytesRead = new AtomicLong();

    private SerialPort(String name, PortBackend backend) {
        this.name = name;
        this.backend = backend;
        this.events = new PortEventDispatcher(this, backend, bytesRead::get);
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
     * <p>Besides a local device, {@code name} may name a port on another machine:
     * <ul>
     * <li>{@code rfc2217://HOST:PORT} connects to a telnet serial port server (RFC 2217, as
     * ser2net's {@code telnet(rfc2217)} accepter offers). Settings, DTR, RTS and breaks go to the
     * server, which answers each; a setting it refuses, sets differently, or does not answer in
     * time throws {@link UnsupportedCommOperationException} naming what the server set (DTR and
     * RTS throw {@link IOException}, as a local device without modem lines does). Modem lines,
     * received breaks and parity or framing errors reach the listeners and counters as they do
     * for a local port.
     * <li>{@code socket://HOST:PORT} carries the bytes alone over a plain TCP connection. Settings,
     * DTR, RTS and breaks are accepted and have no effect on the far side; the modem lines read
     * all off.
     * </ul>
     * Options follow a {@code ?}, joined by {@code &}: {@code connect=MS} (connect timeout,
     * default 5000) and, for rfc2217, {@code timeout=MS} (how long each answer of the server is
     * waited for, default 3000). A host in IPv6 form goes in brackets. When the connection drops,
     * reads return every byte received before, then end of stream; writes throw
     * {@link IOException}; listeners get {@link SerialPortEvent.Type#HANGUP}.
     *
     * @param name a device path, {@code rfc2217://HOST:PORT} or {@code socket://HOST:PORT}
     * @param settings the line settings to apply
     * @return the open port
     * @throws NoSuchPortException the port does not exist
     * @throws PortInUseException another program (or another open in this one) holds the port
     * @throws UnsupportedCommOperationException a setting is not supported; the port is closed again
     * @throws IOException the port cannot be opened or is not a serial device; for a URL: it is
     *     malformed, the host is unknown, the connection is refused or times out, or the server
     *     refuses serial port control
     */
    public static SerialPort open(String name, SerialPortSettings settings)
            throws IOException, UnsupportedCommOperationException {
        Objects.requireNonNull(name, "name");
        Objects.requireNonNull(settings, "settings");
        return open(name, openBackend(name), settings);
    }

    /** The backend for a port name: a remote port for a URL, else a local device through the native library. */
    private static PortBackend openBackend(String name) throws IOException {
        if (RemotePortBackend.isUrl(name)) {
            return RemotePortBackend.open(name);
        }
        return NativePortBackend.open(name);
    }

    /**
     * Builds the port on an open backend, applies {@code settings} and starts receiving. On any
     * failure the backend is closed again.
     */
    static SerialPort open(String name, PortBackend backend, SerialPortSettings settings)
            throws IOException, UnsupportedCommOperationException {
        SerialPort port = new SerialPort(name, backend);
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
                port.releaseDevice();
            }
        }
        return port;
    }

    /** The name the port was opened with. */
    public String getName() {
        return name;
    }

    /**
     * The device behind the name, with links resolved (a /dev/serial/by-id name gives the tty it
     * pointed at when this call is made); the name itself where it is no path that resolves.
     */
    public String getDevice() {
        if (!name.startsWith("/")) return name;
        try {
            return java.nio.file.Path.of(name).toRealPath().toString();
        } catch (IOException | java.nio.file.InvalidPathException e) {
            return name;
        }
    }

    /** True until {@link #close} or a hang-up of the device. */
    public boolean isOpen() {
        return !closed && !deviceReleased.get();
    }

    /** True when the device is a pseudo-terminal, which has no modem lines and no breaks. */
    public boolean isPseudoTerminal() {
        return backend.isPseudoTerminal();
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
            int n = backend.read(buffer, offset, length, timeout, threshold);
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
        if (deviceReleased.get()) {
            if (hungUp) {
                return 0;
            }
            ensureOpen();
        }
        try {
            return backend.available();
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
        backend.write(data, offset, length);
    }

    /** Waits until every byte written so far has been transmitted. */
    public void drain() throws IOException {
        ensureOpen();
        backend.drain();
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

    private void applySettings(SerialPortSettings settings) throws IOException, UnsupportedCommOperationException {
        backend.applySettings(settings);
    }

    /** The settings the device holds now. */
    public SerialPortSettings getSettings() throws IOException {
        ensureOpen();
        return backend.querySettings();
    }

    /**
     * Sends a break (the line held in the break condition for about a quarter of a second).
     *
     * @throws UnsupportedCommOperationException the device cannot send breaks (a pseudo-terminal)
     */
    public void sendBreak() throws IOException, UnsupportedCommOperationException {
        ensureOpen();
        if (backend.isPseudoTerminal()) {
            throw new UnsupportedCommOperationException("a pseudo-terminal does not support breaks");
        }
        backend.sendBreak();
    }

    /** Raises or lowers DTR; a device without modem lines throws {@link IOException}. */
    public void setDTR(boolean on) throws IOException {
        ensureOpen();
        backend.setDTR(on);
    }

    /** Raises or lowers RTS; a device without modem lines throws {@link IOException}. */
    public void setRTS(boolean on) throws IOException {
        ensureOpen();
        backend.setRTS(on);
    }

    /** The modem lines now; all off for a device without modem lines. */
    public ModemStatus getModemStatus() throws IOException {
        ensureOpen();
        return new ModemStatus(backend.modemStatusFlags());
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
        backend.setFramingByte(value);
    }

    /**
     * Breaks received since the last call (or the last {@link SerialPortEvent.Type#BREAK} event:
     * while listeners are registered, the event thread collects the count).
     */
    public int takeBreakCount() throws IOException {
        ensureOpen();
        return backend.takeBreakCount();
    }

    /** Parity and framing errors received since the last call or event; see {@link #takeBreakCount}. */
    public int takeParityErrorCount() throws IOException {
        ensureOpen();
        return backend.takeParityErrorCount();
    }

    /** Registers a listener; the first one starts the port's event thread. */
    public void addListener(SerialPortListener listener) throws IOException {
        Objects.requireNonNull(listener, "listener");
        ensureOpen();
        events.add(listener);
    }

    /** Unregisters a listener; the event thread runs on until the port closes. */
    public void removeListener(SerialPortListener listener) {
        events.remove(listener);
    }

    /** For tests: the result of the receive loop: 0 after a close, -1 after a device failure, else none yet. */
    int receiveResult() {
        return receiveResult;
    }

    /** For tests: the receive thread. */
    Thread receiveThread() {
        return receiveThread;
    }

    /** For tests: the event thread, or null when no listener was ever added. */
    Thread eventThread() {
        return events.thread();
    }

    /** True when the device hung up and the port was not closed by its user. */
    boolean hungUpWhileOpen() {
        return hungUp && !closed;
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
        releaseDevice();
        Thread eventThread = events.thread();
        join(receiveThread);
        join(eventThread);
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

    private void releaseDevice() {
        if (deviceReleased.compareAndSet(false, true)) {
            backend.close();
        }
    }

    private void ensureOpen() throws IOException {
        if (closed) {
            throw new IOException("Port " + name + " is closed");
        }
        if (deviceReleased.get()) {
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
            result = backend.runReceiveLoop();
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
            while (!closed && backend.available() > 0) {
                Thread.sleep(200);
            }
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        } catch (Exception e) {
            // closed meanwhile
        }
        releaseDevice();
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
