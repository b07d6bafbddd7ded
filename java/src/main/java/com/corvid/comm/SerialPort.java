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
import java.util.concurrent.locks.Lock;
import java.util.concurrent.locks.ReentrantReadWriteLock;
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
 * listener starts an event thread as well. {@link #close} stops both and waits for them (not for a
 * status query that the driver holds up, see {@link #close}). Any use
 * after close throws {@link IOException}; settings the device does not support throw
 * {@link UnsupportedCommOperationException} and change nothing.
 *
 * <p>When the device hangs up (for example the far end of a pseudo-terminal closes) or is
 * removed (a USB adapter unplugged), the port notices at once, whatever it is doing and however
 * much received input is unread: {@link #isOpen} turns false, listeners get
 * {@link SerialPortEvent.Type#HANGUP}, writes and line calls throw {@link IOException} saying
 * "device hung up" or "device removed", and reads return what was received before, then end of
 * stream (-1); the port then releases the device by itself.
 *
 * <p>Thread-safety: a port may be used from several threads at once: one reading while another
 * writes and a third drives the lines or changes the settings. {@link #close} may come from any
 * thread at any time; it ends blocked reads with {@link IOException}. Concurrent reads each take
 * some of the bytes, in no defined share.
 *
 * <p><b>Timeouts.</b> Every timeout of this class, the read methods' and the input stream's
 * ({@link #setReadTimeout}) alike, is in milliseconds and means the same: <b>0 does not wait</b>
 * (the read takes what is there), a positive value waits up to that long, and a negative value
 * ({@link #NO_TIMEOUT}) waits without limit. The input stream's default is {@link #NO_TIMEOUT}.
 *
 * <p><b>Reads.</b> {@link #read(byte[], int, int, ReadMode, int, int)} reads in one of the
 * {@link ReadMode}s: without waiting, the first bytes, exactly the bytes asked for, or up to the
 * framing byte, each with a deadline for the whole read and an optional inter-byte timeout. The
 * input stream's {@code readNBytes} keeps the same deadline for all its bytes.
 *
 * <p><b>Interrupts.</b> {@link Thread#interrupt} of a thread waiting in a read or a write ends
 * the call within about a tenth of a second with {@link InterruptedIOException}, whose
 * {@code bytesTransferred} counts the bytes already stored or sent; the port stays open and the
 * thread keeps its interrupt status. A read or write that would wait, started by an interrupted
 * thread, throws at once. Reads that never wait ({@link ReadMode#NON_BLOCKING}, timeout 0) are
 * not affected.
 */
public final class SerialPort implements AutoCloseable {
    // The port runs on a PortBackend, which reaches the device; the port itself holds the
    // timeouts, the streams, the receive thread, the listeners (PortEventDispatcher) and the
    // close and hang-up rules, the same for every backend.
    private static final int JOIN_MILLIS = 5000;
    /** The longest wait in the library, so that an interrupt of the waiting thread is seen. */
    private static final int INTERRUPT_SLICE_MILLIS = 100;
    private static final long SLICE_SLACK_NANOS = TimeUnit.MILLISECONDS.toNanos(1);
    private static final long NO_DEADLINE = Long.MAX_VALUE;
    private static final long NOW = Long.MIN_VALUE;

    private static final String HUNG_UP = "device hung up";
    private static final String REMOVED = "device removed";
    /**
     * How long after a hang-up the device is kept, at most, to learn whether it was removed: a
     * USB device node goes a moment after the hang-up, later on a loaded machine (250 ms was
     * seen to be too short).
     */
    private static final long SETTLE_NANOS = TimeUnit.MILLISECONDS.toNanos(1000);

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
    private final PortBackend backend;
    private final Thread receiveThread;
    private final AtomicBoolean deviceReleased = new AtomicBoolean();
    private final AtomicBoolean closeRequested = new AtomicBoolean();
    /**
     * Reads and counts of the received bytes take the read side; moving the bytes the device's
     * record still holds into {@link #held} at a hang-up takes the write side, so no read or
     * count sees a byte in both places, or in neither, or takes one out of order.
     */
    private final ReentrantReadWriteLock source = new ReentrantReadWriteLock();
    private final PortEventDispatcher events;
    private final InputStream input = new PortInputStream();
    private final OutputStream output = new PortOutputStream();

    private volatile boolean closed;
    private volatile boolean hungUp;
    /** Why the device gave out, once {@link #hungUp}: "device hung up" or "device removed". */
    private volatile String hangUpReason = HUNG_UP;
    /** When the hang-up was noticed (nanoTime), and whether the device may yet turn out removed. */
    private volatile long hangUpNanos;
    private volatile boolean mayTurnRemoved;
    private volatile int receiveResult = Integer.MIN_VALUE;
    private volatile int readTimeoutMillis = NO_TIMEOUT;
    private volatile int framingByte = -1;
    // Bytes a framing-byte read took past its framing byte, for the next read; after a hang-up
    // also every byte received and not yet read, once the device is released.
    private final Object heldLock = new Object();
    private byte[] held = new byte[0]; // guarded by heldLock
    private int heldStart; // guarded by heldLock
    private int heldCount; // guarded by heldLock
    private volatile int heldBytes;
    private volatile int writeTimeoutMillis;
    /** Bytes handed out by {@link #read}, so the event thread can tell new data from old. */
    private final AtomicLong bytesRead = new AtomicLong();

    private SerialPort(String name, PortBackend backend) {
        this.name = name;
        this.backend = backend;
        this.events = new PortEventDispatcher(this, backend, bytesRead::get);
        this.receiveThread = new Thread(this::receiveLoop, "halcyon-receive " + name);
        this.receiveThread.setDaemon(true);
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
     *     settings (the {@link UnsupportedCommOperationException} is the cause)
     */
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
        return !closed && !hungUp && !deviceReleased.get();
    }

    /**
     * Whether the device is a pseudo-terminal, which has no modem lines and no breaks.
     *
     * @return true for a pseudo-terminal
     */
    public boolean isPseudoTerminal() {
        return backend.isPseudoTerminal();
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
     * How long a write may wait for the device to take its bytes: 0 (the default) waits without
     * limit; with a positive value, a write that cannot finish in that time (flow control holds
     * the output, or the peer does not read) throws {@link InterruptedIOException} whose
     * {@code bytesTransferred} counts the bytes the device took. The port stays usable.
     *
     * @param millis the limit in milliseconds, 0 for none
     * @throws IllegalArgumentException the limit is negative
     */
    public void setWriteTimeout(int millis) {
        if (millis < 0) {
            throw new IllegalArgumentException("write timeout must be 0 or positive: " + millis);
        }
        writeTimeoutMillis = millis;
    }

    /**
     * The write time limit set by {@link #setWriteTimeout}.
     *
     * @return milliseconds, 0 for none
     */
    public int getWriteTimeout() {
        return writeTimeoutMillis;
    }

    /**
     * Reads up to {@code length} received bytes, the same as {@link ReadMode#FIRST_BYTES}: returns as
     * soon as at least one byte is there. {@code timeoutMillis} 0 returns at once with what has been
     * received; positive waits up to that long for the first byte; negative waits without limit.
     *
     * @param buffer where the bytes go
     * @param offset the index in {@code buffer} of the first byte stored
     * @param length the most bytes to read
     * @param timeoutMillis how long to wait for the first byte: 0 not at all, negative without limit
     * @return the count read (0 when nothing came in time or {@code length} is 0), or -1 when the
     *     device hung up and every byte received before has been read
     * @throws IndexOutOfBoundsException {@code offset} and {@code length} do not fit {@code buffer}
     * @throws InterruptedIOException the reading thread was interrupted; the port stays open
     * @throws IOException the port is closed (also by a {@link #close} during the wait) or the device
     *     failed
     */
    public int read(byte[] buffer, int offset, int length, int timeoutMillis) throws IOException {
        return read(buffer, offset, length, timeoutMillis, 1);
    }

    /**
     * Reads until {@code minimum} bytes (at most {@code length}) have been received, or the framing
     * byte ({@link #setFramingByte}) has been received, whichever comes first. With a positive
     * {@code timeoutMillis} the read also ends after its first wait for more bytes, which lasts at
     * most that long; with a negative one it waits without limit; with 0 it returns at once with what
     * is there. {@link #read(byte[], int, int, ReadMode, int)} offers reads with a deadline for all
     * their bytes.
     *
     * @param buffer where the bytes go
     * @param offset the index in {@code buffer} of the first byte stored
     * @param length the most bytes to read
     * @param timeoutMillis the longest wait for more bytes: 0 not at all, negative without limit
     * @param minimum the count that ends the read without waiting on; at least 1
     * @return the count read (fewer than {@code minimum} when the time ran out or the framing byte
     *     came), or -1 when the device hung up and every byte received before has been read
     * @throws IllegalArgumentException {@code minimum} is less than 1
     * @throws IndexOutOfBoundsException {@code offset} and {@code length} do not fit {@code buffer}
     * @throws InterruptedIOException the reading thread was interrupted; the port stays open
     * @throws IOException the port is closed (also by a {@link #close} during the wait) or the device
     *     failed
     */
    public int read(byte[] buffer, int offset, int length, int timeoutMillis, int minimum) throws IOException {
        Objects.checkFromIndexSize(offset, length, buffer.length);
        if (minimum < 1) {
            throw new IllegalArgumentException("minimum must be at least 1: " + minimum);
        }
        if (hungUp && available() == 0) {
            return endOfStream();
        }
        ensureReadable();
        if (length == 0) {
            return 0;
        }
        int held = takeHeld(buffer, offset, length, -1);
        if (held > 0) {
            // Bytes a framing-byte read held back were received before: they return at once.
            int n = readOnce(buffer, offset + held, length - held, 0, 0);
            return held + Math.max(n, 0);
        }
        // Threshold -1 without a time limit: at least one byte (the library's own rule).
        int threshold = timeoutMillis < 0 && minimum == 1 ? -1 : minimum;
        if (timeoutMillis == 0) {
            return readOnce(buffer, offset, length, 0, threshold);
        }
        // The library's wait is cut into slices here, so that an interrupt is seen. A slice that
        // ran out is no end of the caller's wait; a wait that ended on an arrival is, as in the
        // library. A wake-up that brought nothing (a broadcast for another reason, or a framing
        // byte already taken) is repeated until bytes come or the caller's time is up.
        long deadline = deadlineAfter(timeoutMillis);
        int needed = Math.min(length, minimum);
        int framing = framingByte;
        int done = 0;
        for (;;) {
            long start = System.nanoTime();
            int slice = sliceMillis(start, deadline);
            if (slice <= 0) {
                return done;
            }
            int n = waitOnce(buffer, offset + done, length - done, slice,
                    threshold < 0 ? -1 : needed - done, done);
            if (n < 0) {
                return done > 0 ? done : -1;
            }
            done += n;
            if (done >= needed || (n > 0 && framing >= 0 && indexOf(buffer, offset + done - n, n, framing) >= 0)) {
                return done;
            }
            boolean sliceRanOut = System.nanoTime() - start >= TimeUnit.MILLISECONDS.toNanos(slice) - SLICE_SLACK_NANOS;
            if (n > 0 && timeoutMillis > 0 && !sliceRanOut) {
                return done;
            }
        }
    }

    /**
     * Reads as {@code mode} says, without an inter-byte timeout: see
     * {@link #read(byte[], int, int, ReadMode, int, int)}.
     *
     * @param buffer where the bytes go
     * @param offset the first index of {@code buffer} to fill
     * @param length the most bytes to read
     * @param mode when the read ends
     * @param timeoutMillis the time the whole read may take: negative without limit, 0 none
     * @return the count of bytes read, or -1 at end of stream
     * @throws IOException the port is closed, or fails
     * @throws InterruptedIOException the thread was interrupted while the read waited
     */
    public int read(byte[] buffer, int offset, int length, ReadMode mode, int timeoutMillis) throws IOException {
        return read(buffer, offset, length, mode, timeoutMillis, NO_TIMEOUT);
    }

    /**
     * Reads as {@code mode} says. {@code timeoutMillis} bounds the whole read in every mode but
     * {@link ReadMode#NON_BLOCKING} (which never waits): the read returns what has arrived when
     * that time is up, 0 when nothing has. With {@code interByteTimeoutMillis} 0 or positive the
     * read also ends once bytes have come and no further byte arrives within that time (a
     * pause in the sender's stream); negative means no such limit. Returns -1 only at end of
     * stream (the device hung up and every byte received before has been read); a hang-up
     * during the read returns what it got.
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
     * @param timeoutMillis the time the whole read may take: negative without limit, 0 none
     * @param interByteTimeoutMillis the longest pause between bytes once bytes have come;
     *     negative for no limit
     * @return the count of bytes read, or -1 at end of stream
     * @throws IllegalStateException {@link ReadMode#UNTIL_FRAMING_BYTE} with no framing byte set
     * @throws IOException the port is closed, or fails
     * @throws InterruptedIOException the thread was interrupted while the read waited, or
     *     before; its {@code bytesTransferred} counts the bytes already stored in {@code buffer}
     */
    public int read(byte[] buffer, int offset, int length, ReadMode mode, int timeoutMillis,
            int interByteTimeoutMillis) throws IOException {
        Objects.checkFromIndexSize(offset, length, buffer.length);
        Objects.requireNonNull(mode, "mode");
        int stop = -1;
        if (mode == ReadMode.UNTIL_FRAMING_BYTE) {
            stop = framingByte;
            if (stop < 0) {
                throw new IllegalStateException("no framing byte set on " + name);
            }
        }
        boolean wait = mode != ReadMode.NON_BLOCKING && timeoutMillis != 0;
        return readUntil(buffer, offset, length, mode, wait ? deadlineAfter(timeoutMillis) : NOW, stop,
                interByteTimeoutMillis < 0 ? -1 : TimeUnit.MILLISECONDS.toNanos(interByteTimeoutMillis));
    }

    /**
     * The engine of the mode reads: {@code deadline} in {@link System#nanoTime} terms
     * ({@link #NO_DEADLINE}, or {@link #NOW} for one pass without waiting), {@code stop} the
     * byte that ends the read (-1 none), {@code interByteNanos} negative for no pause limit.
     */
    private int readUntil(byte[] buffer, int offset, int length, ReadMode mode, long deadline, int stop,
            long interByteNanos) throws IOException {
        if (hungUp && available() == 0) {
            return endOfStream();
        }
        ensureReadable();
        if (length == 0) {
            return 0;
        }
        int done = takeHeld(buffer, offset, length, stop);
        if (done > 0 && stop >= 0 && buffer[offset + done - 1] == (byte) stop) {
            return done;
        }
        long lastArrival = System.nanoTime();
        boolean firstPass = true;
        for (;;) {
            if (done == length || (mode == ReadMode.FIRST_BYTES && done > 0 && interByteNanos < 0)) {
                return done;
            }
            long until = deadline;
            if (done > 0 && interByteNanos >= 0) {
                until = Math.min(until, lastArrival + interByteNanos);
            }
            int n;
            if (deadline == NOW || (until != NO_DEADLINE && until - System.nanoTime() <= 0)) {
                if (!firstPass) {
                    return done;
                }
                n = readOnce(buffer, offset + done, length - done, 0, 0); // what is there now
            } else {
                int threshold = mode == ReadMode.FIRST_BYTES && done == 0 ? 1 : length - done;
                n = waitOnce(buffer, offset + done, length - done, sliceMillis(System.nanoTime(), until),
                        threshold, done);
            }
            firstPass = false;
            if (n < 0) {
                return done > 0 ? done : -1;
            }
            if (n > 0) {
                lastArrival = System.nanoTime();
                int at = stop < 0 ? -1 : indexOf(buffer, offset + done, n, stop);
                if (at >= 0) {
                    int end = at + 1;
                    holdBack(buffer, end, offset + done + n - end);
                    return end - offset;
                }
                done += n;
            }
            if (deadline == NOW) {
                return done;
            }
        }
    }

    /** Like {@link #readUntil} in {@link ReadMode#EXACTLY}, for the input stream's readNBytes. */
    int readExactly(byte[] buffer, int offset, int length, long deadline) throws IOException {
        int n = readUntil(buffer, offset, length, ReadMode.EXACTLY, deadline, -1, -1);
        return Math.max(n, 0);
    }

    /** The nanoTime deadline of a timeout: NO_DEADLINE for negative, NOW for 0. */
    static long deadlineAfter(int timeoutMillis) {
        if (timeoutMillis < 0) {
            return NO_DEADLINE;
        }
        if (timeoutMillis == 0) {
            return NOW;
        }
        return System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(timeoutMillis);
    }

    /** The next wait, in whole milliseconds: up to the deadline, at most one interrupt slice; 0 when past. */
    private static int sliceMillis(long now, long deadline) {
        if (deadline == NO_DEADLINE) {
            return INTERRUPT_SLICE_MILLIS;
        }
        long left = deadline - now;
        if (left <= 0) {
            return 0;
        }
        return (int) Math.min(INTERRUPT_SLICE_MILLIS, TimeUnit.NANOSECONDS.toMillis(left + 999_999));
    }

    /**
     * One wait in the library of at most {@code waitMillis}, with the interrupt checked before
     * and after: an interrupted thread gets {@link InterruptedIOException} with {@code done} as
     * the bytes transferred, and keeps its interrupt status. Returns -1 at end of stream, and
     * also for a failure (a close) once {@code done} bytes have been taken.
     */
    private int waitOnce(byte[] buffer, int offset, int length, int waitMillis, int threshold, int done)
            throws IOException {
        throwIfInterrupted("read", done);
        int n;
        try {
            n = readOnce(buffer, offset, length, waitMillis, threshold);
        } catch (InterruptedIOException e) {
            throw e;
        } catch (IOException e) {
            if (done > 0) {
                return -1; // a close during the read: the bytes taken return, the next call reports it
            }
            throw e;
        }
        if (n == 0) {
            throwIfInterrupted("read", done);
        }
        return n;
    }

    private void throwIfInterrupted(String what, int done) throws InterruptedIOException {
        if (Thread.currentThread().isInterrupted()) {
            InterruptedIOException e = new InterruptedIOException(what + " on " + name + " interrupted");
            e.bytesTransferred = done;
            throw e;
        }
    }

    private static int indexOf(byte[] buffer, int offset, int length, int value) {
        for (int i = offset; i < offset + length; i++) {
            if (buffer[i] == (byte) value) {
                return i;
            }
        }
        return -1;
    }

    /**
     * Keeps bytes read past a framing byte for the next read. They go before those held already:
     * the bytes a read takes are the oldest, and after a hang-up the rest may have been moved
     * into the held bytes while the read ran.
     */
    private void holdBack(byte[] buffer, int offset, int length) {
        if (length == 0) {
            return;
        }
        synchronized (heldLock) {
            if (heldStart < length) {
                byte[] into = heldCount + length > held.length ? new byte[Math.max(2 * (heldCount + length), 64)] : held;
                System.arraycopy(held, heldStart, into, length, heldCount);
                held = into;
                heldStart = length;
            }
            heldStart -= length;
            System.arraycopy(buffer, offset, held, heldStart, length);
            heldCount += length;
            heldBytes = heldCount;
        }
    }

    /** Keeps received bytes after those held already (the device's last bytes at a hang-up). */
    private void holdReceived(byte[] buffer, int offset, int length) {
        synchronized (heldLock) {
            if (heldCount + length > held.length) {
                held = java.util.Arrays.copyOfRange(held, heldStart, heldStart + Math.max(2 * (heldCount + length), 64));
                heldStart = 0;
            } else if (heldStart + heldCount + length > held.length) {
                System.arraycopy(held, heldStart, held, 0, heldCount);
                heldStart = 0;
            }
            System.arraycopy(buffer, offset, held, heldStart + heldCount, length);
            heldCount += length;
            heldBytes = heldCount;
        }
    }

    /**
     * Takes held-back bytes, oldest first, up to {@code length} and up to and including
     * {@code stop} (-1: no stop byte). Costs one volatile read when nothing is held.
     */
    private int takeHeld(byte[] buffer, int offset, int length, int stop) {
        if (heldBytes == 0) {
            return 0;
        }
        synchronized (heldLock) {
            int n = Math.min(length, heldCount);
            if (stop >= 0) {
                int at = indexOf(held, heldStart, n, stop);
                if (at >= 0) {
                    n = at + 1 - heldStart;
                }
            }
            System.arraycopy(held, heldStart, buffer, offset, n);
            heldStart += n;
            heldCount -= n;
            heldBytes = heldCount;
            return n;
        }
    }

    /**
     * One read in the library, or, once the device has hung up and been released, of the bytes
     * it held then (without waiting: nothing more can come); -1 at end of stream.
     */
    private int readOnce(byte[] buffer, int offset, int length, int timeout, int threshold) throws IOException {
        int n;
        Lock reading = source.readLock();
        reading.lock();
        try {
            if (deviceReleasedAtHangUp()) {
                n = takeHeld(buffer, offset, length, -1);
                return n > 0 ? n : -1;
            }
            n = backend.read(buffer, offset, length, timeout, threshold);
        } catch (RuntimeException e) {
            throw e;
        } catch (Exception e) {
            if (hungUp) {
                return -1;
            }
            throw asIOException(e);
        } finally {
            reading.unlock();
        }
        if (n < 0) {
            noticeHangUp(true);
            return endOfStream();
        }
        bytesRead.addAndGet(n);
        return n;
    }

    /**
     * Bytes received and ready to be read without waiting (in the port's receive buffer, and
     * those a read that ended at the framing byte held back).
     *
     * @return the count that a read with timeout 0 would return now
     * @throws IOException the port is closed or the device failed (after a hang-up it counts the bytes
     *     still to be read instead)
     */
    public int available() throws IOException {
        return countReceived(false);
    }

    /**
     * Held-back bytes plus the backend's count: its receive buffer, or with {@code driverToo}
     * its input queue (buffer and driver). After a hang-up only the held-back bytes count.
     */
    private int countReceived(boolean driverToo) throws IOException {
        Lock reading = source.readLock();
        reading.lock();
        try {
            int heldNow = heldBytes;
            if (deviceReleased.get()) {
                if (hungUp) {
                    return heldNow;
                }
                ensureOpen();
            }
            return heldNow + (driverToo ? backend.inputQueueSize() : backend.available());
        } catch (RuntimeException e) {
            throw e;
        } catch (Exception e) {
            if (hungUp) {
                return heldBytes;
            }
            throw asIOException(e);
        } finally {
            reading.unlock();
        }
    }

    /**
     * Sends all {@code length} bytes; returns once the device has taken them. An interrupt of
     * the writing thread ends the write with {@link InterruptedIOException} (within about a
     * tenth of a second, also while flow control holds the output), and so does the write
     * timeout ({@link #setWriteTimeout}) running out; its {@code bytesTransferred} is the count
     * of bytes the device took. The port stays open.
     *
     * @param data the bytes to send
     * @param offset the index in {@code data} of the first byte sent
     * @param length the count to send
     * @throws IndexOutOfBoundsException {@code offset} and {@code length} do not fit {@code data}
     * @throws InterruptedIOException the writing thread was interrupted
     * @throws IOException the port is closed, the device hung up or failed
     */
    public void write(byte[] data, int offset, int length) throws IOException {
        Objects.checkFromIndexSize(offset, length, data.length);
        ensureDeviceUp();
        int limit = writeTimeoutMillis;
        long deadline = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(limit);
        int done = 0;
        while (done < length) {
            throwIfInterrupted("write", done);
            int slice = INTERRUPT_SLICE_MILLIS;
            if (limit > 0) {
                long left = TimeUnit.NANOSECONDS.toMillis(deadline - System.nanoTime() + 999_999);
                if (left <= 0) {
                    InterruptedIOException e = new InterruptedIOException("Write timed out after " + limit + " ms on "
                            + name + " (" + done + " of " + length + " bytes sent)");
                    e.bytesTransferred = done;
                    throw e;
                }
                slice = (int) Math.min(slice, left);
            }
            try {
                done += backend.write(data, offset + done, length - done, slice);
            } catch (IOException e) {
                throw hangUpOr(e);
            }
        }
    }

    /**
     * Waits until every byte written so far has been transmitted. A close of the port from
     * another thread ends the wait at once with {@link IOException}, also while flow control
     * holds the output; the output the wait was for is then discarded, so that the close does
     * not wait for it either.
     *
     * @throws IOException the port is closed, before or during the wait, or the device failed
     */
    public void drain() throws IOException {
        ensureDeviceUp();
        try {
            backend.drain();
        } catch (IOException e) {
            throw hangUpOr(e);
        }
    }

    /**
     * Waits at most {@code timeoutMillis} until every byte written so far has been transmitted.
     * A close from another thread ends the wait at once with {@link IOException} and discards
     * the output still queued, as {@link #drain()} does.
     *
     * @param timeoutMillis the limit in milliseconds, 0 or more
     * @return true when everything was sent, false when the time ran out first (the bytes stay
     *     queued)
     * @throws IllegalArgumentException the limit is negative
     * @throws IOException the port is closed, before or during the wait, or the device failed
     * @throws UnsupportedCommOperationException the port (a remote one) cannot wait with a limit
     */
    public boolean drain(int timeoutMillis) throws IOException, UnsupportedCommOperationException {
        if (timeoutMillis < 0) {
            throw new IllegalArgumentException("drain limit must be 0 or positive: " + timeoutMillis);
        }
        ensureDeviceUp();
        return backend.drain(timeoutMillis);
    }

    /**
     * Discards bytes received and not yet read (in the driver and the port's receive buffer),
     * bytes written and not yet sent, or both.
     *
     * @param input discard what waits to be read
     * @param output discard what waits to be sent
     * @throws IOException the port is closed
     * @throws UnsupportedCommOperationException the port (a remote one) cannot discard them
     */
    public void purge(boolean input, boolean output) throws IOException, UnsupportedCommOperationException {
        ensureOpen();
        backend.purge(input, output);
        if (input) {
            synchronized (heldLock) {
                heldStart = 0;
                heldCount = 0;
                heldBytes = 0;
            }
        }
    }

    /**
     * Bytes received and not yet read: those {@link #available} counts and those still in the
     * driver (which the receive thread has not taken yet, so a read may wait for them). The driver's
     * count is of device bytes: a received 0xFF, which the device marks with an escape, counts
     * twice until the receive thread has taken it.
     *
     * @return the count
     * @throws IOException the port is closed (after a hang-up it counts the bytes still to be read)
     */
    public int getInputQueueSize() throws IOException {
        ensureReadable();
        return countReceived(true);
    }

    /**
     * Bytes written and not yet sent by the driver. A pseudo-terminal queues nothing and always
     * reports 0.
     *
     * @return the count
     * @throws IOException the port is closed
     * @throws UnsupportedCommOperationException the driver does not count them
     */
    public int getOutputQueueSize() throws IOException, UnsupportedCommOperationException {
        ensureOpen();
        return backend.outputQueueSize();
    }

    /**
     * Holds the line in the break condition for {@code millis}, then releases it; the call
     * returns when the break is over. A close from another thread ends the break early.
     *
     * @param millis the length of the break in milliseconds, positive
     * @throws IllegalArgumentException the length is 0 or negative
     * @throws IOException the port is closed
     * @throws UnsupportedCommOperationException the device cannot send breaks (a pseudo-terminal)
     */
    public void sendBreak(int millis) throws IOException, UnsupportedCommOperationException {
        ensureDeviceUp();
        backend.sendBreak(millis);
    }

    /**
     * Puts the line into the break condition ({@code true}) until it is taken out again
     * ({@code false}).
     *
     * @param on break on or off
     * @throws IOException the port is closed
     * @throws UnsupportedCommOperationException the device cannot send breaks (a pseudo-terminal)
     */
    public void setBreak(boolean on) throws IOException, UnsupportedCommOperationException {
        ensureDeviceUp();
        backend.setBreak(on);
    }

    /**
     * Turns the driver's low-latency mode on or off: the driver's low-latency flag where it has
     * one, and a USB adapter's latency timer (1 ms on, 16 ms off) where the system offers it.
     *
     * @param on low latency wanted
     * @throws IOException the port is closed or the setting failed
     * @throws UnsupportedCommOperationException the driver has neither (a pseudo-terminal)
     */
    public void setLowLatency(boolean on) throws IOException, UnsupportedCommOperationException {
        ensureOpen();
        backend.setLowLatency(on);
    }

    /**
     * Whether the driver's low-latency mode is on (see {@link #setLowLatency}).
     *
     * @return true when on
     * @throws IOException the port is closed
     * @throws UnsupportedCommOperationException the driver has no such mode
     */
    public boolean isLowLatency() throws IOException, UnsupportedCommOperationException {
        ensureOpen();
        return backend.isLowLatency();
    }

    /**
     * Applies new line settings. Bytes received but not yet read and bytes not yet sent are
     * discarded, as the device changes its settings.
     *
     * @param settings the settings to apply
     * @throws UnsupportedCommOperationException the device does not support a setting; nothing
     *     was changed
     * @throws IOException the port is closed or the device failed
     */
    public void setSettings(SerialPortSettings settings) throws IOException, UnsupportedCommOperationException {
        Objects.requireNonNull(settings, "settings");
        ensureDeviceUp();
        applySettings(settings);
    }

    private void applySettings(SerialPortSettings settings) throws IOException, UnsupportedCommOperationException {
        backend.applySettings(settings);
    }

    /**
     * The settings the device holds now, read back from it.
     *
     * @return the current settings
     * @throws IOException the port is closed or the device failed
     */
    public SerialPortSettings getSettings() throws IOException {
        ensureDeviceUp();
        return backend.querySettings();
    }

    /**
     * Sends a break (the line held in the break condition for about a quarter of a second).
     *
     * @throws UnsupportedCommOperationException the device cannot send breaks (a pseudo-terminal)
     * @throws IOException the port is closed or the device failed
     */
    public void sendBreak() throws IOException, UnsupportedCommOperationException {
        ensureDeviceUp();
        if (backend.isPseudoTerminal()) {
            throw new UnsupportedCommOperationException("a pseudo-terminal does not support breaks");
        }
        backend.sendBreak();
    }

    /**
     * Raises or lowers the DTR line.
     *
     * @param on true to raise DTR, false to lower it
     * @throws IOException the port is closed, or the device has no modem lines or failed
     */
    public void setDTR(boolean on) throws IOException {
        ensureDeviceUp();
        try {
            backend.setDTR(on);
        } catch (IOException e) {
            throw hangUpOr(e);
        }
    }

    /**
     * Raises or lowers the RTS line.
     *
     * @param on true to raise RTS, false to lower it
     * @throws IOException the port is closed, or the device has no modem lines or failed
     */
    public void setRTS(boolean on) throws IOException {
        ensureDeviceUp();
        try {
            backend.setRTS(on);
        } catch (IOException e) {
            throw hangUpOr(e);
        }
    }

    /**
     * The modem lines now. A query that fails (the device hung up or was removed) throws; it
     * never reads as all lines off.
     *
     * @return the state of the modem lines; all off for a device without modem lines
     * @throws IOException the port is closed, or the device failed, hung up or was removed
     */
    public ModemStatus getModemStatus() throws IOException {
        ensureDeviceUp();
        try {
            return new ModemStatus(backend.modemStatusFlags());
        } catch (IOException e) {
            throw hangUpOr(e);
        }
    }

    /**
     * Makes a blocking read return as soon as {@code value} has been received, for example a line
     * end, instead of waiting for more bytes; {@link ReadMode#UNTIL_FRAMING_BYTE} reads up to it.
     * {@link #clearFramingByte} undoes it.
     *
     * @param value the framing byte, 0 to 255
     * @throws IllegalArgumentException {@code value} is outside 0 to 255
     * @throws IOException the port is closed or the device failed (after a hang-up it applies to
     *     the bytes still to be read)
     */
    public void setFramingByte(int value) throws IOException {
        if (value < 0 || value > 255) {
            throw new IllegalArgumentException("framing byte must be 0 to 255: " + value);
        }
        ensureReadable();
        Lock reading = source.readLock();
        reading.lock();
        try {
            if (!deviceReleasedAtHangUp()) {
                backend.setFramingByte(value);
            }
            framingByte = value;
        } finally {
            reading.unlock();
        }
    }

    /**
     * Stops honouring the framing byte: reads end on their count and time again, and
     * {@link ReadMode#UNTIL_FRAMING_BYTE} is refused until a new one is set.
     *
     * @throws IOException the port is closed
     */
    public void clearFramingByte() throws IOException {
        ensureReadable();
        Lock reading = source.readLock();
        reading.lock();
        try {
            framingByte = -1;
            if (!deviceReleasedAtHangUp()) {
                backend.clearFramingByte();
            }
        } finally {
            reading.unlock();
        }
    }

    /** True once the device hung up and the port released it: the held bytes are all that is left to read. */
    private boolean deviceReleasedAtHangUp() {
        return hungUp && deviceReleased.get() && !closed;
    }

    /**
     * The framing byte that {@link #setFramingByte} set.
     *
     * @return 0 to 255, or -1 when none is set
     */
    public int getFramingByte() {
        return framingByte;
    }

    /**
     * Takes the count of breaks received since the last call (or the last
     * {@link SerialPortEvent.Type#BREAK} event: while listeners are registered, the event thread
     * collects the count) and starts it again at 0.
     *
     * @return the breaks received since then
     * @throws IOException the port is closed or the device failed
     */
    public int takeBreakCount() throws IOException {
        ensureOpen();
        return backend.takeBreakCount();
    }

    /**
     * Takes the count of parity and framing errors received since the last call or event, as
     * {@link #takeBreakCount} does for breaks.
     *
     * @return the errors received since then
     * @throws IOException the port is closed or the device failed
     */
    public int takeParityErrorCount() throws IOException {
        ensureOpen();
        return backend.takeParityErrorCount();
    }

    /**
     * Whether {@link #takeBreakCount} and {@link #takeParityErrorCount} (and the events that
     * report them) count anything. True with error marks (the default); in fast receive
     * ({@link SerialPortSettings#withErrorMarks}) true only where the driver keeps its own
     * counters, false on a pseudo-terminal, whose counts then stay 0.
     *
     * @return whether breaks and errors are counted
     * @throws IOException the port is closed
     */
    public boolean errorCountsAvailable() throws IOException {
        ensureOpen();
        return backend.errorCountsAvailable();
    }

    /**
     * Registers a listener; the first one starts the port's event thread, which calls the listeners.
     *
     * @param listener the listener to call on each event
     * @throws IOException the port is closed
     */
    public void addListener(SerialPortListener listener) throws IOException {
        Objects.requireNonNull(listener, "listener");
        ensureOpen();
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

    /** True once {@link #close} has begun. */
    boolean closedByUser() {
        return closed;
    }

    /** True when the device hung up and the port was not closed by its user. */
    boolean hungUpWhileOpen() {
        return hungUp && !closed;
    }

    /**
     * Whether the device has hung up (or failed), asking the backend when the port does not
     * know yet; {@code certain}: the caller has seen the end itself (the receive loop ended, or
     * a read reached end of stream), so the port takes it as a hang-up whatever the backend says.
     */
    boolean noticeHangUp(boolean certain) {
        if (hungUp) {
            return true;
        }
        int end = backend.deviceEnd();
        if (end == 0 && !certain) {
            return false;
        }
        hangUpReason = reasonOf(end);
        hangUpNanos = System.nanoTime();
        mayTurnRemoved = end == 1 && !backend.isPseudoTerminal();
        hungUp = true;
        return true;
    }

    private static String reasonOf(int deviceEnd) {
        return deviceEnd == 2 ? REMOVED : deviceEnd == 3 ? "device failed" : HUNG_UP;
    }

    /**
     * Why the device gave out, asked again while the port still holds the device: an unplugged
     * USB adapter hangs up first and loses its device node a moment later.
     */
    private String hangUpReason() {
        if (hungUp && !deviceReleased.get() && !hangUpReason.equals(REMOVED)) {
            int end = backend.deviceEnd();
            if (end != 0) {
                hangUpReason = reasonOf(end);
            }
        }
        return hangUpReason;
    }

    /** True once the reason for the hang-up is final: removed, or no removal within the settle time. */
    private boolean hangUpSettled() {
        return !mayTurnRemoved || hangUpReason().equals(REMOVED) || System.nanoTime() - hangUpNanos >= SETTLE_NANOS;
    }

    /**
     * The reason for an exception: a call that fails right at an unplug waits (at most the
     * settle time after the hang-up) to learn whether the device was removed.
     */
    private String settledHangUpReason() {
        try {
            while (!closed && !deviceReleased.get() && !hangUpSettled()) {
                Thread.sleep(10);
            }
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
        return hangUpReason();
    }

    /** The exception for a failed call: the hang-up, when that is why it failed, else {@code e}. */
    private IOException hangUpOr(IOException e) {
        if (closed || !noticeHangUp(false)) {
            return e;
        }
        return new IOException("Port " + name + ": " + settledHangUpReason(), e);
    }

    /**
     * Closes the port: a blocked read ends with {@link IOException}, the receive and event
     * threads end and are waited for, and the device is released. No listener is called once
     * this returns. The event thread is not waited for while a status query it sent is held
     * up in the driver (a USB adapter being pulled out): it ends by itself when the driver lets
     * go, and the device's descriptor is closed then. Calling it again does nothing.
     */
    @Override
    public void close() throws IOException {
        if (!closeRequested.compareAndSet(false, true)) {
            return;
        }
        closed = true;
        releaseDevice();
        try {
            if (receiveThread != Thread.currentThread() && receiveThread.getState() != Thread.State.NEW) {
                receiveThread.join(JOIN_MILLIS);
            }
            events.awaitEnd(JOIN_MILLIS);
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

    /**
     * After a hang-up: moves the bytes the device's record still holds (received and not yet
     * read) into the held bytes, behind those held already, and releases the device, so that
     * its descriptor and locks go now and not once somebody has read them. The reads and counts
     * serve from the held bytes from then on.
     */
    private void releaseAfterHangUp() {
        Lock moving = source.writeLock();
        moving.lock();
        try {
            if (!closed && !deviceReleased.get()) {
                byte[] chunk = new byte[4096];
                try {
                    for (int n; (n = backend.read(chunk, 0, chunk.length, 0, 0)) > 0; ) {
                        holdReceived(chunk, 0, n);
                    }
                } catch (Exception e) {
                    // closed meanwhile: nothing is read any more
                }
            }
            releaseDevice();
        } finally {
            moving.unlock();
        }
    }

    /**
     * -1 for a read after the hang-up once every received byte has been read: the device is
     * released now (once it is known whether it was removed), not at the receive thread's next
     * look.
     */
    private int endOfStream() {
        if (hangUpSettled()) {
            releaseAfterHangUp();
        }
        return -1;
    }

    private void ensureOpen() throws IOException {
        if (closed) {
            throw new IOException("Port " + name + " is closed");
        }
        if (deviceReleased.get()) {
            throw new IOException("Port " + name + ": " + settledHangUpReason());
        }
    }

    /** As {@link #ensureOpen}, but after a hang-up only a close refuses: the received bytes stay readable. */
    private void ensureReadable() throws IOException {
        if (!hungUp) {
            ensureOpen();
        } else if (closed) {
            throw new IOException("Port " + name + " is closed");
        }
    }

    /** As {@link #ensureOpen}, and also refuses once the device has hung up. */
    private void ensureDeviceUp() throws IOException {
        ensureOpen();
        if (hungUp) {
            throw new IOException("Port " + name + ": " + settledHangUpReason());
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
        // The device hung up or failed. Once it is known whether the device was removed (its
        // node goes a moment after the hang-up), so that later calls can say so, the received
        // bytes move into the port and the device is released; readers take the bytes from there.
        noticeHangUp(true);
        events.deviceHungUp();
        try {
            while (!closed && !deviceReleased.get() && !hangUpSettled()) {
                Thread.sleep(10);
            }
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
        releaseAfterHangUp();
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
            int n = SerialPort.this.read(buffer, offset, length, timeout);
            if (n == 0) {
                throw new InterruptedIOException(timeout == 0 ? "Nothing received on " + name + " (read timeout 0: no wait)"
                        : "Read timed out after " + timeout + " ms on " + name);
            }
            return n;
        }

        /** All {@code length} bytes, or fewer: what arrived when the read timeout (for the whole call) ran out, or before end of stream. */
        @Override
        public int readNBytes(byte[] buffer, int offset, int length) throws IOException {
            Objects.checkFromIndexSize(offset, length, buffer.length);
            return readExactly(buffer, offset, length, deadlineAfter(readTimeoutMillis));
        }

        /** As {@link #readNBytes(byte[], int, int)}, into a new array of the bytes read. */
        @Override
        public byte[] readNBytes(int length) throws IOException {
            if (length < 0) {
                throw new IllegalArgumentException("length must not be negative: " + length);
            }
            long deadline = deadlineAfter(readTimeoutMillis);
            java.io.ByteArrayOutputStream out = new java.io.ByteArrayOutputStream(Math.min(length, 8192));
            byte[] chunk = new byte[Math.min(length, 8192)];
            int left = length;
            while (left > 0) {
                int want = Math.min(left, chunk.length);
                int n = readExactly(chunk, 0, want, deadline);
                out.write(chunk, 0, n);
                left -= n;
                if (n < want) {
                    break; // the time ran out, or the stream ended
                }
            }
            return out.toByteArray();
        }

        /** Every byte until end of stream, or until the read timeout (for the whole call) runs out. */
        @Override
        public byte[] readAllBytes() throws IOException {
            return readNBytes(Integer.MAX_VALUE);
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
