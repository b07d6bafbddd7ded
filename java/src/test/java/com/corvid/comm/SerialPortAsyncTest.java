// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertInstanceOf;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.corvid.comm.SerialPort.ReadMode;
import com.corvid.comm.conformance.Backend;
import com.corvid.comm.conformance.Device;
import com.corvid.comm.testing.PtyPair;
import java.io.IOException;
import java.io.InterruptedIOException;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.CancellationException;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import java.util.concurrent.atomic.AtomicLong;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.DynamicTest;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.TestFactory;
import org.junit.jupiter.api.io.TempDir;

/**
 * The port's futures and publisher over a pty whose master is the far end: the bytes, the read
 * modes and deadlines (beside the blocking read, case by case), cancels that lose no byte,
 * back-pressure that holds the sender off, end of stream and close, and the rules of the
 * publisher's signals.
 */
class SerialPortAsyncTest {
    private static final int NONE = SerialPort.NO_TIMEOUT;
    private static final long WAIT_SECONDS = 20;

    private PtyPair pty;
    private SerialPort port;
    private SerialPortAsync async;

    @BeforeEach
    void open() throws Exception {
        pty = PtyPair.open();
        port = SerialPort.open(pty.slavePath());
        async = port.async();
    }

    @AfterEach
    void close() throws IOException {
        port.close();
        pty.close();
    }

    private static byte[] ascii(String s) {
        return s.getBytes(StandardCharsets.US_ASCII);
    }

    private static String ascii(byte[] b, int n) {
        return new String(b, 0, Math.max(n, 0), StandardCharsets.US_ASCII);
    }

    /** {@code count} bytes running through 0 to 255 and round again. */
    private static byte[] pattern(int count) {
        byte[] out = new byte[count];
        for (int i = 0; i < count; i++) {
            out[i] = (byte) i;
        }
        return out;
    }

    private static <T> T await(CompletableFuture<T> future) throws Exception {
        return future.get(WAIT_SECONDS, TimeUnit.SECONDS);
    }

    /** The failure a future completed with. */
    private static Throwable failureOf(CompletableFuture<?> future) throws Exception {
        try {
            future.get(WAIT_SECONDS, TimeUnit.SECONDS);
        } catch (ExecutionException e) {
            return e.getCause();
        }
        throw new AssertionError("completed normally");
    }

    private void awaitAvailable(int count) throws Exception {
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(WAIT_SECONDS);
        while (port.available() < count) {
            assertTrue(System.nanoTime() < deadline, "bytes reach the port");
            Thread.sleep(5);
        }
    }

    /** What a read that does not wait finds now. */
    private String leftOver() throws IOException {
        byte[] rest = new byte[256];
        int n = port.read(rest, 0, rest.length, ReadMode.NON_BLOCKING, 0);
        return ascii(rest, n);
    }

    @Test
    void everyByteArrivesInOrderThroughTheFuturesAndThePublisher() throws Exception {
        byte[] sent = pattern(64 * 256);
        pty.write(sent);
        byte[] got = new byte[sent.length];
        int done = 0;
        while (done < got.length) {
            int n = await(async.readAsync(got, done, got.length - done, ReadMode.FIRST_BYTES, 10_000));
            assertTrue(n > 0, "a read of the future took bytes");
            done += n;
        }
        assertArrayEquals(sent, got, "through readAsync");

        FlowRecorder recorder = new FlowRecorder(Long.MAX_VALUE);
        async.publisher(1000).subscribe(recorder);
        pty.write(sent);
        assertArrayEquals(sent, recorder.awaitBytes(sent.length), "through the publisher");
        recorder.subscription.cancel();

        CompletableFuture<Void> write = async.writeAsync(sent, 0, sent.length);
        assertArrayEquals(sent, pty.readExactly(sent.length, 10_000), "through writeAsync");
        assertNull(await(write));
        assertEquals("", recorder.violations());
    }

