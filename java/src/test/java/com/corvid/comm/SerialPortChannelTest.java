// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertInstanceOf;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.corvid.comm.backend.PortBackend;
import com.corvid.comm.testing.PtyPair;
import java.io.IOException;
import java.io.InterruptedIOException;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.nio.ByteBuffer;
import java.nio.channels.ClosedChannelException;
import java.util.Arrays;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicLong;
import java.util.function.IntFunction;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/** A port's byte channel on pty pairs: every kind of buffer, positions, the end, timeouts, close and interrupt. */
class SerialPortChannelTest {
    private static final byte[] ALL = new byte[256];

    static {
        for (int i = 0; i < ALL.length; i++) {
            ALL[i] = (byte) i;
        }
    }

    /** A port on a pty pair and a channel on it: the port's own, or one whose direct reads fill the buffer's memory. */
    private static final class Fixture implements AutoCloseable {
        final PtyPair pair;
        final SerialPort port;
        final SerialPortChannel channel;
        final AtomicLong directBytes = new AtomicLong();

        Fixture(boolean directReads) throws IOException {
            pair = PtyPair.open();
            port = SerialPort.open(pair.slavePath());
            channel = directReads ? new SerialPortChannel(port, directBytes::addAndGet) : port.channel();
        }

        /** Reads until {@code count} bytes came into {@code into} (which must have room), or fails. */
        void readFully(ByteBuffer into, int count) throws IOException {
            port.setReadTimeout(10_000);
            int start = into.position();
            while (into.position() - start < count) {
                int n = channel.read(into);
                assertTrue(n > 0, "read returned " + n + " after " + (into.position() - start) + " bytes");
            }
        }

        @Override
        public void close() throws IOException {
            port.close();
            pair.close();
        }
    }

    /**
     * The buffers a channel meets: with an array (also at an array offset), direct (also sliced),
     * read through the port or into the buffer's memory.
     */
    static Stream<Arguments> buffers() {
        return Stream.of(Arguments.of("heap", HEAP, false), Arguments.of("heap slice", HEAP_SLICE, false),
                Arguments.of("direct through the port", DIRECT, false), Arguments.of("direct", DIRECT, true),
                Arguments.of("direct slice", DIRECT_SLICE, true));
    }

    private static final IntFunction<ByteBuffer> HEAP = ByteBuffer::allocate;
    private static final IntFunction<ByteBuffer> HEAP_SLICE = n -> ByteBuffer.allocate(n + 7).position(7).slice();
    private static final IntFunction<ByteBuffer> DIRECT = ByteBuffer::allocateDirect;
    private static final IntFunction<ByteBuffer> DIRECT_SLICE =
            n -> ByteBuffer.allocateDirect(n + 7).position(7).slice();

