// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import java.io.IOException;
import java.io.OutputStream;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.Objects;
import java.util.concurrent.CopyOnWriteArrayList;
import java.util.concurrent.atomic.AtomicBoolean;

/**
 * An open parallel printer port.
 *
 * <p>Thread-safety: its methods may be called from several threads, {@link #close} from any
 * thread at any time; writes from two threads at once are not ordered against each other.
 */
public final class ParallelPort implements AutoCloseable {
    /** Told when a write transferred fewer bytes than asked (for example the printer timed out). */
    @FunctionalInterface
    public interface WriteErrorListener {
        /**
         * A write on {@code port} transferred fewer bytes than asked.
         *
         * @param port the port whose write fell short
         */
        void writeError(ParallelPort port);
    }

    // getStatusFlags selectors
    private static final int PAPER_OUT = 1;
    private static final int BUSY = 2;
    private static final int SELECTED = 4;
    private static final int TIMED_OUT = 8;
    private static final int ERROR = 16;

    /** The object the library talks to: it keeps the device type and reports short writes. */
    private final class Port extends HalcyonParallel {
        @Override
        protected void raiseEvent(int type, boolean oldValue, boolean newValue) {
            if (type == NOTIFY_ERR) {
                for (WriteErrorListener listener : listeners) {
                    listener.writeError(ParallelPort.this);
                }
            }
        }
    }

    private final String name;
    private final Port port = new Port();
    private final CopyOnWriteArrayList<WriteErrorListener> listeners = new CopyOnWriteArrayList<>();
    private final AtomicBoolean closed = new AtomicBoolean();
    private final OutputStream output = new OutputStream() {
        @Override
        public void write(int b) throws IOException {
            write(new byte[] {(byte) b}, 0, 1);
        }

        @Override
        public void write(byte[] data, int offset, int length) throws IOException {
            int n = ParallelPort.this.write(data, offset, length);
            if (n != length) {
                throw new IOException(name + ": the printer took " + Math.max(n, 0) + " of " + length + " bytes");
            }
        }

        @Override
        public void close() throws IOException {
            ParallelPort.this.close();
        }
    };
    private int fd = -1;

    private ParallelPort(String name) {
        this.name = name;
    }

    /**
     * Opens the port exclusively.
     *
     * @param name the port's name, for example /dev/lp0 or a logical name of the session's map
     * @return the open port
     * @throws NoSuchPortException the port does not exist
     * @throws PortInUseException the device is busy or held by another program
     * @throws IOException the device cannot be opened (the message says why)
     */
    public static ParallelPort open(String name) throws IOException {
        Objects.requireNonNull(name, "name");
        NativeDiagnostics.routeToLogger();
        ParallelPort p = new ParallelPort(name);
        int fd = p.port.openNativePort(name);
        if (fd == -1) {
            throw PortInUseException.held(name);
        }
        if (fd < 0) {
            if (!Files.exists(Paths.get(name))) {
                throw new NoSuchPortException("No such port: " + name);
            }
            if (!Files.isWritable(Paths.get(name))) {
                throw new IOException(DeviceErrors.permissionDenied(name, "lp"));
            }
            throw new IOException("Cannot open " + name);
        }
        p.fd = fd;
        return p;
    }

    /**
     * The name the port was opened with.
     *
     * @return the name
     */
    public String getName() {
        return name;
    }

    /**
     * Whether the port is open (not yet closed).
     *
     * @return true until {@link #close} is called
     */
    public boolean isOpen() {
        return !closed.get();
    }

    /**
     * Writes to the printer. A short count is also reported to the write-error listeners.
     *
     * @param data the bytes to write
     * @param offset the index in {@code data} of the first byte written
     * @param length the count to write
     * @return the count the printer took
     * @throws IndexOutOfBoundsException {@code offset} and {@code length} do not fit {@code data}
     * @throws IOException the port is closed or the device failed
     */
    public int write(byte[] data, int offset, int length) throws IOException {
        Objects.checkFromIndexSize(offset, length, data.length);
        ensureOpen();
        return port.write(fd, data, offset, length);
    }

    /**
     * The port as a stream: each write is taken in full or ends with {@link IOException}.
     *
     * @return the stream; closing it closes the port
     */
    public OutputStream getOutputStream() {
        return output;
    }

    /**
     * Sets the driver's timeout (bidirectional ports only; others ignore it).
     *
     * @param seconds the timeout in seconds
     * @throws IOException the port is closed or the driver refused
     */
    public void setTimeout(int seconds) throws IOException {
        ensureOpen();
        port.setNativeTimeout(fd, seconds);
    }

    /**
     * Reads the printer's status line.
     *
     * @return true when the printer reports it is out of paper
     * @throws IOException the port is closed or the status cannot be read
     */
    public boolean isPaperOut() throws IOException {
        return status(PAPER_OUT);
    }

    /**
     * Reads the printer's status line.
     *
     * @return true when the printer reports it is busy
     * @throws IOException the port is closed or the status cannot be read
     */
    public boolean isBusy() throws IOException {
        return status(BUSY);
    }

    /**
     * Reads the printer's status line.
     *
     * @return true when the printer reports it is selected (on line)
     * @throws IOException the port is closed or the status cannot be read
     */
    public boolean isSelected() throws IOException {
        return status(SELECTED);
    }

    /**
     * Reads the printer's status line.
     *
     * @return true when the last transfer timed out
     * @throws IOException the port is closed or the status cannot be read
     */
    public boolean isTimedOut() throws IOException {
        return status(TIMED_OUT);
    }

    /**
     * Reads the printer's status line.
     *
     * @return true when the printer reports an error
     * @throws IOException the port is closed or the status cannot be read
     */
    public boolean isError() throws IOException {
        return status(ERROR);
    }

    /**
     * Bytes that can be read from the port.
     *
     * @return the count
     * @throws IOException the port is closed or the count cannot be read
     */
    public int available() throws IOException {
        ensureOpen();
        return DeviceErrors.translated("Cannot count the bytes waiting on " + name, () -> port.available(fd));
    }

    /**
     * Adds a listener told of short writes, on the writing thread.
     *
     * @param listener the listener
     */
    public void addWriteErrorListener(WriteErrorListener listener) {
        listeners.add(Objects.requireNonNull(listener, "listener"));
    }

    /**
     * Removes a listener added before; one not added is ignored.
     *
     * @param listener the listener
     */
    public void removeWriteErrorListener(WriteErrorListener listener) {
        listeners.remove(listener);
    }

    private boolean status(int selector) throws IOException {
        ensureOpen();
        return DeviceErrors.translated("Cannot read the printer status of " + name,
                () -> port.getStatusFlags(fd, selector)) != 0;
    }

    private void ensureOpen() throws IOException {
        if (closed.get()) {
            throw new IOException("Port " + name + " is closed");
        }
    }

    @Override
    public void close() {
        if (closed.compareAndSet(false, true)) {
            port.closeNativePort(fd);
        }
    }

    @Override
    public String toString() {
        return "ParallelPort[" + name + (isOpen() ? "" : ", closed") + "]";
    }
}