    @Test
    void callsOneAfterAnotherLeaveNoDescriptorsBehind() throws Exception {
        // Each call's thread may hold a native wake-up descriptor while it lives: the threads
        // are kept for the next calls, so their count, not the count of calls, bounds them.
        long before = openDescriptors();
        byte[] one = {'x'};
        int calls = 2000;
        byte[] none = new byte[1];
        for (int i = 0; i < calls; i++) {
            await(async.writeAsync(one, 0, 1));
            if (i % 4 == 0) {
                assertEquals(0, await(async.readAsync(none, 0, 1, ReadMode.FIRST_BYTES, 1)), "a read that waits");
            }
        }
        long after = openDescriptors();
        assertEquals(calls, pty.readExactly(calls, 10_000).length);
        assertTrue(after - before < 40, calls + " writes and reads left " + (after - before) + " more descriptors open");

        // Calls at once each have a thread: a write is not held up behind a waiting read.
        byte[] in = new byte[1];
        CompletableFuture<Integer> read = async.readAsync(in, 0, 1, ReadMode.FIRST_BYTES, NONE);
        await(async.writeAsync(one, 0, 1));
        assertEquals('x', pty.readExactly(1, 10_000)[0]);
        assertFalse(read.isDone());
        pty.write(ascii("r"));
        assertEquals(1, await(read));
        assertEquals('r', in[0]);
    }

    private static long openDescriptors() throws IOException {
        try (java.util.stream.Stream<java.nio.file.Path> fds = java.nio.file.Files.list(java.nio.file.Path.of("/proc/self/fd"))) {
            return fds.count();
        }
    }

    /**
     * One read, run once as the blocking read and once through readAsync on the same script:
     * {@code before} is received when it starts, {@code script} comes at set times (pairs of
     * milliseconds and text) after it starts.
     */
    private record Case(String name, ReadMode mode, int length, int timeout, int interByte, boolean framing,
            String before, Object... script) {}

    // Times far apart, so that both runs of a case see the same thing on a loaded machine.
    private static final Case[] CASES = {
        new Case("non-blocking, nothing there", ReadMode.NON_BLOCKING, 8, 1000, NONE, false, ""),
        new Case("non-blocking takes what is there", ReadMode.NON_BLOCKING, 8, NONE, NONE, false, "abc"),
        new Case("first bytes end the read", ReadMode.FIRST_BYTES, 8, 5000, NONE, false, "", 100, "abc", 1500, "def"),
        new Case("first bytes: nothing in time", ReadMode.FIRST_BYTES, 8, 200, NONE, false, ""),
        new Case("first bytes then a pause of the inter-byte time", ReadMode.FIRST_BYTES, 16, 8000, 400, false, "",
                100, "abc", 120, "def", 1500, "ghi"),
        new Case("exactly: across two bursts", ReadMode.EXACTLY, 8, 8000, NONE, false, "", 100, "abc", 300, "defgh"),
        new Case("exactly: the time is up first", ReadMode.EXACTLY, 8, 300, NONE, false, "", 50, "abc",
                1500, "defgh"),
        new Case("exactly: no time, what is there", ReadMode.EXACTLY, 8, 0, NONE, false, "ab"),
        new Case("exactly: without limit, the rest stays", ReadMode.EXACTLY, 4, NONE, NONE, false, "ab",
                100, "cdef"),
        new Case("until the framing byte; the rest is held back", ReadMode.UNTIL_FRAMING_BYTE, 16, 8000, NONE, true,
                "", 100, "ab", 200, "c\nxy"),
        new Case("until the framing byte: the buffer fills first", ReadMode.UNTIL_FRAMING_BYTE, 3, 8000, NONE, true,
                "", 100, "abcdef\n"),
        new Case("until the framing byte: already there with more", ReadMode.UNTIL_FRAMING_BYTE, 16, 0, NONE, true,
                "one\ntwo\n"),
        new Case("until the framing byte, none set", ReadMode.UNTIL_FRAMING_BYTE, 16, 1000, NONE, false, "abc"),
        new Case("an empty read", ReadMode.EXACTLY, 0, NONE, NONE, false, "ab"),
    };

