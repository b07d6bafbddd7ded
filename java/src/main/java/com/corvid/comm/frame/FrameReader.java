// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.frame;

import com.corvid.comm.SerialPort;
import com.corvid.comm.SerialPortEvent;
import com.corvid.comm.SerialPortListener;
import java.io.Closeable;
import java.io.EOFException;
import java.io.IOException;
import java.io.InterruptedIOException;
import java.util.Objects;
import java.util.concurrent.TimeUnit;

/**
 * Reads whole frames from a port.
 *
 * <pre>{@code
 * FrameReader frames = new FrameReader(port, Framing.delimiter((byte) '\r', (byte) '\n'), 4096);
 * frames.setInterByteTimeout(50);
 * byte[] line = frames.read(1000);   // a frame, or null when none came whole within 1 s
 * }</pre>
 *
 * <p>Reads take the port's bytes with its own reads, so their timeouts, interrupts and errors
 * are the port's: the timeout bounds the whole read (0 takes what is there, negative waits
 * without limit); an interrupt ends the wait with {@link InterruptedIOException} and the bytes
 * of a frame under way stay held for the next read; a close ends it with {@link IOException}.
 * Bytes read past a frame's end stay in the reader for the next read, so once a reader reads
 * the port, all reads of the port's input should go through it.
 *
 * <p>A frame that cannot be delivered is a {@link FrameException}, after which the reader goes
 * on: a frame longer than the limit (never held beyond it; the rest of it is skipped), a pause
 * longer than the inter-byte timeout in the middle of a frame (the part frame is dropped and the
 * next byte starts a new one), a malformed frame, or the device's end in the middle of a frame.
 * At the end of the stream with no frame under way a read throws {@link EOFException}.
 *
 * <p>Not thread-safe: one thread reads frames at a time.
 */
public final class FrameReader {
    private static final int CHUNK = 65536;

    /** A read of the port: up to {@code length} bytes, waiting as {@link SerialPort#read(byte[], int, int, int)}. */
    interface Source {
        int read(byte[] buffer, int offset, int length, int timeoutMillis) throws IOException;
    }

    private final Source source;
    private final MarkedSource marked;
    private final Decoder decoder;
    private final String name;
    private final byte[] chunk = new byte[CHUNK];
    private final byte[] marks;
    private int position;
    private int limit;
    private long lastArrival;
    private int interByteMillis = -1;

    /**
     * A reader of {@code framing} frames from {@code port}.
     *
     * @param port the port to read
     * @param framing how frames are marked
     * @param maxFrameLength the longest frame delivered, at least 1; longer ones are reported and
     *     skipped (ignored by a fixed-length framing, whose frames have their length)
     */
    public FrameReader(SerialPort port, Framing framing, int maxFrameLength) {
        this(Objects.requireNonNull(port, "port")::read, framing, maxFrameLength, port.getName());
    }

    FrameReader(Source source, Framing framing, int maxFrameLength, String name) {
        this(source, null, Objects.requireNonNull(framing, "framing").newDecoder(checkLimit(maxFrameLength)), name);
    }

    private FrameReader(Source source, MarkedSource marked, Decoder decoder, String name) {
        this.source = source;
        this.marked = marked;
        this.decoder = decoder;
        this.name = name;
        this.marks = marked != null ? new byte[CHUNK] : null;
        decoder.marks = marks;
    }

    private static int checkLimit(int maxFrameLength) {
        if (maxFrameLength < 1) {
            throw new IllegalArgumentException("the frame length limit must be at least 1: " + maxFrameLength);
        }
        return maxFrameLength;
    }

    /**
     * A reader of frames that a break starts, as DMX-512 sends them: each frame is the bytes
     * after a break up to the next break, start code first (513 bytes at most for DMX). A frame
     * ends at the next break, or, with an inter-byte timeout set, at a pause after its last byte,
     * which delivers the last frame before the line goes quiet. Bytes before the first break are
     * skipped (their frame's start was missed). A frame over the limit is reported ({@link
     * FrameException.Kind#TOO_LONG}) and skipped to the next break; one holding a byte received
     * with a parity or framing error is reported ({@link FrameException.Kind#MALFORMED}) and
     * dropped.
     *
     * @param source the received bytes with their marks
     * @param maxFrameLength the longest frame delivered, at least 1
     * @param name the port's name, for messages
     * @return the reader
     */
    public static FrameReader breakFramed(MarkedSource source, int maxFrameLength, String name) {
        Objects.requireNonNull(source, "source");
        return new FrameReader(null, source, new BreakDecoder(checkLimit(maxFrameLength)), name);
    }

    /**
     * The longest pause between two bytes of one frame: a longer one ends the frame under way
     * with {@link FrameException.Kind#GAP} (for {@link #breakFramed} frames it ends the frame,
     * which is delivered). Pauses between frames are not limited.
     *
     * @param millis the pause in milliseconds; negative (the default) for no limit
     */
    public void setInterByteTimeout(int millis) {
        interByteMillis = millis;
    }

    /**
     * The inter-byte timeout that {@link #setInterByteTimeout} set.
     *
     * @return milliseconds, negative for none
     */
    public int getInterByteTimeout() {
        return interByteMillis;
    }

