// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTimeoutPreemptively;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.corvid.comm.backend.PortBackend;
import com.corvid.comm.testing.PtyPair;
import java.io.IOException;
import java.time.Duration;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.CopyOnWriteArrayList;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * A close while the event thread's modem-line query is held up in the driver, as a USB adapter's
 * driver holds one for seconds when the adapter is pulled out: a pseudo-terminal port whose
 * backend reports modem lines and holds the query on request.
 */
class HeldQueryCloseTest {
    private static final Duration LIMIT = Duration.ofSeconds(20);
    /** Far below the close's 5 s limit for its threads, far above the time a close takes. */
    private static final Duration CLOSE_LIMIT = Duration.ofSeconds(2);

    /** A pseudo-terminal's native backend with modem lines, whose line query can be held. */
    private static final class HeldQueryBackend implements PortBackend {
        final PortBackend device;
        final AtomicBoolean holdNext = new AtomicBoolean();
        final CountDownLatch held = new CountDownLatch(1);
        final CountDownLatch release = new CountDownLatch(1);
        final AtomicInteger queries = new AtomicInteger();
        volatile int lines = SerialConstants.STATUS_CTS;

        HeldQueryBackend(String path) throws IOException {
            device = NativePortBackend.open(path);
        }

        @Override
        public int modemStatusFlags() throws IOException {
            queries.incrementAndGet();
            if (holdNext.getAndSet(false)) {
                held.countDown();
                try {
                    release.await();
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                }
                return lines;
            }
            if (device.deviceEnd() != 0) {
                throw new IOException("device hung up");
            }
            return lines;
        }

        @Override
        public boolean isPseudoTerminal() {
            return false; // so that the event thread asks for the lines
        }

        @Override
        public int runReceiveLoop() throws IOException {
            return device.runReceiveLoop();
        }

        @Override
        public long receive(byte[] buffer, int offset, int length, int minimum, int stopByte, int timeoutMillis)
                throws IOException {
            return device.receive(buffer, offset, length, minimum, stopByte, timeoutMillis);
        }

        @Override
        public void setFramingByte(int value) throws IOException {
            device.setFramingByte(value);
        }

        @Override
        public int available() throws IOException {
            return device.available();
        }

        @Override
        public int deviceEnd() {
            return device.deviceEnd();
        }

        @Override
        public void releaseDevice() {
            device.releaseDevice();
        }

        @Override
        public Object waitToken() {
            return device.waitToken();
        }

        @Override
        public void wake(Object token) {
            device.wake(token);
        }

        @Override
        public int send(byte[] data, int offset, int length, int timeoutMillis) throws IOException {
            return device.send(data, offset, length, timeoutMillis);
        }

        @Override
        public boolean drain(int timeoutMillis) throws IOException {
            return device.drain(timeoutMillis);
        }

        @Override
        public void applySettings(SerialPortSettings settings) throws IOException {
            device.applySettings(settings);
        }

        @Override
        public SerialPortSettings querySettings() throws IOException {
            return device.querySettings();
        }

        @Override
        public void sendBreak() throws IOException {
            device.sendBreak();
        }

        @Override
        public void setDTR(boolean on) throws IOException {
            device.setDTR(on);
        }

        @Override
        public void setRTS(boolean on) throws IOException {
            device.setRTS(on);
        }

        @Override
        public int takeBreakCount() throws IOException {
            return device.takeBreakCount();
        }

        @Override
        public int takeParityErrorCount() throws IOException {
            return device.takeParityErrorCount();
        }

        @Override
        public long awaitEvent(long seen, int timeoutMillis) throws IOException {
            return device.awaitEvent(seen, timeoutMillis);
        }

        @Override
        public void close() {
            device.close();
        }
    }

    /**
     * The event thread is inside a held line query when the port is closed; before that the
     * device hung up, or not. The close returns without waiting for the query, HANGUP has come
     * once (after a hang-up, none after a plain close), and when the query comes back later
     * with changed lines no listener is called any more; the event thread then ends by itself
     * and the device can be opened again.
     */
    @ParameterizedTest(name = "hung up first: {0}")
    @ValueSource(booleans = {false, true})
    void closeDoesNotWaitForAHeldLineQueryAndNoListenerRunsAfterIt(boolean hangUpFirst) throws Exception {
        PtyPair pair = PtyPair.open();
        try {
            HeldQueryBackend backend = new HeldQueryBackend(pair.slavePath());
            SerialPort port = SerialPort.open(pair.slavePath(), backend, SerialPortSettings.DEFAULT);
            AtomicBoolean closeReturned = new AtomicBoolean();
            List<SerialPortEvent> events = new CopyOnWriteArrayList<>();
            List<SerialPortEvent> late = new CopyOnWriteArrayList<>();
            port.addListener(event -> (closeReturned.get() ? late : events).add(event));
            Thread eventThread = port.eventThread();

            backend.holdNext.set(true);
            pair.write(new byte[] {'x'}); // wakes the event thread, which asks for the lines
            assertTrue(backend.held.await(LIMIT.toMillis(), TimeUnit.MILLISECONDS), "no line query came");
            int queriesHeld = backend.queries.get();
            if (hangUpFirst) {
                pair.close();
                assertTimeoutPreemptively(LIMIT, () -> {
                    while (events.stream().noneMatch(e -> e.type() == SerialPortEvent.Type.HANGUP)) {
                        Thread.sleep(5);
                    }
                });
            }

            CompletableFuture<Void> close = CompletableFuture.runAsync(() -> {
                try {
                    port.close();
                } catch (IOException e) {
                    throw new RuntimeException(e);
                }
                closeReturned.set(true);
            });
            try {
                close.get(CLOSE_LIMIT.toMillis(), TimeUnit.MILLISECONDS);
            } finally {
                backend.lines = SerialConstants.STATUS_CTS | SerialConstants.STATUS_DSR;
                backend.release.countDown();
            }
            assertTimeoutPreemptively(LIMIT, () -> eventThread.join());
            assertEquals(List.of(), late, "listener called after close returned");
            assertEquals(hangUpFirst ? 1 : 0,
                    events.stream().filter(e -> e.type() == SerialPortEvent.Type.HANGUP).count(), events::toString);
            assertFalse(events.stream().anyMatch(e -> e.type() == SerialPortEvent.Type.MODEM_LINES), events::toString);
            assertEquals(queriesHeld, backend.queries.get(), "lines queried after the held query");
            if (!hangUpFirst) {
                SerialPort.open(pair.slavePath()).close(); // the device is free again
            }
        } finally {
            pair.close();
        }
    }
}