    @Test
    void everyReadModeEndsAsTheBlockingReadDoes() throws Exception {
        List<String> failures = new ArrayList<>();
        for (Case c : CASES) {
            String blocking = runCase(c, false);
            String asynchronous = runCase(c, true);
            if (!blocking.equals(asynchronous)) {
                failures.add(c.name + ": blocking " + blocking + ", async " + asynchronous);
            }
        }
        assertTrue(failures.isEmpty(), String.join("\n", failures));
        // Where the blocking read refuses arguments at once, so does the asynchronous one.
        byte[] b = new byte[4];
        assertThrows(IndexOutOfBoundsException.class, () -> async.readAsync(b, 2, 4, ReadMode.EXACTLY, 100));
        assertThrows(NullPointerException.class, () -> async.readAsync(b, 0, 4, null, 100));
        assertThrows(IndexOutOfBoundsException.class, () -> async.writeAsync(b, 3, 2));
    }

    /** What the read returned or threw, then what was left for the next read. */
    private String runCase(Case c, boolean viaFuture) throws Exception {
        if (c.framing) {
            port.setFramingByte('\n');
        } else {
            port.clearFramingByte();
        }
        while (!leftOver().isEmpty()) {
            // left over from an earlier case
        }
        if (!c.before.isEmpty()) {
            pty.write(ascii(c.before));
            awaitAvailable(c.before.length());
        }
        byte[] buffer = new byte[c.length];
        long start = System.nanoTime();
        CompletableFuture<Void> peer = CompletableFuture.runAsync(() -> play(c.script, start));
        String outcome;
        try {
            int n = viaFuture
                    ? await(async.readAsync(buffer, 0, c.length, c.mode, c.timeout, c.interByte))
                    : port.read(buffer, 0, c.length, c.mode, c.timeout, c.interByte);
            outcome = n + " \"" + ascii(buffer, n) + "\"";
        } catch (ExecutionException e) {
            outcome = e.getCause().getClass().getSimpleName();
        } catch (IOException | RuntimeException e) {
            outcome = e.getClass().getSimpleName();
        }
        peer.get(WAIT_SECONDS, TimeUnit.SECONDS);
        Thread.sleep(50);
        return outcome + ", then \"" + leftOver().replace("\n", "\\n") + "\"";
    }

    private void play(Object[] script, long start) {
        try {
            for (int i = 0; i < script.length; i += 2) {
                long wait = start + TimeUnit.MILLISECONDS.toNanos((Integer) script[i]) - System.nanoTime();
                if (wait > 0) {
                    TimeUnit.NANOSECONDS.sleep(wait);
                }
                pty.write(ascii((String) script[i + 1]));
            }
        } catch (IOException | InterruptedException e) {
            throw new IllegalStateException(e);
        }
    }

    @Test
    void aCancelEndsAWaitingReadAndTheNextReadGetsTheBytes() throws Exception {
        byte[] buffer = new byte[8];
        CompletableFuture<Integer> read = async.readAsync(buffer, 0, 8, ReadMode.FIRST_BYTES, NONE);
        Thread.sleep(200);
        assertFalse(read.isDone(), "nothing came");
        assertTrue(read.cancel(true));
        assertTrue(read.isCancelled());
        assertThrows(CancellationException.class, read::join);
        // The cancelled read no longer waits: the next bytes are for the next read.
        pty.write(ascii("xyz"));
        awaitAvailable(3);
        assertEquals("xyz", leftOver());
        assertArrayEquals(new byte[8], buffer, "a cancelled read stored nothing");

        // orTimeout and complete are outside completions too: the read stops first.
        CompletableFuture<Integer> timed = async.readAsync(buffer, 0, 8, ReadMode.EXACTLY, NONE)
                .orTimeout(200, TimeUnit.MILLISECONDS);
        assertInstanceOf(TimeoutException.class, failureOf(timed));
        CompletableFuture<Integer> completed = async.readAsync(buffer, 0, 8, ReadMode.EXACTLY, NONE);
        assertTrue(completed.complete(0));
        pty.write(ascii("next"));
        awaitAvailable(4);
        assertEquals("next", leftOver());
    }

