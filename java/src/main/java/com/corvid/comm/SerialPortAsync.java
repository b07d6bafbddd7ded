// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import com.corvid.comm.SerialPort.ReadMode;
import java.io.IOException;
import java.io.InterruptedIOException;
import java.nio.ByteBuffer;
import java.util.Objects;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.Flow;

/**
 * Reads and writes of a port that return at once, as {@link CompletableFuture}s, and its
 * received bytes as a {@link Flow.Publisher} with back-pressure; reached by {@link
 * SerialPort#async()}.
 *
 * <pre>{@code
 * SerialPortAsync async = port.async();
 * async.writeAsync(request, 0, request.length)
 *      .thenCompose(sent -> async.readAsync(answer, 0, answer.length, ReadMode.UNTIL_FRAMING_BYTE, 1000))
 *      .thenAccept(n -> handle(answer, n));
 * }</pre>
 *
 * <p>Each call runs the port's blocking call itself, so modes, deadlines, the framing byte, end
 * of stream (-1), closes and errors are exactly theirs: a future completes with what the
 * blocking call returns, or exceptionally with what it throws (the same exception, {@link
 * java.util.concurrent.CompletionException} around it only where {@code join} or a dependent
 * stage wraps it). The blocking call runs on a virtual thread where the JVM has them (Java 21
 * and later), one for each call under way, whose waits on the port hold no operating-system
 * thread; else on a shared pool of daemon threads, at most 256 at once (further calls wait for
 * one to be free). The threads are named {@code halcyon-async}.
 *
 * <p><b>Cancel.</b> {@code cancel} of a future, and any other completion from outside ({@code
 * complete}, {@code completeExceptionally}, {@code orTimeout}, {@code completeOnTimeout}), first
 * ends the call's wait, as an interrupt of the blocking call does, and returns once the call has
 * returned, which is soon. A call that moved no bytes is then cancelled (or completed as asked).
 * One that did keeps its own result, so that no byte is lost: a read completes with the count it
 * stored in the buffer, a write with the {@link InterruptedIOException} whose {@code
 * bytesTransferred} counts the bytes the device took; {@code cancel} returns false then. Bytes
 * that no read took stay in the port for the next read.
 *
 * <p>The arrays given to a call belong to it until its future is done: a read stores into its
 * buffer, a write sends from its array, on the call's thread.
 */
public final class SerialPortAsync {
    private final SerialPort port;

    SerialPortAsync(SerialPort port) {
        this.port = port;
    }

    /**
     * The port the calls go to.
     *
     * @return the port
     */
    public SerialPort port() {
        return port;
    }

    /**
     * Reads as {@link SerialPort#read(byte[], int, int, ReadMode, int)} does.
     *
     * @param buffer where the bytes go
     * @param offset the first index of {@code buffer} to fill
     * @param length the most bytes to read
     * @param mode when the read ends
     * @param timeoutMillis the time the whole read may take (0: what is there; negative: no limit)
     * @return the count read, or -1 at end of stream; exceptionally what the read throws
     * @throws IndexOutOfBoundsException {@code offset} and {@code length} do not fit {@code buffer}
     * @throws NullPointerException {@code buffer} or {@code mode} is null
     */
    public CompletableFuture<Integer> readAsync(byte[] buffer, int offset, int length, ReadMode mode,
            int timeoutMillis) {
        return readAsync(buffer, offset, length, mode, timeoutMillis, SerialPort.NO_TIMEOUT);
    }

    /**
     * Reads as {@link SerialPort#read(byte[], int, int, ReadMode, int, int)} does.
     *
     * @param buffer where the bytes go
     * @param offset the first index of {@code buffer} to fill
     * @param length the most bytes to read
     * @param mode when the read ends
     * @param timeoutMillis the time the whole read may take (0: what is there; negative: no limit)
     * @param interByteTimeoutMillis the longest pause between bytes once bytes have come; negative: none
     * @return the count read, or -1 at end of stream; exceptionally what the read throws ({@link
     *     IllegalStateException} for {@link ReadMode#UNTIL_FRAMING_BYTE} without a framing byte)
     * @throws IndexOutOfBoundsException {@code offset} and {@code length} do not fit {@code buffer}
     * @throws NullPointerException {@code buffer} or {@code mode} is null
     */
    public CompletableFuture<Integer> readAsync(byte[] buffer, int offset, int length, ReadMode mode,
            int timeoutMillis, int interByteTimeoutMillis) {
        Objects.checkFromIndexSize(offset, length, buffer.length);
        Objects.requireNonNull(mode, "mode");
        return new AsyncOperation<Integer>() {
            @Override
            Integer call() throws IOException {
                try {
                    return port.read(buffer, offset, length, mode, timeoutMillis, interByteTimeoutMillis);
                } catch (InterruptedIOException e) {
                    if (e.bytesTransferred > 0) {
                        return e.bytesTransferred; // stopped with bytes stored: they are the result
                    }
                    throw e;
                }
            }

            @Override
            boolean moved(Integer count, Throwable failure) {
                return failure == null && count > 0;
            }
        }.start();
    }

    /**
     * Sends all {@code length} bytes as {@link SerialPort#write} does, under the port's write
     * timeout ({@link SerialPort#setWriteTimeout}).
     *
     * @param data the bytes to send
     * @param offset the index in {@code data} of the first byte sent
     * @param length the count to send
     * @return completes once the device took every byte; exceptionally what the write throws
     * @throws IndexOutOfBoundsException {@code offset} and {@code length} do not fit {@code data}
     * @throws NullPointerException {@code data} is null
     */
    public CompletableFuture<Void> writeAsync(byte[] data, int offset, int length) {
        Objects.checkFromIndexSize(offset, length, data.length);
        return new AsyncOperation<Void>() {
            @Override
            Void call() throws IOException {
                port.write(data, offset, length);
                return null;
            }

            @Override
            boolean moved(Void nothing, Throwable failure) {
                return failure == null ? length > 0
                        : failure instanceof InterruptedIOException
                                && ((InterruptedIOException) failure).bytesTransferred > 0;
            }
        }.start();
    }

    /**
     * The received bytes as a publisher: each subscription is a reader of the port of its own
     * and delivers one chunk of up to {@code chunkSize} bytes (a fresh buffer the subscriber may
     * keep) for each item requested, as a blocking read of {@link ReadMode#FIRST_BYTES} without
     * a time limit returns them. Nothing is read while a subscriber has no demand: the bytes
     * wait in the port, and once its buffers are full the device is held off (by RTS with
     * hardware flow control, by a full pseudo-terminal) rather than bytes dropped. onComplete
     * follows the last byte received before the device's end; onError carries what the read
     * threw (the port closed or failed). {@code cancel} ends a waiting read at once and leaves
     * the bytes not yet read in the port; a request of 0 or less ends the subscription with
     * {@link IllegalArgumentException}. Two subscriptions at once share the bytes as two
     * concurrent reads do.
     *
     * <p>The items are {@link ByteBuffer}s, the form the JDK's own byte publishers take (an HTTP
     * request body can come from this publisher as it is).
     *
     * @param chunkSize the most bytes in one item
     * @return the publisher
     * @throws IllegalArgumentException {@code chunkSize} is less than 1
     */
    public Flow.Publisher<ByteBuffer> publisher(int chunkSize) {
        if (chunkSize < 1) {
            throw new IllegalArgumentException("chunk size must be at least 1: " + chunkSize);
        }
        return subscriber -> ReceiveSubscription.subscribe(port, subscriber, chunkSize);
    }

    @Override
    public String toString() {
        return "SerialPortAsync[" + port.getName() + "]";
    }
}
