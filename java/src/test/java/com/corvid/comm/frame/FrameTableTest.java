// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.frame;

import static org.junit.jupiter.api.Assertions.assertEquals;

import com.corvid.comm.SerialPort;
import com.corvid.comm.testing.PtyPair;
import java.io.EOFException;
import java.io.IOException;
import java.io.InterruptedIOException;
import java.nio.ByteOrder;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HexFormat;
import java.util.List;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;

/**
 * Every framing against every way its frames can arrive, each on a fresh pty pair whose master
 * is the sender: whole frames, frames cut into pieces that reach separate reads, the delimiter
 * (or the escape, the length field) cut between two reads, a frame over the limit followed by
 * a good one, a read whose deadline passes inside a frame, a pause over the inter-byte timeout
 * inside a frame, an interrupt inside a frame, the device's end inside a frame, and the
 * listener. Each cell is the sequence of outcomes (frames by payload, failures by kind); the
 * table is printed whole, then every cell checked. Pieces are sent only once the reader has
 * taken the ones before, so that a split is a split.
 */
class FrameTableTest {
    private static final int LIMIT = 16;
    private static final byte[] A = {'a', '\r', 'b', 0x00, (byte) 0xC0, (byte) 0xDB, 'c', '\r'};
    private static final byte[] B = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'};
    private static final byte[] C = {0, 0, 0, 1, 2, (byte) 0xC0, (byte) 0xDB, '\r'};
    private static final byte[] LONG = new byte[40];

    static {
        for (int i = 0; i < LONG.length; i++) {
            LONG[i] = (byte) (i % 3 == 0 ? 0 : 'x');
        }
    }

    /**
     * A framing, where its frame of A is cut for the "delimiter split" column, and the header
     * bytes that its frames carry before the payload (a length prefix's).
     */
    private record Row(String name, Framing framing, boolean fixed, int cutOfA, int header) {}

    private static final Row[] ROWS = {
        new Row("delimiter \\r\\n", Framing.delimiter((byte) '\r', (byte) '\n'), false, 9, 0),
        new Row("fixed length 8", Framing.fixedLength(8), true, 4, 0),
        new Row("length 2 BE at 1", Framing.lengthPrefix(1, 2, ByteOrder.BIG_ENDIAN, false), false, 2, 3),
        new Row("length 4 LE, counts hdr", Framing.lengthPrefix(0, 4, ByteOrder.LITTLE_ENDIAN, true), false, 3, 4),
        new Row("length 1", Framing.lengthPrefix(0, 1, ByteOrder.BIG_ENDIAN, false), false, 1, 1),
        new Row("COBS", Framing.cobs(), false, 8, 0),
        // A's 0xC0 is escaped as ESC ESC_END at 4..5: the cut falls between them.
        new Row("SLIP", Framing.slip(), false, 5, 0),
    };

    private static final String[] COLUMNS = {
        "whole frames", "split across reads", "delimiter split", "oversize", "deadline", "inter-byte gap",
        "interrupt", "end in frame", "listener"
    };

    /** One cell's fixture: a pty pair, the port on its slave, a reader on the port. */
    private static final class Cell implements AutoCloseable {
        final PtyPair pty;
        final SerialPort port;
        final FrameReader reader;
        final int header;

        Cell(Row row) throws IOException {
            header = row.header;
            pty = PtyPair.open();
            port = SerialPort.open(pty.slavePath());
            reader = new FrameReader(port, row.framing, LIMIT);
        }

        void send(byte[] data) throws IOException {
            pty.write(data, 0, data.length);
        }

        /** Sends the pieces of {@code data} cut at {@code cuts}, each once the port's reader has taken the one before. */
        void sendInPieces(byte[] data, int... cuts) throws Exception {
            int from = 0;
            for (int i = 0; i <= cuts.length; i++) {
                int to = i < cuts.length ? cuts[i] : data.length;
                pty.write(data, from, to - from);
                if (i < cuts.length) {
                    awaitTaken();
                }
                from = to;
            }
        }

        /** Waits until every byte sent has been taken by a read (none in the driver or the port). */
        void awaitTaken() throws Exception {
            long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(10);
            while (port.getInputQueueSize() > 0 && System.nanoTime() < end) {
                Thread.sleep(2);
            }
            Thread.sleep(20);
        }

        /** The next outcome of a read: the payload's name, "none" for null, or the failure's kind. */
        String next(int timeoutMillis) {
            try {
                byte[] frame = reader.read(timeoutMillis);
                return name(frame == null ? null : Arrays.copyOfRange(frame, header, frame.length));
            } catch (FrameException e) {
                return e.kind().name();
            } catch (EOFException e) {
                return "EOF";
            } catch (InterruptedIOException e) {
                return "interrupted";
            } catch (IOException e) {
                return "IOException " + e.getMessage();
            }
        }

        @Override
        public void close() throws IOException {
            port.close();
            pty.close();
        }
    }

    private static String name(byte[] frame) {
        if (frame == null) {
            return "none";
        }
        for (byte[] known : new byte[][] {A, B, C}) {
            if (Arrays.equals(frame, known)) {
                return known == A ? "A" : known == B ? "B" : "C";
            }
        }
        return "?" + HexFormat.of().formatHex(frame);
    }

    private static byte[] concat(byte[]... parts) {
        int n = 0;
        for (byte[] p : parts) {
            n += p.length;
        }
        byte[] out = new byte[n];
        int at = 0;
        for (byte[] p : parts) {
            System.arraycopy(p, 0, out, at, p.length);
            at += p.length;
        }
        return out;
    }

    /** What a frame of the row's framing holds: a fixed-length frame is its payload. */
    private static byte[] enc(Row row, byte[] payload) {
        return row.framing.encode(payload);
    }

