// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.spy;

import java.io.IOException;
import java.io.OutputStream;
import java.io.OutputStreamWriter;
import java.io.Writer;
import java.nio.channels.Channels;
import java.nio.charset.StandardCharsets;
import java.nio.file.FileSystems;
import java.nio.file.Files;
import java.nio.file.OpenOption;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.PosixFilePermissions;
import java.time.Instant;
import java.time.ZoneOffset;
import java.time.format.DateTimeFormatter;
import java.util.Set;
import java.util.concurrent.ArrayBlockingQueue;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicLong;

/**
 * The spy's log: entries taken on the port's threads go into a bounded queue, and a writer
 * thread of the log's own formats them and writes them out, so that a slow log file or logger
 * never holds up a read or a write. When the queue is full an entry is dropped and counted, and
 * the count goes into the log as soon as the writer catches up.
 *
 * <p>One entry is one or more lines {@code TIME PORT KIND DETAIL}: TIME in UTC with
 * microseconds, PORT the name as given with every character outside printable ASCII (and space
 * and backslash) written as {@code \xNN} (or a backslash, {@code u} and four hex digits), so
 * that no name and no message can start a line of its own or pass for another field.
 */
final class SpyLog {
    /** Where the formatted lines go. Called on the writer thread only. */
    interface Sink {
        void line(String line) throws IOException;

        /** The queue is empty for now. */
        default void flush() throws IOException {}

        default void close() throws IOException {}
    }

    /** Bytes received from the device. */
    static final String RX = "RX";
    /** Bytes sent to the device. */
    static final String TX = "TX";
    /** A line event: modem lines, breaks, errors, the device's end, opening and closing. */
    static final String EVENT = "EV";
    /** A settings change. */
    static final String SETTINGS = "SET";
    /** A call that failed, with its message. */
    static final String ERROR = "ERR";
    /** The log's own notes: entries it had to drop. */
    static final String LOG = "LOG";

    /** Bytes on one line of a data entry. */
    static final int BYTES_PER_LINE = 16;
    static final int DEFAULT_QUEUE = 4096;
    /** How long a close waits for the writer to write what is queued. */
    private static final long CLOSE_WAIT_MILLIS = 2000;

    private static final DateTimeFormatter TIME =
            DateTimeFormatter.ofPattern("uuuu-MM-dd'T'HH:mm:ss.SSSSSS'Z'").withZone(ZoneOffset.UTC);

    private static final class Entry {
        final Instant time;
        final String kind;
        final String detail;
        final byte[] data;

        Entry(Instant time, String kind, String detail, byte[] data) {
            this.time = time;
            this.kind = kind;
            this.detail = detail;
            this.data = data;
        }
    }


    private final String port;
    private final Sink sink;
    private final BlockingQueue<Entry> queue;
    private final AtomicLong dropped = new AtomicLong();
    private final Thread writer;
    private volatile boolean closing;
    /** The last entry, which the writer ends with. */
    private volatile Entry last;

    SpyLog(String portName, Sink sink, int queueLength) {
        this.port = escape(portName, false);
        this.sink = sink;
        this.queue = new ArrayBlockingQueue<>(queueLength);
        this.writer = new Thread(this::write, "halcyon-spy " + port);
        this.writer.setDaemon(true);
        this.writer.start();
    }