    /**
     * Reads the next whole frame.
     *
     * @param timeoutMillis the time the whole read may take: 0 takes what is there, negative
     *     waits without limit
     * @return the frame, or null when none came whole in time (a part frame stays held)
     * @throws FrameException a frame could not be delivered; the reader goes on with the next
     * @throws EOFException the device ended and every frame before was read
     * @throws InterruptedIOException the thread was interrupted; a part frame stays held
     * @throws IOException the port is closed or failed
     */
    public byte[] read(int timeoutMillis) throws IOException {
        long deadline = timeoutMillis > 0 ? System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(timeoutMillis) : 0;
        boolean lookedNow = false;
        for (;;) {
            byte[] frame = decodeHeld();
            if (frame != null) {
                return frame;
            }
            long now = System.nanoTime();
            long left = timeoutMillis < 0 ? Long.MAX_VALUE : timeoutMillis == 0 ? 0 : deadline - now;
            boolean gapFirst = false;
            if (interByteMillis >= 0 && decoder.inFrame()) {
                long gapLeft = lastArrival + TimeUnit.MILLISECONDS.toNanos(interByteMillis) - now;
                if (gapLeft <= left) {
                    left = gapLeft;
                    gapFirst = true;
                }
            }
            int wait = left == Long.MAX_VALUE ? -1
                    : left <= 0 ? 0 : (int) Math.min(Integer.MAX_VALUE, TimeUnit.NANOSECONDS.toMillis(left + 999_999));
            if (wait == 0 && lookedNow) {
                if (gapFirst && decoder.endsAtPause()) {
                    int ended = decoder.endAtPause();
                    if (ended == Decoder.FRAME) {
                        return decoder.takeFrame();
                    }
                    if (ended == Decoder.FAILED) {
                        throw decoder.takeError();
                    }
                    continue; // nothing was under way: the read's own time goes on
                }
                if (gapFirst && decoder.skipping()) {
                    decoder.reset(); // the pause ends a frame already reported: the next byte starts anew
                    continue;
                }
                if (gapFirst) {
                    decoder.reset();
                    throw new FrameException(FrameException.Kind.GAP, name + ": no byte for " + interByteMillis
                            + " ms in the middle of a frame; its bytes are dropped");
                }
                return null;
            }
            int n = marked != null ? marked.read(chunk, marks, 0, chunk.length, wait)
                    : source.read(chunk, 0, chunk.length, wait);
            if (n < 0) {
                if (decoder.inFrame() && !decoder.skipping()) {
                    decoder.reset();
                    throw new FrameException(FrameException.Kind.TRUNCATED,
                            name + ": the device ended in the middle of a frame");
                }
                throw new EOFException(name + ": the device ended");
            }
            lookedNow = n == 0;
            if (n > 0) {
                lastArrival = System.nanoTime();
                position = 0;
                limit = n;
            }
        }
    }

    /** The next frame in the bytes held, null when they hold none; a failure found there is thrown. */
    private byte[] decodeHeld() throws FrameException {
        while (position < limit) {
            position += decoder.feed(chunk, position, limit - position);
            if (decoder.status == Decoder.FRAME) {
                return decoder.takeFrame();
            }
            if (decoder.status == Decoder.FAILED) {
                throw decoder.takeError();
            }
        }
        return null;
    }

    /**
     * Delivers {@code framing} frames from {@code port} to {@code listener} as they arrive, on
     * the port's event thread ({@link SerialPort#addListener}). Frames longer than
     * {@code maxFrameLength} go to {@link FrameListener#frameFailed} and are skipped, as are
     * malformed frames and a frame the device's end cut short. The listener takes every byte the
     * port receives; do not read the port besides it. There is no inter-byte timeout here.
     *
     * @param port the port
     * @param framing how frames are marked
     * @param maxFrameLength the longest frame delivered, at least 1
     * @param listener what receives the frames
     * @return closing it stops the delivery (the port stays open)
     * @throws IOException the port is closed
     */
    public static Closeable listen(SerialPort port, Framing framing, int maxFrameLength, FrameListener listener)
            throws IOException {
        Objects.requireNonNull(listener, "listener");
        Listening listening = new Listening(port, new FrameReader(port, framing, maxFrameLength), listener);
        port.addListener(listening);
        return listening;
    }

    /** The port listener behind {@link #listen}: each event takes every byte there and delivers what it completes. */
    private static final class Listening implements SerialPortListener, Closeable {
        private final SerialPort port;
        private final FrameReader reader;
        private final FrameListener listener;
        private volatile boolean closed;

        Listening(SerialPort port, FrameReader reader, FrameListener listener) {
            this.port = port;
            this.reader = reader;
            this.listener = listener;
        }

        @Override
        public void serialEvent(SerialPortEvent event) {
            SerialPortEvent.Type type = event.type();
            if (type != SerialPortEvent.Type.DATA_AVAILABLE && type != SerialPortEvent.Type.HANGUP) {
                return;
            }
            synchronized (reader) {
                for (;;) {
                    if (closed) {
                        return;
                    }
                    try {
                        byte[] frame = reader.read(0);
                        if (frame == null) {
                            return;
                        }
                        deliver(frame, null);
                    } catch (FrameException e) {
                        deliver(null, e);
                    } catch (IOException e) {
                        return; // the end, or the port closed: nothing more to deliver
                    }
                }
            }
        }

        private void deliver(byte[] frame, FrameException error) {
            try {
                if (frame != null) {
                    listener.frameReceived(frame);
                } else {
                    listener.frameFailed(error);
                }
            } catch (RuntimeException e) {
                // The next frames still go out: the failure is logged as a port listener's is.
                System.getLogger(FrameReader.class.getName())
                        .log(System.Logger.Level.WARNING, "frame listener failed on " + port.getName(), e);
            }
        }

        @Override
        public void close() {
            closed = true;
            port.removeListener(this);
        }
    }
}
