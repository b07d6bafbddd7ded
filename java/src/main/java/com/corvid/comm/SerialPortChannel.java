// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import java.io.IOException;
import java.io.InterruptedIOException;
import java.nio.ByteBuffer;
import java.nio.channels.AsynchronousCloseException;
import java.nio.channels.ByteChannel;
import java.nio.channels.ClosedChannelException;
import java.util.Objects;
import java.util.function.IntConsumer;

/**
 * A {@link SerialPort} as a blocking byte channel ({@link SerialPort#channel}), for code written
 * against {@link java.nio.channels.ReadableByteChannel} and {@link
 * java.nio.channels.WritableByteChannel}.
 *
 * <pre>{@code
 * ByteBuffer buffer = ByteBuffer.allocateDirect(4096);
 * try (SerialPortChannel channel = port.channel()) {
 *     while (channel.read(buffer) >= 0) {
 *         buffer.flip();
 *         consume(buffer);
 *         buffer.clear();
 *     }
 * }
 * }</pre>
 *
 * <p>A read waits as the port's input stream does, under {@link SerialPort#setReadTimeout}: it
 * returns the bytes there are or, with none, waits for the first to arrive, and stores them from
 * the buffer's position on, moving it. It returns 0 when the read timeout ran out first (where
 * the input stream throws) or the buffer has no room, and -1 at end of stream: the device
 * ended and every byte received before has been read. A write sends every byte from the
 * buffer's position to its limit under {@link SerialPort#setWriteTimeout}, as {@link
 * SerialPort#write} does; when the time runs out or the thread is interrupted it throws {@link
 * InterruptedIOException} as the port does, with the position moved past the bytes the device
 * took (its {@code bytesTransferred}).
 *
 * <p>A direct buffer is filled from the port's receive buffer and sent to the device from its
 * own memory where the port allows (a local port); other buffers go through their array. A
 * direct buffer must stay valid for the call: one of a shared memory arena must not be closed
 * while a read or write into it is under way.
 *
 * <p>An interrupt of a thread waiting in a read or a write ends the call with the port's {@link
 * InterruptedIOException} and leaves the channel open and the thread's interrupt status set;
 * the channel is not an {@link java.nio.channels.InterruptibleChannel}.
 *
 * <p>The channel is the port: it is open until the port is closed, also after the device's end,
 * when reads return the bytes received before and then -1. Closing the channel closes the port,
 * as closing its streams does. Once closed, reads and writes throw {@link
 * ClosedChannelException}; a close from another thread ends a waiting call with {@link
 * AsynchronousCloseException}. Several threads may use the channel at once, as they may the port.
 */
public final class SerialPortChannel implements ByteChannel {
    private final SerialPort port;
    private final ChannelTransfers transfers;

    SerialPortChannel(SerialPort port) {
        this(port, null);
    }

    /**
     * A channel whose reads fill a direct buffer's memory in place, telling {@code readCounter}
     * of the bytes each takes (see {@link ChannelTransfers}).
     */
    SerialPortChannel(SerialPort port, IntConsumer readCounter) {
        this.port = port;
        this.transfers = new ChannelTransfers(port, readCounter);
    }

    /**
     * The port this channel is a view of.
     *
     * @return the port
     */
    public SerialPort port() {
        return port;
    }

    /**
     * Reads received bytes into {@code dst}, waiting as the port's read timeout says.
     *
     * @param dst where the bytes go, from its position to its limit
     * @return the count read, 0 when the read timeout ran out or {@code dst} has no room, -1 at
     *     end of stream
     * @throws IllegalArgumentException {@code dst} is read-only
     * @throws ClosedChannelException the port is closed ({@link AsynchronousCloseException}: by
     *     another thread during the read)
     * @throws InterruptedIOException the reading thread was interrupted; the channel stays open
     * @throws IOException the device failed
     */
    @Override
    public int read(ByteBuffer dst) throws IOException {
        Objects.requireNonNull(dst, "dst");
        if (dst.isReadOnly()) {
            throw new IllegalArgumentException("read-only buffer");
        }
        ensureOpen();
        if (!dst.hasRemaining()) {
            return 0;
        }
        try {
            return transfers.read(dst);
        } catch (IOException e) {
            throw closedDuring(e);
        }
    }

    /**
     * Sends every byte of {@code src} from its position to its limit; returns once the device has
     * taken them.
     *
     * @param src the bytes to send; its position moves past those the device took
     * @return the count sent: all that {@code src} had
     * @throws ClosedChannelException the port is closed ({@link AsynchronousCloseException}: by
     *     another thread during the write)
     * @throws InterruptedIOException the write timeout ran out or the thread was interrupted;
     *     {@code bytesTransferred} counts the bytes sent, which the position has moved past
     * @throws IOException the device hung up or failed
     */
    @Override
    public int write(ByteBuffer src) throws IOException {
        Objects.requireNonNull(src, "src");
        ensureOpen();
        int length = src.remaining();
        try {
            transfers.write(src);
        } catch (IOException e) {
            throw closedDuring(e);
        }
        return length;
    }

    /**
     * Whether the port is open: until {@link #close} (of the channel, the port or one of its
     * streams); a device's end leaves it open for the bytes received before.
     *
     * @return true until the port is closed
     */
    @Override
    public boolean isOpen() {
        return !port.state.closedByUser();
    }

    /** Closes the port ({@link SerialPort#close}). */
    @Override
    public void close() throws IOException {
        port.close();
    }

    private void ensureOpen() throws ClosedChannelException {
        if (!isOpen()) {
            throw new ClosedChannelException();
        }
    }

    /** A call's failure, as the channel's close exception when the port was closed meanwhile. */
    private IOException closedDuring(IOException e) {
        if (e instanceof InterruptedIOException || isOpen()) {
            return e;
        }
        AsynchronousCloseException closed = new AsynchronousCloseException();
        closed.initCause(e);
        return closed;
    }

    @Override
    public String toString() {
        return "SerialPortChannel[" + port.getName() + (isOpen() ? "" : ", closed") + "]";
    }
}