    @Test
    void aCancelAfterTheReadTookBytesLeavesThemItsResult() throws Exception {
        // A cancel once bytes came (where they wait depends on the backend): they are either the
        // cancelled read's result (it had taken them) or the next read's (it had not), never lost.
        byte[] buffer = new byte[8];
        CompletableFuture<Integer> whole = async.readAsync(buffer, 0, 8, ReadMode.EXACTLY, NONE);
        pty.write(ascii("abc"));
        Thread.sleep(300);
        String kept = whole.cancel(true) ? leftOver() : ascii(buffer, whole.join());
        assertEquals("abc", kept);
        Arrays.fill(buffer, (byte) 0);

        // With a pause limit the read takes bytes as they come: a cancel after it took some
        // leaves them its result.
        CompletableFuture<Integer> read = async.readAsync(buffer, 0, 8, ReadMode.EXACTLY, NONE, 60_000);
        pty.write(ascii("def"));
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(WAIT_SECONDS);
        while (buffer[2] != 'f') {
            assertTrue(System.nanoTime() < deadline, "the read takes the bytes");
            Thread.sleep(5);
        }
        assertFalse(read.cancel(true), "the read had bytes: it keeps its result");
        assertFalse(read.isCancelled());
        assertEquals(3, read.join());
        assertEquals("def", ascii(buffer, 3));
        assertFalse(read.complete(99));
        assertEquals(3, read.join());
        pty.write(ascii("g"));
        awaitAvailable(1);
        assertEquals("g", leftOver(), "the stopped read waits no more");
    }

    @Test
    void aCancelledWriteReportsTheBytesTheDeviceTook() throws Exception {
        // Nobody reads the master: the pty takes some bytes, then the write waits.
        byte[] data = pattern(1 << 20);
        CompletableFuture<Void> write = async.writeAsync(data, 0, data.length);
        Thread.sleep(300);
        assertFalse(write.isDone(), "the write waits for room");
        assertFalse(write.cancel(true), "bytes went out: the write keeps its outcome");
        Throwable failure = failureOf(write);
        InterruptedIOException stopped = assertInstanceOf(InterruptedIOException.class, failure);
        int sent = stopped.bytesTransferred;
        assertTrue(sent > 0 && sent < data.length, "sent " + sent);
        assertArrayEquals(Arrays.copyOf(data, sent), pty.readExactly(sent, 10_000), "the bytes the device took");
        byte[] more = new byte[1];
        assertEquals(0, pty.read(more, 0, 1, 300), "nothing after them");
        // The port writes on.
        await(async.writeAsync(ascii("ok"), 0, 2));
        assertEquals("ok", new String(pty.readExactly(2, 10_000), StandardCharsets.US_ASCII));
    }

