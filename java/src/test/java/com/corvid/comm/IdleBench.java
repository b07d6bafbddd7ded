// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import com.corvid.comm.testing.PtyPair;
import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;

/**
 * The Java half of the idle benchmark (tests/bench/idle_bench.cpp drives it and counts the
 * wake-ups of this whole process from outside, in /proc). Opens {@code count} ports on pseudo-
 * terminals the way an application does and leaves them idle:
 *
 * <ul>
 *   <li>{@code bare}: nothing (the JVM's own wake-ups, the baseline);
 *   <li>{@code open}: the ports open through {@link SerialPort#open};
 *   <li>{@code listener}: each port with a listener;
 *   <li>{@code read}: each port with a thread blocked in an untimed {@link SerialPort#read};
 *   <li>{@code vread}: each port with a virtual thread blocked in an untimed read (needs a JDK 21
 *       or later);
 *   <li>{@code both}: a listener and a blocked read on each port;
 *   <li>{@code remote}: {@code socket://} ports to a listener in this process (which accepts and
 *       never sends), each with a blocked read: the remote client's own cost.
 * </ul>
 *
 * <p>First one port is set up so and closed, which loads and links the close path (its time is the
 * "first close" of a program). Then replies "@ready PID HEAP_USED READING" once everything waits
 * (the heap in use after a collection, in bytes, and the readers that reached their read: a
 * reader that cannot get a thread to run on never does, and its port is not waited on), and waits
 * itself on standard input (which wakes no thread). On "quit" it closes the ports and replies "@closed
 * MEDIAN_NS WORST_NS FIRST_NS": the time from a port's close to the return of the read blocked on
 * it, over the ports, and for that first port (0 0 0 without blocked reads).
 */
public final class IdleBench {
    private IdleBench() {}

    private static void reply(String line) {
        System.out.println("@" + line);
        System.out.flush();
    }

    /**
     * What each port gets: a listener, a thread blocked in a read (a virtual thread with {@code
     * virtual}), and where it is.
     */
    private record Mode(boolean listen, boolean read, boolean virtual, boolean remote) {}

    /** Ports open on pseudo-terminals or {@code socket://}, as {@link Mode} says. */
    private static final class Ports implements AutoCloseable {
        final List<PtyPair> ptys = new ArrayList<>();
        final List<SerialPort> ports = new ArrayList<>();
        final long[] readEnded;
        final CountDownLatch reading;
        final CountDownLatch ended;

        Ports(int count, Mode mode, ServerSocket listener) throws Exception {
            readEnded = new long[count];
            reading = new CountDownLatch(mode.read() ? count : 0);
            ended = new CountDownLatch(mode.read() ? count : 0);
            for (int i = 0; i < count; i++) {
                String device;
                if (mode.remote()) {
                    device = "socket://127.0.0.1:" + listener.getLocalPort();
                } else {
                    PtyPair pty = PtyPair.open();
                    ptys.add(pty);
                    device = pty.slavePath();
                }
                SerialPort port = SerialPort.open(device, SerialPortSettings.DEFAULT);
                ports.add(port);
                if (mode.listen()) {
                    port.addListener(event -> { });
                }
                if (mode.read()) {
                    startReader(port, i, mode.virtual());
                }
            }
            // Readers that get no thread to run on (virtual threads whose carriers are all held by
            // reads blocked in native code) never count down: they are counted, not waited for.
            reading.await(10, TimeUnit.SECONDS);
            Thread.sleep(200);  // the readers are in their waits
        }

        private void startReader(SerialPort port, int index, boolean virtual) {
            Thread reader = newThread(virtual, "bench-read-" + index, () -> {
                byte[] buf = new byte[256];
                try {
                    reading.countDown();
                    while (port.read(buf, 0, buf.length, -1) >= 0) {
                        // nothing is sent: the read stays blocked until the close
                    }
                } catch (IOException e) {
                    // the close ended the read
                }
                readEnded[index] = System.nanoTime();
                ended.countDown();
            });
            reader.start();
        }

