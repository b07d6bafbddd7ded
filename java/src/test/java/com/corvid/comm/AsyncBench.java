// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import com.corvid.comm.SerialPort.ReadMode;
import com.corvid.comm.testing.PtyPair;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.util.Arrays;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.Flow;
import java.util.concurrent.TimeUnit;

/**
 * The asynchronous calls of a port beside its blocking calls, in one run on one JVM, over pty
 * pairs: received throughput (the pty master sends, the port takes; every byte is checked) and
 * the 1-byte round trip (the port writes, an echo on the master in this JVM sends it back, the
 * port reads it). Not a test: it prints a table (scripts/bench-async.sh runs it on each JDK).
 *
 * <pre>AsyncBench [--mib N] [--trips N]</pre>
 */
public final class AsyncBench {
    private static final int NONE = SerialPort.NO_TIMEOUT;
    private static final int PIECE = 64 * 1024;

    private AsyncBench() {}

    /** One way of taking the received bytes: into {@code sink}, until {@code total} were taken. */
    private interface Receiver {
        void receive(SerialPort port, long total, Sink sink) throws Exception;
    }

    /** Checks that the bytes come as sent (offset mod 256) and counts them. */
    private static final class Sink {
        long count;

        void take(byte[] b, int off, int n) {
            for (int i = 0; i < n; i++) {
                if (b[off + i] != (byte) (count + i)) {
                    throw new IllegalStateException("byte " + (count + i) + " is wrong");
                }
            }
            count += n;
        }
    }

    /** One way of doing a 1-byte round trip. */
    private interface Trip {
        void run(SerialPort port, byte[] out, byte[] in) throws Exception;
    }

    public static void main(String[] args) throws Exception {
        int mib = 64;
        int trips = 5000;
        for (int i = 0; i < args.length; i++) {
            if (args[i].equals("--mib")) {
                mib = Integer.parseInt(args[++i]);
            } else if (args[i].equals("--trips")) {
                trips = Integer.parseInt(args[++i]);
            } else {
                throw new IllegalArgumentException("usage: AsyncBench [--mib N] [--trips N]");
            }
        }
        long total = (long) mib << 20;
        System.out.printf("JVM %s, %s threads for the asynchronous calls; %d MiB received, %d round trips%n",
                Runtime.version(), VirtualThreads.available() ? "virtual" : "platform (halcyon-async pool)", mib,
                trips);
        System.out.printf("%-34s %10s %14s %12s%n", "", "MiB/s", "1-byte RTT p50", "p99 (us)");
        row("blocking read / write", total, trips, AsyncBench::blockingReceive, AsyncBench::blockingTrip);
        if (VirtualThreads.available()) {
            int count = trips;
            onVirtualThread(() -> row("blocking, on a virtual thread", total, count, AsyncBench::blockingReceive,
                    AsyncBench::blockingTrip));
        }
        row("readAsync / writeAsync", total, trips, AsyncBench::futureReceive, AsyncBench::futureTrip);
        row("readAsync posted before writeAsync", 0, trips, null, AsyncBench::postedTrip);
        row("publisher (request 16 at a time)", total, 0, AsyncBench::publisherReceive, null);
    }

    private interface Body {
        void run() throws Exception;
    }

    /** Runs {@code body} on a virtual thread and waits for it. */
    private static void onVirtualThread(Body body) throws Exception {
        CompletableFuture<Void> done = new CompletableFuture<>();
        VirtualThreads.newThread("bench", () -> {
            try {
                body.run();
                done.complete(null);
            } catch (Throwable t) {
                done.completeExceptionally(t);
            }
        }).start();
        done.get();
    }

    private static void row(String name, long total, int trips, Receiver receiver, Trip trip) throws Exception {
        String speed = receiver == null ? "" : String.format("%.1f", throughput(total, receiver));
        String rtt = "";
        String p99 = "";
        if (trip != null) {
            long[] micros = roundTrips(trips, trip);
            rtt = String.format("%.1f", micros[trips / 2] / 1000.0);
            p99 = String.format("%.1f", micros[(int) (trips * 0.99)] / 1000.0);
        }
        System.out.printf("%-34s %10s %14s %12s%n", name, speed, rtt, p99);
    }

    /** MiB/s of {@code total} bytes sent by the master and taken by {@code receiver}; a short warm-up first. */
    private static double throughput(long total, Receiver receiver) throws Exception {
        try (PtyPair pty = PtyPair.open(); SerialPort port = SerialPort.open(pty.slavePath())) {
            send(pty, port, Math.min(total, 4 << 20), receiver);
            long start = System.nanoTime();
            send(pty, port, total, receiver);
            return total / 1048576.0 / ((System.nanoTime() - start) / 1e9);
        }
    }

