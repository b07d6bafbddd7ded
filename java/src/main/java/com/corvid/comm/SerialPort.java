// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import com.corvid.comm.backend.PortBackend;
import com.corvid.comm.remote.RemotePortBackend;
import com.corvid.comm.spy.FlightEvents;
import com.corvid.comm.spy.SpyBackend;
import java.io.IOException;
import java.io.InputStream;
import java.io.InterruptedIOException;
import java.io.OutputStream;
import java.util.Objects;
import java.util.concurrent.TimeUnit;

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
 * listener starts an event thread as well. {@link #close} stops both and waits for them (not for a
 * status query that the driver holds up). Any use after close throws {@link IOException}.
 *
 * <p>The port's timeouts, interrupts, errors, settings and the device's end follow one contract
 * for every kind of port, described in the package documentation ({@code com.corvid.comm}):
 * <b>0 does not wait</b>, a positive timeout waits up to that long, a negative one ({@link
 * #NO_TIMEOUT}) without limit; an interrupt ends a waiting call at once with {@link
 * InterruptedIOException}; every failure is an {@link IOException}; settings are applied all or
 * none; after a hang-up reads return what was received before, then -1.
 *
 * <p>Thread-safety: a port may be used from several threads at once: one reading while another
 * writes and a third drives the lines or changes the settings. {@link #close} may come from any
 * thread at any time; it ends blocked calls with {@link IOException}. Concurrent reads each take
 * some of the bytes, in order, in no defined share.
 */
public final class SerialPort extends SerialPortLines implements AutoCloseable {
    // The port runs on a PortBackend, which only reaches the device. The rules are here and in
    // the classes beside it, the same for every backend: PortState (open, device ended, closed),
    // PortReader (reads, read modes, framing byte), PortWriter (writes, drains), PortSettings
    // (settings as a transaction), PortEventDispatcher (listeners) and PortStreams.
    private static final int JOIN_MILLIS = 5000;

    /** A timeout that waits without limit; any negative timeout means the same. */
    public static final int NO_TIMEOUT = -1;

    /** When a {@link SerialPort#read(byte[], int, int, ReadMode, int, int) read} ends. */
    public enum ReadMode {
        /** Returns at once with what has been received (perhaps nothing); never waits. */
        NON_BLOCKING,
        /** Returns as soon as bytes are there, or when the time is up. */
        FIRST_BYTES,
        /** Returns when all the bytes asked for are there, or when the time is up. */
        EXACTLY,
        /**
         * Returns when the framing byte ({@link SerialPort#setFramingByte}) has been read (it is
         * the last byte returned; bytes after it stay for the next read), when the buffer is
         * full, or when the time is up.
         */
        UNTIL_FRAMING_BYTE
    }

    private final String name;
    private final PortReader reader;
    private final PortWriter writer;
    private final PortSettings settings;
    private final PortEventDispatcher events;
    private final ReceiveThread receiveThread;
    private final InputStream input;
    private final OutputStream output;
    private volatile int readTimeoutMillis = NO_TIMEOUT;

    private SerialPort(String name, PortBackend backend) {
        this(name, backend, new PortState(name, backend));
    }

    private SerialPort(String name, PortBackend backend, PortState state) {
        super(backend, state);
        this.name = name;
        this.reader = new PortReader(name, backend, state);
        this.writer = new PortWriter(name, backend, state);
        this.settings = new PortSettings(name, backend);
        this.events = new PortEventDispatcher(this, backend, reader::bytesRead);
        this.input = new PortStreams.Input(this, reader);
        this.output = new PortStreams.Output(this);
        this.receiveThread = new ReceiveThread(name, backend, state, events);
    }

    /**
     * Opens the port with {@link SerialPortSettings#DEFAULT}, as {@link #open(String, SerialPortSettings)}
     * does.
     *
     * @param name a device path, {@code rfc2217://HOST:PORT} or {@code socket://HOST:PORT}
     * @return the open port
     * @throws NoSuchPortException the port does not exist
     * @throws PortInUseException another program (or another open in this one) holds the port
     * @throws IOException the port cannot be opened, is not a serial device, or refuses the default
     *     settings (the {@link UnsupportedPortOperationException} is the cause)
     */
    public static SerialPort open(String name) throws IOException {
        try {
            return open(name, SerialPortSettings.DEFAULT);
        } catch (UnsupportedPortOperationException e) {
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
     * ser2net's {@code telnet(rfc2217)} accepter offers). Settings, DTR, RTS, breaks and purges
     * go to the server, which answers each; a setting it refuses, sets differently, or does not
     * answer in time throws {@link UnsupportedPortOperationException} naming what the server set,
     * and the previous settings are put back (DTR and RTS throw {@link IOException}, as a local
     * device without modem lines does). Modem lines, received breaks and parity or framing
     * errors reach the listeners and counters as they do for a local port.
     * <li>{@code socket://HOST:PORT} carries the bytes alone over a plain TCP connection. Settings,
     * DTR, RTS and the classic {@link #sendBreak()} are accepted and have no effect on the far
     * side; breaks of a given length, {@link #setBreak}, {@link #purge}, RS-485 and low latency
     * are refused with {@link UnsupportedPortOperationException}; the modem lines read all off.
     * </ul>
     * Options follow a {@code ?}, joined by {@code &}: {@code connect=MS} (connect timeout,
     * default 5000) and, for rfc2217, {@code timeout=MS} (how long each answer of the server is
     * waited for, default 3000). A host in IPv6 form goes in brackets. When the connection drops,
     * reads return every byte received before, then end of stream; writes throw
     * {@link IOException}; listeners get {@link SerialPortEvent.Type#HANGUP}.
     *
     * <p>{@code spy:} in front of any of these names ({@code spy:/dev/ttyUSB0}, {@code
     * spy:rfc2217://host:2217}) opens the same port with a traffic log: the bytes both ways
     * (hex and text, received bytes as the program takes them), modem line changes, breaks and
     * errors received, breaks sent, purges, the device's end, settings changes and failed calls,
     * one timestamped line each, to the {@code System.Logger} "com.corvid.comm.spy". Options go in
     * brackets right after the prefix, separated by commas: {@code
     * spy:[file=/tmp/port.log]/dev/ttyS0} appends to that file instead (created readable by its
     * owner only), {@code logger=NAME} picks the logger, {@code queue=N} how many lines may wait
     * for a slow log (default 4096) before lines are dropped and counted; {@code %2C}, {@code %5D}
     * and {@code %25} stand for a comma, a closing bracket and a percent sign in a value. The
     * port behaves as it does without the log, which never holds up a read or a write.
     *
     * @param name a device path, {@code rfc2217://HOST:PORT} or {@code socket://HOST:PORT},
     *     each perhaps with {@code spy:} in front
     * @param settings the line settings to apply
     * @return the open port
     * @throws NoSuchPortException the port does not exist
     * @throws PortInUseException another program (or another open in this one) holds the port
     * @throws UnsupportedPortOperationException a setting is not supported; the port is closed again
     * @throws IOException the port cannot be opened or is not a serial device; for a URL: it is
     *     malformed, the host is unknown, the connection is refused or times out, or the server
     *     refuses serial port control
     */
    public static SerialPort open(String name, SerialPortSettings settings) throws IOException {
        Objects.requireNonNull(name, "name");
        Objects.requireNonNull(settings, "settings");
        PortSettings.checkHoldable(settings);
        return open(name, openBackend(name, settings), settings);
    }

    /**
     * Opens a local port that follows its device across unplugs, found by {@code identity} (see
     * {@link DeviceIdentity}): it opens the device again when it comes back and puts back the
     * settings, DTR, RTS, low latency and framing byte; listeners stay and hear {@link
     * SerialPortEvent.Type#DEVICE_GONE} and {@link SerialPortEvent.Type#DEVICE_BACK}. Bytes
     * received before the device went are read first; in the gap reads and writes wait or throw
     * {@link DeviceGoneException} as {@code options} say, other device calls throw it.
     *
     * @param identity the device, as {@link DeviceIdentity#parse} reads it
     * @param settings the line settings to apply, now and at each return
     * @param options what calls do during a gap, how long to follow, how long the open waits
     * @return the open port; {@link #getName} is the identity
     * @throws IOException as {@link #open(String, SerialPortSettings)}; NoSuchPortException within the open wait
     */
    public static SerialPort openFollowing(String identity, SerialPortSettings settings, FollowOptions options)
            throws IOException {
        PortSettings.checkHoldable(settings);
        FollowingPortBackend backend = FollowingPortBackend.open(DeviceIdentity.parse(identity), options, settings);
        SerialPort port = open(identity, backend, settings);
        backend.onGap(port.events::deviceChanged);
        return port;
    }

    /**
     * The backend for a port name: a remote port for a URL, else a local device through the
     * native library, whose DTR, RTS and close behaviour are set as {@code settings} choose right
     * after the device is opened.
     */
    private static PortBackend openBackend(String name, SerialPortSettings settings) throws IOException {
        if (SpyBackend.isSpy(name)) {
            return SpyBackend.open(name, target -> openBackend(target, settings));
        }
        if (com.corvid.comm.loop.LoopPorts.isLoopName(name)) {
            // loop:// reads back what it writes; loop://NAME is an end of a test kit's cable.
            return com.corvid.comm.loop.LoopPorts.open(name);
        }
        if (RemotePortBackend.isUrl(name)) {
            return RemotePortBackend.open(name);
        }
        return NativePortBackend.open(name, settings);
    }

    /**
     * Builds the port on an open backend, applies {@code settings} and starts receiving. On any
     * failure the backend is closed again.
     */
    static SerialPort open(String name, PortBackend backend, SerialPortSettings settings) throws IOException {
        SerialPort port = new SerialPort(name, FlightEvents.wrap(name, backend));
        boolean started = false;
        try {
            port.settings.apply(settings);
            port.receiveThread.start();
            started = true;
        } catch (UnsupportedPortOperationException e) {
            throw e;
        } catch (IOException e) {
            throw new IOException(name + ": " + e.getMessage(), e);
        } finally {
            if (!started) {
                // No receive thread ran: the close releases the device itself.
                port.state.beginClose();
                port.state.closeBackend();
            }
        }
        return port;
    }

    /**
     * The name the port was opened with.
     *
     * @return the name as given to {@link #open}
     */
    public String getName() {
        return name;
    }

    /**
     * The device behind the name, with links resolved (a /dev/serial/by-id name gives the tty it
     * pointed at when this call is made); the name itself where it is no path that resolves.
     *
     * @return the resolved device path, or the name
     */
    public String getDevice() {
        if (!name.startsWith("/")) return name;
        try {
            return java.nio.file.Path.of(name).toRealPath().toString();
        } catch (IOException | java.nio.file.InvalidPathException e) {
            return name;
        }
    }

    /**
     * Whether the port can still be used.
     *
     * @return true until {@link #close} or a hang-up of the device
     */
    public boolean isOpen() {
        return state.isOpen();
    }

    /**
     * The received bytes as a stream; its reads wait as set by {@link #setReadTimeout}. Closing it
     * closes the port.
     *
     * @return the port's input stream, the same one on every call
     */
    public InputStream getInputStream() {
        return input;
    }

    /**
     * The bytes to send as a stream; its writes return once the device has taken every byte. Closing it
     * closes the port.
     *
     * @return the port's output stream, the same one on every call
     */
    public OutputStream getOutputStream() {
        return output;
    }

    /**
     * The port as a blocking byte channel ({@link SerialPortChannel}): reads wait as {@link
     * #setReadTimeout} says and return 0 when it runs out, writes send every byte, direct
     * buffers are filled and sent from their own memory where the port allows. Closing it closes
     * the port.
     *
     * @return a channel on this port
     */
    public SerialPortChannel channel() {
        return new SerialPortChannel(this, reader::countRead);
    }

    /**
     * The port's reads and writes as futures, and its received bytes as a publisher with
     * back-pressure; see {@link SerialPortAsync}.
     *
     * @return a view of this port whose calls return at once
     */
    public SerialPortAsync async() {
        return new SerialPortAsync(this);
    }

    /**
     * How long a read of the input stream may wait, in milliseconds, with the meaning every
     * timeout of this class has (see the class comment): negative (the default,
     * {@link #NO_TIMEOUT}) waits without limit, 0 does not wait, positive waits up to that
     * long. {@code read()} and {@code read(byte[], int, int)} wait for the first byte and throw
     * {@link InterruptedIOException} when the time is up with nothing received;
     * {@code readNBytes} and {@code readAllBytes} take the whole time for all their bytes and
     * return what arrived when it is up.
     *
     * @param millis the timeout; negative for none
     */
    public void setReadTimeout(int millis) {
        readTimeoutMillis = millis;
    }

    /**
     * The input stream's timeout ({@link #setReadTimeout}).
     *
     * @return the timeout in milliseconds, negative for none
     */
    public int getReadTimeout() {
        return readTimeoutMillis;
    }

    /**
     * How long a write may wait for the device to take its bytes, with the meaning every timeout
     * of this class has: negative (the default, {@link #NO_TIMEOUT}) waits without limit, 0 does
     * not wait, positive waits up to that long. A write that cannot finish in that time (flow
     * control holds the output, or the peer does not read) throws {@link InterruptedIOException}
     * whose {@code bytesTransferred} counts the bytes the device took. The port stays usable.
     *
     * @param millis the limit in milliseconds; negative for none
     */
    public void setWriteTimeout(int millis) {
        writer.setWriteTimeout(millis);
    }

    /**
     * The write time limit set by {@link #setWriteTimeout}.
     *
     * @return milliseconds, negative for none
     */
    public int getWriteTimeout() {
        return writer.writeTimeout();
    }

    /**
     * Reads up to {@code length} received bytes as {@link ReadMode#FIRST_BYTES} does: returns as
     * soon as bytes are there, or when {@code timeoutMillis} (0: no wait, negative: no limit) is up.
     *
     * @param buffer where the bytes go
     * @param offset the index in {@code buffer} of the first byte stored
     * @param length the most bytes to read
     * @param timeoutMillis how long to wait for the first byte
     * @return the count read (0 when nothing came in time or {@code length} is 0), or -1 when the
     *     device ended and every byte received before has been read
     * @throws InterruptedIOException the reading thread was interrupted; the port stays open
     * @throws IOException the port is closed (also by a {@link #close} during the wait) or failed
     */
    public int read(byte[] buffer, int offset, int length, int timeoutMillis) throws IOException {
        return read(buffer, offset, length, timeoutMillis, 1);
    }

    /**
     * Reads what is there and, short of {@code minimum} bytes (at most {@code length}) or the
     * framing byte ({@link #setFramingByte}), waits once for more. The timeout is that one wait:
     * positive, it lasts at most that long and the next bytes to arrive end it, so the read may
     * return fewer than {@code minimum}; negative, it waits without limit until the minimum or
     * the framing byte has come; 0, it takes what is there. The read that waits for a count
     * under one deadline is {@link ReadMode#EXACTLY} ({@link #read(byte[], int, int, ReadMode, int)}).
     *
     * @param buffer where the bytes go
     * @param offset the index in {@code buffer} of the first byte stored
     * @param length the most bytes to read
     * @param timeoutMillis the longest wait for more bytes
     * @param minimum the count that ends the read without waiting on; at least 1
     * @return the count read, or -1 when the device ended and every byte received before has been read
     * @throws IllegalArgumentException {@code minimum} is less than 1
     * @throws InterruptedIOException the reading thread was interrupted; the port stays open
     * @throws IOException the port is closed (also during the wait) or failed
     */
    public int read(byte[] buffer, int offset, int length, int timeoutMillis, int minimum) throws IOException {
        return reader.read(buffer, offset, length, timeoutMillis, minimum);
    }

    /**
     * Reads received bytes with the line's mark of each: 0 for a byte that arrived as sent, 1
     * for a break (the byte 0x00), 2 for a byte received with a parity or framing error. The
     * first call makes breaks and such bytes stay in this port's input at their place from then
     * on, for every read; the break and error counts and events go on as before. Waits as
     * {@link #read(byte[], int, int, int)} does; fits {@code com.corvid.comm.frame.MarkedSource}.
     *
     * @param buffer where the bytes go
     * @param marks where the mark of each byte goes, at the same index
     * @param offset the index of the first byte and mark stored
     * @param length the most bytes to read
     * @param timeoutMillis the longest wait for the first byte (0: what is there; negative: no limit)
     * @return the count, 0 when nothing came in time, -1 at end of stream
     * @throws UnsupportedPortOperationException the port cannot tell where errors were (a remote port)
     * @throws IOException the port is closed or failed; {@link InterruptedIOException} on an interrupt
     */
    public int readMarked(byte[] buffer, byte[] marks, int offset, int length, int timeoutMillis) throws IOException {
        return reader.readMarked(buffer, marks, offset, length, timeoutMillis);
    }

    /**
     * Reads as {@code mode} says, without an inter-byte timeout.
     *
     * @param buffer where the bytes go
     * @param offset the first index of {@code buffer} to fill
     * @param length the most bytes to read
     * @param mode when the read ends
     * @param timeoutMillis the time the whole read may take
     * @return the count of bytes read, or -1 at end of stream
     * @throws IOException the port is closed or failed; {@link InterruptedIOException} on an interrupt
     * @see #read(byte[], int, int, ReadMode, int, int)
     */
    public int read(byte[] buffer, int offset, int length, ReadMode mode, int timeoutMillis) throws IOException {
        return read(buffer, offset, length, mode, timeoutMillis, NO_TIMEOUT);
    }

    /**
     * Reads as {@code mode} says. {@code timeoutMillis} bounds the whole read in every mode but
     * {@link ReadMode#NON_BLOCKING}: the read returns what has arrived when that time is up, 0
     * when nothing has. With {@code interByteTimeoutMillis} 0 or more the read also ends once
     * bytes have come and no further byte arrives within that time. Returns -1 only at end of
     * stream; a hang-up during the read returns what it got.
     *
     * <pre>{@code
     * int n = port.read(record, 0, 8, ReadMode.EXACTLY, 1000);              // 8 bytes, or what came in 1 s
     * int n = port.read(line, 0, line.length, ReadMode.UNTIL_FRAMING_BYTE, 2000);
     * int n = port.read(answer, 0, answer.length, ReadMode.FIRST_BYTES, 1000, 50); // a burst
     * }</pre>
     *
     * @param buffer where the bytes go
     * @param offset the first index of {@code buffer} to fill
     * @param length the most bytes to read
     * @param mode when the read ends
     * @param timeoutMillis the time the whole read may take
     * @param interByteTimeoutMillis the longest pause between bytes once bytes have come; negative: none
     * @return the count of bytes read, or -1 at end of stream
     * @throws IllegalStateException {@link ReadMode#UNTIL_FRAMING_BYTE} with no framing byte set
     * @throws InterruptedIOException the thread was interrupted; {@code bytesTransferred} counts
     *     the bytes already stored in {@code buffer}
     * @throws IOException the port is closed or failed
     */
    public int read(byte[] buffer, int offset, int length, ReadMode mode, int timeoutMillis,
            int interByteTimeoutMillis) throws IOException {
        Objects.checkFromIndexSize(offset, length, buffer.length);
        Objects.requireNonNull(mode, "mode");
        int stop = -1;
        if (mode == ReadMode.UNTIL_FRAMING_BYTE) {
            stop = reader.framingByte();
            if (stop < 0) {
                throw new IllegalStateException("no framing byte set on " + name);
            }
        }
        boolean wait = mode != ReadMode.NON_BLOCKING && timeoutMillis != 0;
        return reader.read(buffer, offset, length, mode, wait ? PortReader.deadlineAfter(timeoutMillis) : PortReader.NOW,
                stop, interByteTimeoutMillis < 0 ? -1 : TimeUnit.MILLISECONDS.toNanos(interByteTimeoutMillis));
    }

    /**
     * Bytes received and ready to be read without waiting.
     *
     * @return the count that a read with timeout 0 would return now
     * @throws IOException the port is closed or the device failed (after a hang-up it counts the bytes
     *     still to be read instead)
     */
    public int available() throws IOException {
        return reader.available();
    }

    /**
     * Sends all {@code length} bytes; returns once the device has taken them. An interrupt of
     * the writing thread ends the write at once with {@link InterruptedIOException} (also while
     * flow control holds the output or the peer does not read), and so does the write timeout
     * ({@link #setWriteTimeout}) running out; its {@code bytesTransferred} is the count of bytes
     * the device took. The port stays open.
     *
     * @param data the bytes to send
     * @param offset the index in {@code data} of the first byte sent
     * @param length the count to send
     * @throws IndexOutOfBoundsException {@code offset} and {@code length} do not fit {@code data}
     * @throws InterruptedIOException the writing thread was interrupted, or the write timeout ran out
     * @throws IOException the port is closed, the device hung up or failed
     */
    public void write(byte[] data, int offset, int length) throws IOException {
        writer.write(data, offset, length);
    }

    /**
     * Waits until every byte written so far has been transmitted. A close of the port from
     * another thread ends the wait at once with {@link IOException}, also while flow control
     * holds the output; the output the wait was for is then discarded, so that the close does
     * not wait for it either. An interrupt ends it with {@link InterruptedIOException}.
     *
     * @throws IOException the port is closed, before or during the wait, or the device failed
     */
    public void drain() throws IOException {
        writer.drain();
    }

    /**
     * Waits at most {@code timeoutMillis} until every byte written so far has been transmitted.
     * A close from another thread ends the wait at once with {@link IOException} and discards
     * the output still queued, as {@link #drain()} does.
     *
     * @param timeoutMillis the limit in milliseconds: 0 looks once, negative waits without limit
     * @return true when everything was sent, false when the time ran out first (the bytes stay
     *     queued)
     * @throws IOException the port is closed, before or during the wait, or the device failed
     * @throws UnsupportedPortOperationException the port cannot tell when its output is transmitted
     */
    public boolean drain(int timeoutMillis) throws IOException {
        return writer.drain(timeoutMillis);
    }

    /**
     * Bytes received and not yet read: those {@link #available} counts and those still in the
     * driver, counted as device bytes (a received 0xFF, which the device marks with an escape,
     * counts twice until the receive thread has taken it).
     *
     * @return the count
     * @throws IOException the port is closed (after a hang-up it counts the bytes still to be read)
     */
    public int getInputQueueSize() throws IOException {
        return reader.inputQueueSize();
    }

    /**
     * Applies new line settings, all or none: applied and read back, and put back as they were
     * when the device does not hold one of them. Bytes received and not yet read and bytes not yet
     * sent may be discarded. A pseudo-terminal takes any data bits and parity without holding
     * them: {@link #getSettings} then shows 8 bits, no parity.
     *
     * @param settings the settings to apply
     * @throws UnsupportedPortOperationException the device does not hold a setting (the message
     *     names what it kept); nothing was changed
     * @throws IOException the port is closed or the device failed
     */
    public void setSettings(SerialPortSettings settings) throws IOException {
        Objects.requireNonNull(settings, "settings");
        onDevice(() -> this.settings.apply(settings));
    }

    /**
     * The settings the device holds now, read back from it.
     *
     * @return the current settings
     * @throws IOException the port is closed or the device failed
     */
    public SerialPortSettings getSettings() throws IOException {
        state.ensureDeviceUp();
        return backend.querySettings();
    }

    /**
     * Makes a blocking read return as soon as {@code value} has been received, for example a line
     * end; {@link ReadMode#UNTIL_FRAMING_BYTE} reads up to it. {@link #clearFramingByte} undoes it.
     *
     * @param value the framing byte, 0 to 255
     * @throws IllegalArgumentException {@code value} is outside 0 to 255
     * @throws IOException the port is closed (after a hang-up it applies to the bytes still to be read)
     */
    public void setFramingByte(int value) throws IOException {
        if (value < 0 || value > 255) {
            throw new IllegalArgumentException("framing byte must be 0 to 255: " + value);
        }
        reader.setFramingByte(value);
    }

    /**
     * Stops honouring the framing byte: reads end on their count and time again, and
     * {@link ReadMode#UNTIL_FRAMING_BYTE} is refused until a new one is set.
     *
     * @throws IOException the port is closed
     */
    public void clearFramingByte() throws IOException {
        reader.setFramingByte(-1);
    }

    /**
     * The framing byte that {@link #setFramingByte} set.
     *
     * @return 0 to 255, or -1 when none is set
     */
    public int getFramingByte() {
        return reader.framingByte();
    }

    /**
     * Registers a listener; the first one starts the port's event thread, which calls the listeners.
     *
     * @param listener the listener to call on each event
     * @throws IOException the port is closed
     */
    public void addListener(SerialPortListener listener) throws IOException {
        Objects.requireNonNull(listener, "listener");
        state.ensureOpen();
        events.add(listener);
    }

    /**
     * Unregisters a listener; the event thread runs on until the port closes. A listener not
     * registered is ignored.
     *
     * @param listener the listener to remove
     */
    public void removeListener(SerialPortListener listener) {
        events.remove(listener);
    }

    /** For tests: the result of the receive loop: 0 after a close, -1 after a device failure, else none yet. */
    int receiveResult() {
        return receiveThread.result();
    }

    /** For tests: the receive loop's own thread, or null while it runs in turns on the shared pool. */
    Thread receiveThread() {
        return receiveThread.thread();
    }

    /** For tests: whether the receive loop has started and not ended. */
    boolean receiving() {
        return receiveThread.receiving();
    }

    /** For tests: the event thread, or null when no listener was ever added. */
    Thread eventThread() {
        return events.thread();
    }

    /** The port's state, for its event thread. */
    PortState state() {
        return state;
    }

    /**
     * Closes the port: a blocked read ends with {@link IOException}, the receive and event
     * threads end and are waited for, and the device is released. No listener is called once
     * this returns. The event thread is not waited for while a status query it sent is held
     * up in the driver (a USB adapter being pulled out): it ends by itself when the driver lets
     * go, and the device's descriptor is closed then. Calling it again does nothing, unless the
     * device could not be released before (the close threw): then it tries again.
     */
    @Override
    public void close() throws IOException {
        boolean first = state.beginClose();
        if (!state.closeBackend() && !first) {
            return;
        }
        try {
            receiveThread.awaitEnd();
            events.awaitEnd(JOIN_MILLIS);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            throw new InterruptedIOException("interrupted while closing the port");
        }
    }

    @Override
    public String toString() {
        return "SerialPort[" + name + (isOpen() ? "" : ", closed") + "]";
    }
}