    @ParameterizedTest(name = "{0}")
    @MethodSource("buffers")
    void everyByteArrivesInOrderBetweenPositionAndLimit(String kind, IntFunction<ByteBuffer> make,
            boolean directReads) throws Exception {
        try (Fixture f = new Fixture(directReads)) {
            ByteBuffer into = make.apply(300);
            fill(into, (byte) 0x5A);
            into.position(10).limit(10 + ALL.length);
            f.pair.write(ALL);
            f.readFully(into, ALL.length);
            assertEquals(10 + ALL.length, into.position());
            assertEquals(10 + ALL.length, into.limit());
            byte[] got = new byte[300];
            into.clear().get(got);
            assertArrayEquals(ALL, Arrays.copyOfRange(got, 10, 10 + ALL.length));
            byte[] untouched = new byte[10 + 300 - 266];
            Arrays.fill(untouched, (byte) 0x5A);
            byte[] around = new byte[untouched.length];
            System.arraycopy(got, 0, around, 0, 10);
            System.arraycopy(got, 266, around, 10, 300 - 266);
            assertArrayEquals(untouched, around, "bytes outside position..limit changed");
            assertEquals(directReads ? ALL.length : 0, f.directBytes.get());
        }
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("buffers")
    void aBufferWithLessRoomTakesWhatFitsAndLeavesTheRest(String kind, IntFunction<ByteBuffer> make,
            boolean directReads) throws Exception {
        try (Fixture f = new Fixture(directReads)) {
            f.pair.write(ALL);
            awaitAvailable(f.port, ALL.length);
            ByteBuffer small = make.apply(100);
            small.limit(40);
            f.port.setReadTimeout(1000);
            assertEquals(40, f.channel.read(small));
            assertFalse(small.hasRemaining());
            assertEquals(0, f.channel.read(small), "no room");
            ByteBuffer rest = make.apply(ALL.length);
            rest.position(40);
            f.readFully(rest, ALL.length - 40);
            small.flip();
            rest.position(0).put(small).position(0);
            byte[] got = new byte[ALL.length];
            rest.get(got);
            assertArrayEquals(ALL, got);
        }
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("buffers")
    void afterAHangUpEveryByteComesFirstThenEndOfStream(String kind, IntFunction<ByteBuffer> make,
            boolean directReads) throws Exception {
        try (Fixture f = new Fixture(directReads)) {
            f.pair.write(ALL);
            awaitAvailable(f.port, ALL.length);
            f.pair.close();
            ByteBuffer into = make.apply(ALL.length);
            f.port.setReadTimeout(SerialPort.NO_TIMEOUT);
            while (into.hasRemaining()) {
                int n = f.channel.read(into);
                assertTrue(n > 0, "read returned " + n + " at " + into.position());
            }
            byte[] got = new byte[ALL.length];
            into.flip().get(got);
            assertArrayEquals(ALL, got);
            ByteBuffer more = make.apply(16);
            assertEquals(-1, f.channel.read(more));
            assertEquals(-1, f.channel.read(more), "the end stays");
            assertEquals(0, more.position());
            assertTrue(f.channel.isOpen(), "a device's end leaves the channel open until it is closed");
        }
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("buffers")
    void theReadTimeoutRunningOutReturnsZero(String kind, IntFunction<ByteBuffer> make, boolean directReads)
            throws Exception {
        try (Fixture f = new Fixture(directReads)) {
            ByteBuffer into = make.apply(16);
            for (int timeout : new int[] {0, 50}) {
                f.port.setReadTimeout(timeout);
                assertEquals(0, f.channel.read(into), "timeout " + timeout);
                assertEquals(0, into.position());
            }
            f.pair.write(new byte[] {1, 2, 3});
            f.port.setReadTimeout(5000);
            assertEquals(3, readSome(f.channel, into));
        }
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("buffers")
    void anInterruptEndsAWaitingReadAndTheChannelStaysOpen(String kind, IntFunction<ByteBuffer> make,
            boolean directReads) throws Exception {
        try (Fixture f = new Fixture(directReads)) {
            f.port.setReadTimeout(SerialPort.NO_TIMEOUT);
            ByteBuffer into = make.apply(16);
            Thread reader = Thread.currentThread();
            CompletableFuture<Void> interrupt = CompletableFuture.runAsync(() -> {
                sleep(200);
                reader.interrupt();
            });
            try {
                assertThrows(InterruptedIOException.class, () -> f.channel.read(into));
                assertTrue(Thread.interrupted(), "the thread keeps its interrupt status");
            } finally {
                interrupt.get(10, TimeUnit.SECONDS);
                Thread.interrupted();
            }
            assertTrue(f.channel.isOpen());
            f.pair.write(new byte[] {7, 8});
            assertEquals(2, readSome(f.channel, into));
            assertEquals(2, into.position());
        }
    }

    @Test
    void closingTheChannelClosesThePortAndEndsAWaitingRead() throws Exception {
        for (boolean directReads : new boolean[] {false, true}) {
            try (Fixture f = new Fixture(directReads)) {
                f.port.setReadTimeout(SerialPort.NO_TIMEOUT);
                ByteBuffer into = directReads ? ByteBuffer.allocateDirect(16) : ByteBuffer.allocate(16);
                CompletableFuture<Object> read = CompletableFuture.supplyAsync(() -> {
                    try {
                        return f.channel.read(into);
                    } catch (Throwable t) {
                        return t;
                    }
                });
                Thread.sleep(200);
                f.channel.close();
                assertFalse(f.channel.isOpen());
                assertFalse(f.port.isOpen());
                // AsynchronousCloseException once the read waits; a read that had not yet begun
                // (a loaded machine) meets the closed channel.
                assertInstanceOf(ClosedChannelException.class, read.get(10, TimeUnit.SECONDS));
                assertThrows(ClosedChannelException.class, () -> f.channel.read(into));
                assertThrows(ClosedChannelException.class, () -> f.channel.write(ByteBuffer.wrap(ALL)));
                assertThrows(ClosedChannelException.class, () -> f.port.channel().read(into), "a new view too");
            }
        }
    }

    @Test
    void aReadOnlyBufferIsRefusedBeforeAnyByteIsTaken() throws Exception {
        try (Fixture f = new Fixture(true)) {
            f.pair.write(new byte[] {1, 2, 3});
            awaitAvailable(f.port, 3);
            for (ByteBuffer readOnly : new ByteBuffer[] {ByteBuffer.allocate(8).asReadOnlyBuffer(),
                    ByteBuffer.allocateDirect(8).asReadOnlyBuffer()}) {
                assertThrows(IllegalArgumentException.class, () -> f.channel.read(readOnly));
            }
            assertEquals(3, f.port.available());
        }
    }

    /** The buffers a write meets: heap, read-only heap (no array to see), direct, direct slice. */
    static Stream<Arguments> sources() {
        return Stream.of(Arguments.of("heap", HEAP, false), Arguments.of("read-only heap", HEAP, true),
                Arguments.of("direct", DIRECT, false), Arguments.of("direct slice", DIRECT_SLICE, false),
                Arguments.of("read-only direct", DIRECT, true));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("sources")
    void aWriteSendsEveryByteBetweenPositionAndLimit(String kind, IntFunction<ByteBuffer> make, boolean readOnly)
            throws Exception {
        try (Fixture f = new Fixture(true)) {
            ByteBuffer from = make.apply(ALL.length + 20);
            from.position(3).put(ALL).position(3).limit(3 + ALL.length);
            ByteBuffer src = readOnly ? from.asReadOnlyBuffer() : from;
            assertEquals(ALL.length, f.channel.write(src));
            assertEquals(3 + ALL.length, src.position());
            assertArrayEquals(ALL, f.pair.readExactly(ALL.length, 5000));
        }
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("sources")
    void aWriteThatTimesOutMovesThePositionPastWhatWasSent(String kind, IntFunction<ByteBuffer> make,
            boolean readOnly) throws Exception {
        try (Fixture f = new Fixture(true)) {
            // More than a pseudo-terminal holds while nobody reads the master.
            int size = 1 << 20;
            ByteBuffer from = make.apply(size);
            for (int i = 0; i < size; i++) {
                from.put(i, (byte) (i * 31));
            }
            ByteBuffer src = readOnly ? from.asReadOnlyBuffer() : from;
            f.port.setWriteTimeout(200);
            InterruptedIOException e = assertThrows(InterruptedIOException.class, () -> f.channel.write(src));
            assertTrue(e.bytesTransferred > 0 && e.bytesTransferred < size, "sent " + e.bytesTransferred);
            assertEquals(e.bytesTransferred, src.position());
            byte[] got = f.pair.readExactly(e.bytesTransferred, 5000);
            for (int i = 0; i < got.length; i++) {
                if (got[i] != (byte) (i * 31)) {
                    throw new AssertionError("byte " + i + " is " + got[i]);
                }
            }
            assertEquals(0, f.pair.read(new byte[1], 0, 1, 100), "nothing beyond bytesTransferred was sent");
        }
    }

    @Test
    void theBackendFillsADirectBufferUpToAStopByteAndLeavesTheRest() throws Exception {
        try (Fixture f = new Fixture(true)) {
            PortBackend backend = f.port.backend;
            f.pair.write(new byte[] {10, 11, 12, 13, 14});
            awaitAvailable(f.port, 5);
            ByteBuffer into = ByteBuffer.allocateDirect(16).position(2);
            long r = backend.receive(into, 8, 12, 1000);
            assertEquals(PortBackend.STOP_BYTE, PortBackend.why(r));
            assertEquals(3, PortBackend.count(r));
            assertEquals(5, into.position());
            assertEquals(2, f.port.available());
            assertEquals(10, into.get(2));
            assertEquals(12, into.get(4));
            assertEquals(0, into.get(5));
            ByteBuffer rest = ByteBuffer.allocateDirect(2);
            assertEquals(PortBackend.result(2, PortBackend.ENOUGH), backend.receive(rest, 2, -1, 1000));
            assertEquals(13, rest.get(0));
            assertEquals(14, rest.get(1));
        }
    }

    /**
     * A port whose backend has no direct buffer calls of its own (a raw TCP port): the
     * contract's defaults carry every kind of buffer, both ways, through arrays.
     */
    @ParameterizedTest(name = "{0}")
    @MethodSource("buffers")
    void aRemotePortCarriesEveryKindOfBuffer(String kind, IntFunction<ByteBuffer> make, boolean directReads)
            throws Exception {
        try (ServerSocket server = new ServerSocket(0, 1, InetAddress.getLoopbackAddress());
                SerialPort port = SerialPort.open("socket://127.0.0.1:" + server.getLocalPort());
                Socket far = server.accept()) {
            SerialPortChannel channel = directReads ? new SerialPortChannel(port, n -> {}) : port.channel();
            port.setReadTimeout(10_000);
            ByteBuffer out = make.apply(ALL.length);
            out.put(ALL).flip();
            assertEquals(ALL.length, channel.write(out));
            assertFalse(out.hasRemaining());
            byte[] got = far.getInputStream().readNBytes(ALL.length);
            assertArrayEquals(ALL, got);
            far.getOutputStream().write(ALL);
            ByteBuffer in = make.apply(ALL.length);
            while (in.hasRemaining()) {
                assertTrue(channel.read(in) > 0);
            }
            in.flip().get(got);
            assertArrayEquals(ALL, got);
            far.shutdownOutput();
            assertEquals(-1, channel.read(in.clear()), "the connection's end is the end of stream");
        }
    }

    @Test
    void listenersHearOfDataThatArrivesAfterChannelReads() throws Exception {
        try (Fixture f = new Fixture(false)) {
            BlockingQueue<SerialPortEvent> events = new LinkedBlockingQueue<>();
            f.port.addListener(e -> {
                if (e.type() == SerialPortEvent.Type.DATA_AVAILABLE) {
                    events.add(e);
                }
            });
            ByteBuffer into = ByteBuffer.allocateDirect(64);
            for (int round = 0; round < 3; round++) {
                f.pair.write(Arrays.copyOf(ALL, 10 - round * 3));
                SerialPortEvent event = events.poll(10, TimeUnit.SECONDS);
                assertTrue(event != null, "no event in round " + round);
                into.clear();
                f.readFully(into, 10 - round * 3);
            }
        }
    }

    private static int readSome(SerialPortChannel channel, ByteBuffer into) throws IOException {
        int n = channel.read(into);
        assertTrue(n > 0, "read returned " + n);
        return n;
    }

    private static void awaitAvailable(SerialPort port, int count) throws Exception {
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(10);
        while (port.available() < count) {
            if (System.nanoTime() > deadline) {
                throw new AssertionError("only " + port.available() + " of " + count + " bytes arrived");
            }
            Thread.sleep(5);
        }
    }

    private static void fill(ByteBuffer buffer, byte value) {
        for (int i = 0; i < buffer.capacity(); i++) {
            buffer.put(i, value);
        }
    }

    private static void sleep(long millis) {
        try {
            Thread.sleep(millis);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }
}