    private static void send(PtyPair pty, SerialPort port, long total, Receiver receiver) throws Exception {
        byte[] piece = new byte[PIECE];
        for (int i = 0; i < PIECE; i++) {
            piece[i] = (byte) i;
        }
        CompletableFuture<Void> sender = CompletableFuture.runAsync(() -> {
            try {
                for (long sent = 0; sent < total; sent += PIECE) {
                    pty.write(piece, 0, (int) Math.min(PIECE, total - sent));
                }
            } catch (IOException e) {
                throw new IllegalStateException(e);
            }
        });
        Sink sink = new Sink();
        receiver.receive(port, total, sink);
        sender.get(60, TimeUnit.SECONDS);
        if (sink.count != total) {
            throw new IllegalStateException("received " + sink.count + " of " + total);
        }
    }

    private static void blockingReceive(SerialPort port, long total, Sink sink) throws IOException {
        byte[] buffer = new byte[PIECE];
        while (sink.count < total) {
            sink.take(buffer, 0, port.read(buffer, 0, buffer.length, ReadMode.FIRST_BYTES, NONE));
        }
    }

    private static void futureReceive(SerialPort port, long total, Sink sink) {
        SerialPortAsync async = port.async();
        byte[] buffer = new byte[PIECE];
        while (sink.count < total) {
            sink.take(buffer, 0, async.readAsync(buffer, 0, buffer.length, ReadMode.FIRST_BYTES, NONE).join());
        }
    }

    private static void publisherReceive(SerialPort port, long total, Sink sink) throws Exception {
        CompletableFuture<Void> done = new CompletableFuture<>();
        port.async().publisher(PIECE).subscribe(new Flow.Subscriber<ByteBuffer>() {
            private Flow.Subscription subscription;
            private int left;

            @Override
            public void onSubscribe(Flow.Subscription s) {
                subscription = s;
                left = 16;
                s.request(16);
            }

            @Override
            public void onNext(ByteBuffer item) {
                try {
                    sink.take(item.array(), item.arrayOffset() + item.position(), item.remaining());
                } catch (RuntimeException e) {
                    done.completeExceptionally(e);
                    subscription.cancel();
                    return;
                }
                if (sink.count >= total) {
                    subscription.cancel();
                    done.complete(null);
                } else if (--left == 0) {
                    left = 16;
                    subscription.request(16);
                }
            }

            @Override
            public void onError(Throwable failure) {
                done.completeExceptionally(failure);
            }

            @Override
            public void onComplete() {
                done.complete(null);
            }
        });
        done.get(120, TimeUnit.SECONDS);
    }

    /** The round trips' times in nanoseconds, sorted; a warm-up of a tenth first. */
    private static long[] roundTrips(int trips, Trip trip) throws Exception {
        try (PtyPair pty = PtyPair.open(); SerialPort port = SerialPort.open(pty.slavePath())) {
            Thread echo = new Thread(() -> echo(pty), "echo");
            echo.setDaemon(true);
            echo.start();
            byte[] out = {0x5a};
            byte[] in = new byte[1];
            for (int i = 0; i < trips / 10; i++) {
                trip.run(port, out, in);
            }
            long[] nanos = new long[trips];
            for (int i = 0; i < trips; i++) {
                long start = System.nanoTime();
                trip.run(port, out, in);
                nanos[i] = System.nanoTime() - start;
                if (in[0] != out[0]) {
                    throw new IllegalStateException("the echo sent " + in[0]);
                }
            }
            Arrays.sort(nanos);
            return nanos;
        }
    }

    /** Sends back what the port sent, until the pair is closed. */
    private static void echo(PtyPair pty) {
        byte[] buffer = new byte[256];
        try {
            for (;;) {
                int n = pty.read(buffer, 0, buffer.length, 1000);
                if (n < 0) {
                    return;
                }
                if (n > 0) {
                    pty.write(buffer, 0, n);
                }
            }
        } catch (IOException e) {
            // the pair was closed
        }
    }

    private static void blockingTrip(SerialPort port, byte[] out, byte[] in) throws IOException {
        port.write(out, 0, 1);
        if (port.read(in, 0, 1, ReadMode.EXACTLY, NONE) != 1) {
            throw new IOException("no echo");
        }
    }

    private static void futureTrip(SerialPort port, byte[] out, byte[] in) throws IOException {
        SerialPortAsync async = port.async();
        int n = async.writeAsync(out, 0, 1)
                .thenCompose(sent -> async.readAsync(in, 0, 1, ReadMode.EXACTLY, NONE)).join();
        if (n != 1) {
            throw new IOException("no echo");
        }
    }

    private static void postedTrip(SerialPort port, byte[] out, byte[] in) throws IOException {
        SerialPortAsync async = port.async();
        CompletableFuture<Integer> read = async.readAsync(in, 0, 1, ReadMode.EXACTLY, NONE);
        async.writeAsync(out, 0, 1).join();
        if (read.join() != 1) {
            throw new IOException("no echo");
        }
    }
}
