// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import com.corvid.comm.testing.PtyPair;
import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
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
 *   <li>{@code both}: a listener and a blocked read on each port.
 * </ul>
 *
 * <p>Replies "@ready" once everything waits, then waits itself on standard input (which wakes no
 * thread). On "quit" it closes the ports and replies "@closed MEDIAN_NS WORST_NS": the time from
 * a port's close to the return of the read blocked on it (0 0 without blocked reads).
 */
public final class IdleBench {
    private IdleBench() {}

    private static void reply(String line) {
        System.out.println("@" + line);
        System.out.flush();
    }

    public static void main(String[] args) throws Exception {
        String mode = args[0];
        int count = mode.equals("bare") ? 0 : Integer.parseInt(args[1]);
        boolean listen = mode.equals("listener") || mode.equals("both");
        boolean read = mode.equals("read") || mode.equals("both");
        List<PtyPair> ptys = new ArrayList<>();
        List<SerialPort> ports = new ArrayList<>();
        long[] readEnded = new long[count];
        CountDownLatch reading = new CountDownLatch(read ? count : 0);
        CountDownLatch ended = new CountDownLatch(read ? count : 0);
        List<Thread> readers = new ArrayList<>();
        for (int i = 0; i < count; i++) {
            PtyPair pty = PtyPair.open();
            ptys.add(pty);
            SerialPort port = SerialPort.open(pty.slavePath(), SerialPortSettings.DEFAULT);
            ports.add(port);
            if (listen) {
                port.addListener(event -> { });
            }
            if (read) {
                int index = i;
                Thread reader = new Thread(() -> {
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
                }, "bench-read-" + i);
                reader.setDaemon(true);
                reader.start();
                readers.add(reader);
            }
        }
        reading.await();
        Thread.sleep(200);  // the readers are in their waits
        reply("ready " + ProcessHandle.current().pid());
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8));
        String line;
        while ((line = in.readLine()) != null && !line.trim().equals("quit")) {
            // only "quit" is understood
        }
        long[] closeToEnd = new long[count];
        long[] closedAt = new long[count];
        for (int i = 0; i < count; i++) {
            closedAt[i] = System.nanoTime();
            ports.get(i).close();
        }
        if (!ended.await(10, TimeUnit.SECONDS)) {
            reply("error a blocked read did not end within 10 s of its close");
            return;
        }
        for (PtyPair pty : ptys) {
            pty.close();
        }
        if (!read || count == 0) {
            reply("closed 0 0");
            return;
        }
        for (int i = 0; i < count; i++) {
            closeToEnd[i] = readEnded[i] - closedAt[i];
        }
        Arrays.sort(closeToEnd);
        reply("closed " + closeToEnd[count / 2] + " " + closeToEnd[count - 1]);
    }
}
