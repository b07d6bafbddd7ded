// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import static org.junit.jupiter.api.Assertions.assertTrue;

import com.corvid.comm.testing.PtyPair;
import java.io.IOException;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;

/**
 * Ports on pty pairs for tests of waits on virtual threads, closed together, and the join of the
 * test's threads under one guard: a wait that held its carrier would leave some thread no
 * carrier to run on, and the guard only keeps such a fault from hanging the run.
 */
final class VirtualPorts implements AutoCloseable {
    static final int GUARD_SECONDS = 60;
    private final List<PtyPair> pairs = new ArrayList<>();
    private final List<SerialPort> ports = new ArrayList<>();

    /** A port on a new pty pair. */
    SerialPort open() throws IOException {
        PtyPair pair = PtyPair.open();
        pairs.add(pair);
        SerialPort port = SerialPort.open(pair.slavePath());
        ports.add(port);
        return port;
    }

    /** The far end of the {@code index}th port opened. */
    PtyPair pair(int index) {
        return pairs.get(index);
    }

    /** The far ends of the ports opened, in order. */
    List<PtyPair> pairs() {
        return pairs;
    }

    /** Joins every thread within the guard; one still alive fails the test, naming {@code what}. */
    static void joinAll(List<Thread> threads, String what) throws InterruptedException {
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(GUARD_SECONDS);
        for (Thread thread : threads) {
            thread.join(Math.max(1, TimeUnit.NANOSECONDS.toMillis(deadline - System.nanoTime())));
            assertTrue(!thread.isAlive(), what + ": " + thread + " still waits; a wait holds its carrier");
        }
    }

    @Override
    public void close() throws IOException {
        for (SerialPort port : ports) {
            port.close();
        }
        for (PtyPair pair : pairs) {
            pair.close();
        }
    }
}