    @Test
    void aSubscriberWithoutDemandHoldsTheSenderOffAndLosesNothing() throws Exception {
        int total = 1 << 20;
        byte[] sent = pattern(total);
        FlowRecorder recorder = new FlowRecorder(1);
        async.publisher(4096).subscribe(recorder);
        AtomicLong written = new AtomicLong();
        CompletableFuture<Void> sender = CompletableFuture.runAsync(() -> {
            try {
                for (int off = 0; off < total; off += 4096) {
                    pty.write(sent, off, 4096);
                    written.addAndGet(4096);
                }
            } catch (IOException e) {
                throw new IllegalStateException(e);
            }
        });
        recorder.awaitItems(1);
        // The sender stops once the pty and the port's buffers are full.
        long last = -1;
        while (written.get() != last) {
            last = written.get();
            Thread.sleep(500);
        }
        assertTrue(last < total / 4, "the sender is held off after " + last + " bytes");
        assertFalse(sender.isDone());
        assertEquals(1, recorder.items(), "one item for a request of one");

        recorder.subscription.request(Long.MAX_VALUE);
        assertArrayEquals(sent, recorder.awaitBytes(total), "every byte, in order");
        await(sender);
        recorder.subscription.cancel();
        assertEquals("", recorder.violations());
    }

    @TempDir
    Path dir;

    /**
     * On every backend: a subscriber that stops asking holds the device off (the bytes wait in
     * the port, the server, the pseudo-terminal) and loses none of them; a cancelled
     * subscription and a cancelled read leave the next bytes to the next read.
     */
    @TestFactory
    Stream<DynamicTest> onEveryBackend() {
        return Arrays.stream(ConformanceBackends.values())
                .map(backend -> DynamicTest.dynamicTest(backend.label(), () -> {
                    try (Backend.Connection c = backend.connect(dir)) {
                        heldOffAndComplete(c.port(), c.device(),
                                backend.traits().transport() == Backend.Transport.LOCAL);
                        cancelsLeaveTheRest(c.port(), c.device());
                    }
                }));
    }

    private static void heldOffAndComplete(SerialPort port, Device device, boolean local) throws Exception {
        int total = 8 << 20;
        byte[] sent = pattern(total);
        FlowRecorder recorder = new FlowRecorder(1);
        port.async().publisher(4096).subscribe(recorder);
        AtomicLong written = new AtomicLong();
        CompletableFuture<Void> sender = CompletableFuture.runAsync(() -> {
            try {
                for (int off = 0; off < total; off += 65536) {
                    device.send(Arrays.copyOfRange(sent, off, off + 65536));
                    written.addAndGet(65536);
                }
            } catch (IOException e) {
                throw new IllegalStateException(e);
            }
        });
        recorder.awaitItems(1);
        Thread.sleep(1000);
        if (local) {
            // A server and its sockets may hold all of it; a pseudo-terminal and the port cannot.
            assertTrue(written.get() < total, "the sender is held off");
        }
        recorder.subscription.request(Long.MAX_VALUE);
        assertArrayEquals(sent, recorder.awaitBytes(total), "every byte, in order");
        await(sender);
        recorder.subscription.cancel();
        assertEquals("", recorder.violations());
    }

    private static void cancelsLeaveTheRest(SerialPort port, Device device) throws Exception {
        SerialPortAsync async = port.async();
        FlowRecorder recorder = new FlowRecorder(Long.MAX_VALUE);
        async.publisher(64).subscribe(recorder);
        device.send(ascii("first"));
        assertEquals("first", new String(recorder.awaitBytes(5), StandardCharsets.US_ASCII));
        recorder.subscription.cancel();
        Thread.sleep(100);
        CompletableFuture<Integer> read = async.readAsync(new byte[8], 0, 8, ReadMode.FIRST_BYTES, NONE);
        Thread.sleep(100);
        assertTrue(read.cancel(true));
        device.send(ascii("rest"));
        byte[] rest = new byte[4];
        assertEquals(4, port.read(rest, 0, 4, ReadMode.EXACTLY, 10_000));
        assertEquals("rest", ascii(rest, 4));
        assertEquals(5, recorder.bytes().length, "nothing after the cancel");
        recorder.subscription.request(5); // after a cancel: nothing
        assertNull(recorder.end.poll(200, TimeUnit.MILLISECONDS), "no signal after a cancel");
        assertEquals("", recorder.violations());
    }