        /** The readers that reached their read. */
        long reading() {
            return readEnded.length - reading.getCount();
        }

        /** Closes every port in turn; the sorted times from each close to its read's return. */
        long[] closeAll() throws Exception {
            long[] closedAt = new long[ports.size()];
            for (int i = 0; i < ports.size(); i++) {
                closedAt[i] = System.nanoTime();
                ports.get(i).close();
            }
            if (!ended.await(10, TimeUnit.SECONDS)) {
                throw new IOException("a blocked read did not end within 10 s of its close");
            }
            long[] times = new long[ports.size()];
            for (int i = 0; i < times.length; i++) {
                times[i] = readEnded[i] - closedAt[i];
            }
            Arrays.sort(times);
            return times;
        }

        @Override
        public void close() {
            for (PtyPair pty : ptys) {
                pty.close();
            }
        }
    }

    /**
     * A daemon platform thread, or a virtual thread (reached reflectively: this class is built for
     * Java 17, and the virtual-thread row runs on a JDK 21 or later).
     */
    private static Thread newThread(boolean virtual, String name, Runnable body) {
        if (!virtual) {
            Thread thread = new Thread(body, name);
            thread.setDaemon(true);
            return thread;
        }
        try {
            Class<?> builder = Class.forName("java.lang.Thread$Builder");
            Object ofVirtual = Thread.class.getMethod("ofVirtual").invoke(null);
            Object named = builder.getMethod("name", String.class).invoke(ofVirtual, name);
            return (Thread) builder.getMethod("unstarted", Runnable.class).invoke(named, body);
        } catch (ReflectiveOperationException e) {
            throw new UnsupportedOperationException("virtual threads need a JDK 21 or later", e);
        }
    }

    /** The heap in use after a collection, in bytes. */
    private static long heapUsed() {
        Runtime runtime = Runtime.getRuntime();
        System.gc();
        return runtime.totalMemory() - runtime.freeMemory();
    }

    /** Accepts connections on the loopback and holds them, sending nothing. */
    private static ServerSocket quietListener(int backlog) throws IOException {
        ServerSocket listener = new ServerSocket(0, backlog, InetAddress.getLoopbackAddress());
        List<Socket> accepted = new ArrayList<>();
        Thread acceptor = new Thread(() -> {
            try {
                while (true) {
                    accepted.add(listener.accept());
                }
            } catch (IOException e) {
                // the listener was closed
            }
        }, "bench-accept");
        acceptor.setDaemon(true);
        acceptor.start();
        return listener;
    }

    public static void main(String[] args) throws Exception {
        String name = args[0];
        int count = name.equals("bare") ? 0 : Integer.parseInt(args[1]);
        Mode mode = new Mode(name.equals("listener") || name.equals("both"),
                name.equals("read") || name.equals("vread") || name.equals("both") || name.equals("remote"),
                name.equals("vread"), name.equals("remote"));
        ServerSocket listener = mode.remote() ? quietListener(count + 1) : null;
        long first = 0;
        if (count > 0) {
            try (Ports warmUp = new Ports(1, mode, listener)) {
                first = mode.read() ? warmUp.closeAll()[0] : 0;
            }
        }
        try (Ports ports = new Ports(count, mode, listener)) {
            reply("ready " + ProcessHandle.current().pid() + " " + heapUsed() + " " + ports.reading());
            BufferedReader in = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8));
            String line;
            while ((line = in.readLine()) != null && !line.trim().equals("quit")) {
                // only "quit" is understood
            }
            long[] times = ports.closeAll();
            if (!mode.read() || count == 0) {
                reply("closed 0 0 0");
            } else {
                reply("closed " + times[count / 2] + " " + times[count - 1] + " " + first);
            }
        }
        if (listener != null) {
            listener.close();  // the held connections end with the process
        }
    }
}