    /** The outcomes of one cell, and what they should be. */
    private record Result(String got, String expected) {
        boolean ok() {
            return got.equals(expected);
        }
    }

    private static Result run(Row row, String column) throws Exception {
        try (Cell cell = new Cell(row)) {
            List<String> got = new ArrayList<>();
            String expected;
            byte[] a = enc(row, A);
            switch (column) {
                case "whole frames" -> {
                    cell.send(concat(a, enc(row, B), enc(row, C)));
                    for (int i = 0; i < 3; i++) {
                        got.add(cell.next(5000));
                    }
                    expected = "A B C";
                }
                case "split across reads" -> {
                    byte[] both = concat(a, enc(row, B));
                    CompletableFuture<Void> sender = CompletableFuture.runAsync(() -> quietly(
                            () -> cell.sendInPieces(both, 1, 3, a.length + 2, both.length - 1)));
                    got.add(cell.next(5000));
                    got.add(cell.next(5000));
                    sender.get(10, TimeUnit.SECONDS);
                    expected = "A B";
                }
                case "delimiter split" -> {
                    CompletableFuture<Void> sender =
                            CompletableFuture.runAsync(() -> quietly(() -> cell.sendInPieces(a, row.cutOfA)));
                    got.add(cell.next(5000));
                    sender.get(10, TimeUnit.SECONDS);
                    expected = "A";
                }
                case "oversize" -> {
                    if (row.fixed) {
                        return new Result("n/a", "n/a");
                    }
                    cell.send(concat(enc(row, LONG), enc(row, B)));
                    got.add(cell.next(5000));
                    got.add(cell.next(5000));
                    expected = "TOO_LONG B";
                }
                case "deadline" -> {
                    cell.send(Arrays.copyOf(a, a.length - 1));
                    got.add(cell.next(300));
                    cell.send(Arrays.copyOfRange(a, a.length - 1, a.length));
                    got.add(cell.next(5000));
                    expected = "none A";
                }
                case "inter-byte gap" -> {
                    cell.reader.setInterByteTimeout(100);
                    cell.send(concat(a, Arrays.copyOf(enc(row, C), 3)));
                    got.add(cell.next(5000));
                    got.add(cell.next(5000));
                    // A pause between frames is no gap: B comes 300 ms into a read with nothing held.
                    CompletableFuture<Void> sender = CompletableFuture.runAsync(() -> quietly(() -> {
                        Thread.sleep(300);
                        cell.send(enc(row, B));
                    }));
                    got.add(cell.next(5000));
                    sender.get(10, TimeUnit.SECONDS);
                    expected = "A GAP B";
                }
                case "interrupt" -> {
                    Thread reader = Thread.currentThread();
                    CompletableFuture<Void> sender = CompletableFuture.runAsync(() -> quietly(() -> {
                        cell.send(Arrays.copyOf(a, 3));
                        cell.awaitTaken();
                        Thread.sleep(100);
                        reader.interrupt();
                    }));
                    got.add(cell.next(-1));
                    got.add(Thread.interrupted() ? "still interrupted" : "cleared");
                    sender.get(10, TimeUnit.SECONDS);
                    cell.send(Arrays.copyOfRange(a, 3, a.length));
                    got.add(cell.next(5000));
                    expected = "interrupted still interrupted A";
                }
                case "end in frame" -> {
                    cell.send(concat(a, Arrays.copyOf(enc(row, B), 3)));
                    got.add(cell.next(5000));
                    cell.awaitTaken();
                    cell.pty.close();
                    got.add(cell.next(5000));
                    got.add(cell.next(5000));
                    expected = "A TRUNCATED EOF";
                }
                case "listener" -> {
                    BlockingQueue<String> heard = new LinkedBlockingQueue<>();
                    try (java.io.Closeable listening = FrameReader.listen(cell.port, row.framing, LIMIT, new FrameListener() {
                        @Override
                        public void frameReceived(byte[] frame) {
                            heard.add(name(Arrays.copyOfRange(frame, row.header, frame.length)));
                        }

                        @Override
                        public void frameFailed(FrameException error) {
                            heard.add(error.kind().name());
                        }
                    })) {
                        assert listening != null;
                        cell.sendInPieces(a, row.cutOfA);
                        if (!row.fixed) {
                            cell.send(enc(row, LONG));
                        }
                        cell.send(enc(row, B));
                        int events = row.fixed ? 2 : 3;
                        for (int i = 0; i < events; i++) {
                            String e = heard.poll(5, TimeUnit.SECONDS);
                            got.add(e == null ? "nothing" : e);
                        }
                    }
                    expected = row.fixed ? "A B" : "A TOO_LONG B";
                }
                default -> throw new IllegalArgumentException(column);
            }
            return new Result(String.join(" ", got), expected);
        }
    }

    private interface Step {
        void run() throws Exception;
    }

    private static void quietly(Step step) {
        try {
            step.run();
        } catch (Exception e) {
            throw new RuntimeException(e);
        }
    }

    @Test
    void everyFramingEveryArrival() throws Exception {
        List<String> failures = new ArrayList<>();
        StringBuilder table = new StringBuilder(String.format("%-24s", "framing"));
        for (String c : COLUMNS) {
            table.append(" | ").append(c);
        }
        table.append('\n');
        for (Row row : ROWS) {
            table.append(String.format("%-24s", row.name));
            for (String column : COLUMNS) {
                Result r = run(row, column);
                table.append(" | ").append(r.ok() ? r.got : "FAIL " + r.got + " (want " + r.expected + ")");
                if (!r.ok()) {
                    failures.add(row.name + " / " + column + ": got " + r.got + ", want " + r.expected);
                }
            }
            table.append('\n');
        }
        System.out.println(table);
        assertEquals(List.of(), failures);
    }
}