    @Test
    void aHangUpCompletesAfterEveryByte() throws Exception {
        FlowRecorder recorder = new FlowRecorder(Long.MAX_VALUE);
        async.publisher(16).subscribe(recorder);
        byte[] sent = pattern(1000);
        pty.write(sent);
        awaitAvailableOrTaken(recorder, sent.length);
        pty.close();
        assertEquals("complete", recorder.awaitEnd());
        assertArrayEquals(sent, recorder.bytes());
        byte[] buffer = new byte[4];
        assertEquals(-1, await(async.readAsync(buffer, 0, 4, ReadMode.EXACTLY, 1000)), "end of stream");
        assertEquals("", recorder.violations());
    }

    private void awaitAvailableOrTaken(FlowRecorder recorder, int count) throws Exception {
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(WAIT_SECONDS);
        while (recorder.bytes().length + port.available() < count) {
            assertTrue(System.nanoTime() < deadline, "bytes reach the port");
            Thread.sleep(5);
        }
    }

    @Test
    void aCloseFailsWaitingCallsAsItFailsBlockingOnes() throws Exception {
        FlowRecorder recorder = new FlowRecorder(Long.MAX_VALUE);
        async.publisher(16).subscribe(recorder);
        CompletableFuture<Integer> read = async.readAsync(new byte[4], 0, 4, ReadMode.EXACTLY, NONE);
        Thread.sleep(200);
        port.close();
        Throwable readFailure = failureOf(read);
        assertEquals(IOException.class, readFailure.getClass(), String.valueOf(readFailure));
        assertEquals("error IOException", recorder.awaitEnd());
        IOException blocking = assertThrows(IOException.class, () -> port.read(new byte[4], 0, 4, ReadMode.EXACTLY, 0));
        assertEquals(blocking.getClass(), failureOf(async.readAsync(new byte[4], 0, 4, ReadMode.EXACTLY, 0)).getClass());
        IOException blockingWrite = assertThrows(IOException.class, () -> port.write(ascii("x"), 0, 1));
        assertEquals(blockingWrite.getClass(), failureOf(async.writeAsync(ascii("x"), 0, 1)).getClass());
        assertEquals("", recorder.violations());
    }

    @Test
    void thePublisherFollowsTheRulesOfSignals() throws Exception {
        // A request of 0 ends the subscription with IllegalArgumentException.
        FlowRecorder zero = new FlowRecorder(0);
        async.publisher(8).subscribe(zero);
        zero.awaitSubscribed();
        zero.subscription.request(0);
        assertEquals("error IllegalArgumentException", zero.awaitEnd());
        // Also while a read waits for the demand there is: the read stops, and leaves the bytes.
        FlowRecorder negative = new FlowRecorder(1);
        async.publisher(8).subscribe(negative);
        negative.awaitSubscribed();
        Thread.sleep(200);
        negative.subscription.request(-1);
        assertEquals("error IllegalArgumentException", negative.awaitEnd());
        pty.write(ascii("kept"));
        awaitAvailable(4);
        assertEquals("kept", leftOver());
        assertEquals(0, negative.items());
        assertThrows(NullPointerException.class, () -> async.publisher(8).subscribe(null));
        assertThrows(IllegalArgumentException.class, () -> async.publisher(0));

        // Requests from inside onNext, one at a time: every byte, each signal after the other.
        FlowRecorder oneByOne = new FlowRecorder(1) {
            @Override
            public void onNext(ByteBuffer item) {
                super.onNext(item);
                subscription.request(1);
            }
        };
        async.publisher(1).subscribe(oneByOne);
        byte[] sent = pattern(2000);
        pty.write(sent);
        assertArrayEquals(sent, oneByOne.awaitBytes(sent.length));
        assertEquals(sent.length, oneByOne.items(), "one byte per item of one");
        oneByOne.subscription.cancel();
        assertEquals("", zero.violations() + negative.violations() + oneByOne.violations());
    }
}