    /** A log appended to {@code file}, which is created readable by its owner only. */
    static Sink file(Path file) throws IOException {
        Set<OpenOption> options =
                Set.of(StandardOpenOption.CREATE, StandardOpenOption.APPEND, StandardOpenOption.WRITE);
        OutputStream out;
        try {
            if (FileSystems.getDefault().supportedFileAttributeViews().contains("posix")) {
                out = Channels.newOutputStream(Files.newByteChannel(file, options,
                        PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rw-------"))));
            } else {
                out = Files.newOutputStream(file, options.toArray(new OpenOption[0]));
            }
        } catch (IOException e) {
            throw new IOException("spy: cannot write the log " + file + ": " + reason(e), e);
        }
        Writer w = new OutputStreamWriter(out, StandardCharsets.UTF_8);
        return new Sink() {
            @Override
            public void line(String line) throws IOException {
                w.write(line);
                w.write('\n');
            }

            @Override
            public void flush() throws IOException {
                w.flush();
            }

            @Override
            public void close() throws IOException {
                w.close();
            }
        };
    }

    /** A log to the {@link System.Logger} of that name, one record per line. */
    static Sink logger(String name) {
        System.Logger logger = System.getLogger(name);
        return line -> logger.log(System.Logger.Level.INFO, line);
    }

    private static String reason(IOException e) {
        if (e instanceof java.nio.file.NoSuchFileException) {
            return "no such directory";
        }
        if (e instanceof java.nio.file.AccessDeniedException) {
            return "permission denied";
        }
        return e.getMessage();
    }

    /** Queues an entry; drops and counts it when the queue is full. Never waits. */
    void add(String kind, String detail) {
        add(new Entry(Instant.now(), kind, detail, null));
    }

    /** Queues a copy of the bytes as a data entry of {@code kind} ({@link #RX} or {@link #TX}). */
    void data(String kind, byte[] bytes, int offset, int length) {
        if (length > 0) {
            byte[] copy = new byte[length];
            System.arraycopy(bytes, offset, copy, 0, length);
            add(new Entry(Instant.now(), kind, "", copy));
        }
    }

    /** Queues a copy of the {@code length} bytes from {@code bytes}' position on. */
    void data(String kind, java.nio.ByteBuffer bytes, int length) {
        if (length > 0) {
            byte[] copy = new byte[length];
            bytes.get(copy);
            add(new Entry(Instant.now(), kind, "", copy));
        }
    }

    private void add(Entry entry) {
        // After the close nothing more is logged; before it a full queue drops the entry.
        if (!closing && !queue.offer(entry)) {
            dropped.incrementAndGet();
        }
    }

    /** The entries dropped so far because the writer had fallen behind. */
    long dropped() {
        return dropped.get();
    }

    /**
     * Ends the log with one more entry of {@code kind}, which waits for room in the queue, and
     * closes the sink after writing what is queued; waits a moment for that, not for a log that
     * does not take lines (the writer then finishes on its own).
     */
    synchronized void close(String kind, String detail) {
        if (closing) {
            return;
        }
        closing = true;
        Entry end = new Entry(Instant.now(), kind, detail, null);
        last = end;
        try {
            if (queue.offer(end, CLOSE_WAIT_MILLIS, TimeUnit.MILLISECONDS)) {
                writer.join(CLOSE_WAIT_MILLIS);
            }
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }

    private void write() {
        long reported = 0;
        boolean failed = false;
        try {
            while (true) {
                Entry e = queue.take();
                if (!failed) {
                    try {
                        long lost = dropped.get();
                        if (lost != reported) {
                            sink.line(line(e.time, LOG, "dropped " + (lost - reported)
                                    + " entries: the log fell behind the port"));
                            reported = lost;
                        }
                        format(e);
                        if (queue.isEmpty()) {
                            sink.flush();
                        }
                    } catch (IOException | RuntimeException x) {
                        // The log cannot be written (disk full, logger failing): the port goes on.
                        failed = true;
                    }
                }
                if (e == last) {
                    break;
                }
            }
        } catch (InterruptedException x) {
            // nothing more is written
        }
        try {
            sink.flush();
            sink.close();
        } catch (IOException | RuntimeException x) {
            // closing a log that failed: nothing to tell the port
        }
    }

    private void format(Entry e) throws IOException {
        if (e.data == null) {
            sink.line(line(e.time, e.kind, e.detail));
            return;
        }
        for (int at = 0; at < e.data.length; at += BYTES_PER_LINE) {
            sink.line(line(e.time, e.kind, dump(e.data, at, Math.min(BYTES_PER_LINE, e.data.length - at))));
        }
    }

    private String line(Instant time, String kind, String detail) {
        return TIME.format(time) + " " + port + " " + kind + (detail.isEmpty() ? "" : " " + detail);
    }

    /** Hex, then the bytes as text between bars: printable ASCII as it is, every other byte as a dot. */
    static String dump(byte[] data, int offset, int length) {
        StringBuilder hex = new StringBuilder(length * 4 + 2);
        StringBuilder text = new StringBuilder(length + 2).append('|');
        for (int i = offset; i < offset + length; i++) {
            int b = data[i] & 0xFF;
            hex.append(Character.forDigit(b >> 4, 16)).append(Character.forDigit(b & 15, 16)).append(' ');
            text.append(b >= 0x20 && b < 0x7F ? (char) b : '.');
        }
        return hex.append(text).append('|').toString();
    }

    /**
     * {@code text} with every character outside printable ASCII written as {@code \xNN} (or a
     * backslash, {@code u} and four hex digits), and the backslash as {@code \x5c}; the space
     * too unless {@code spaces}.
     */
    static String escape(String text, boolean spaces) {
        StringBuilder out = new StringBuilder(text.length());
        for (int i = 0; i < text.length(); i++) {
            char c = text.charAt(i);
            if ((c > 0x20 && c < 0x7F && c != '\\') || (c == ' ' && spaces)) {
                out.append(c);
            } else if (c < 0x100) {
                out.append(String.format("\\x%02x", (int) c));
            } else {
                out.append(String.format("\\u%04x", (int) c));
            }
        }
        return out.toString();
    }
}
