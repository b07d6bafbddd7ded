// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.function.Executable;

/** The receive entry points from Java: arguments, counters, framing byte, array ranges. */
class ReceiveApiTest {
    private static byte[] ascii(String s) {
        return s.getBytes(StandardCharsets.US_ASCII);
    }

    @Test
    void rangeOutsideTheArrayThrowsAndStoresNothing() throws Exception {
        try (ReceiveFixture f = new ReceiveFixture()) {
            f.pty.write(ascii("abc"));
            f.awaitAvailable(3);
            byte[] buf = new byte[4];
            Arrays.fill(buf, (byte) 0x77);
            int[][] ranges = {{2, 5}, {-1, 2}, {0, -1}, {5, 0}, {Integer.MAX_VALUE, 2}, {1, Integer.MAX_VALUE}};
            for (int[] r : ranges) {
                assertThrows(ArrayIndexOutOfBoundsException.class,
                        () -> f.serial.read(f.handle, buf, r[0], r[1], 0, -1),
                        "offset " + r[0] + " length " + r[1]);
            }
            assertThrows(NullPointerException.class, () -> f.serial.read(f.handle, null, 0, 1, 0, -1));
            assertArrayEquals(new byte[] {0x77, 0x77, 0x77, 0x77}, buf);
            assertEquals(3, f.serial.available(f.handle), "nothing was taken from the ring");
        }
    }

    @Test
    void unknownOrClosedHandleGivesIOExceptionAndTheLoopBails() throws Exception {
        HalcyonSerial serial = new HalcyonSerial();
        int closed;
        try (ReceiveFixture f = new ReceiveFixture()) {
            closed = f.handle;
        }
        for (int handle : new int[] {closed, 987654321, -5}) {
            Executable[] calls = {
                () -> serial.read(handle, new byte[4], 0, 4, 0, -1),
                () -> serial.available(handle),
                () -> serial.nWaitForEvent(handle),
                () -> serial.nCheckBreak(handle),
                () -> serial.nCheckParityErrors(handle),
                () -> serial.nSetFramingByte(handle, 13),
            };
            for (Executable call : calls) {
                assertThrows(IOException.class, call, "handle " + handle);
            }
        }
        // The loop reports its end by its result, as for any other way out.
        assertEquals(-1, serial.nReaderThread(0));
        assertEquals(-1, serial.nReaderThread(closed));
    }

    @Test
    void readStoresOnlyItsOwnRangeWhileOtherThreadsWriteTheArray() throws Exception {
        try (ReceiveFixture f = new ReceiveFixture()) {
            byte[] buf = new byte[40];
            CompletableFuture<Integer> read =
                    ReceiveFixture.async(() -> f.serial.read(f.handle, buf, 10, 5, -1, 5));
            Thread.sleep(50);
            buf[0] = 42;  // written by another thread while the read is blocked
            buf[30] = 43;
            f.pty.write(ascii("12345"));
            assertEquals(5, read.get(10, TimeUnit.SECONDS));
            assertEquals(42, buf[0]);
            assertEquals(43, buf[30]);
            assertArrayEquals(ascii("12345"), Arrays.copyOfRange(buf, 10, 15));
        }
    }

    @Test
    void breaksAndParityErrorsAreCountedAndReset() throws Exception {
        try (ReceiveFixture f = new ReceiveFixture()) {
            f.pty.write(new byte[] {(byte) 0xFF, 0, 0, 'a', (byte) 0xFF, 0, 'x', (byte) 0xFF, 0, 0, 'b'});
            f.awaitAvailable(2);
            assertEquals(2, f.serial.nCheckBreak(f.handle));
            assertEquals(0, f.serial.nCheckBreak(f.handle));
            assertEquals(1, f.serial.nCheckParityErrors(f.handle));
            assertEquals(0, f.serial.nCheckParityErrors(f.handle));
            byte[] got = new byte[2];
            assertEquals(2, f.serial.read(f.handle, got, 0, 2, 0, -1));
            assertArrayEquals(ascii("ab"), got);
        }
    }

    @Test
    void framingByteEndsAReadBeforeItsThreshold() throws Exception {
        try (ReceiveFixture f = new ReceiveFixture()) {
            f.serial.nSetFramingByte(f.handle, 0x10D);  // low 8 bits: carriage return
            f.pty.write(ascii("ok\r"));
            byte[] got = new byte[100];
            assertEquals(3, f.serial.read(f.handle, got, 0, 100, -1, 50));
            assertArrayEquals(ascii("ok\r"), Arrays.copyOf(got, 3));
        }
    }

    @Test
    void readsWithoutDataReturnZeroAndAvailabilityFollowsReads() throws Exception {
        try (ReceiveFixture f = new ReceiveFixture()) {
            byte[] got = new byte[8];
            assertEquals(0, f.serial.read(f.handle, got, 0, 8, 0, 4), "timeout 0 never waits");
            assertEquals(0, f.serial.read(f.handle, got, 0, 8, 30, 4), "one timed wait");
            assertEquals(0, f.serial.read(f.handle, got, 0, 0, -1, -1), "length 0");
            assertEquals(0, f.serial.available(f.handle));
            f.pty.write(ascii("12345"));
            f.awaitAvailable(5);
            assertEquals(2, f.serial.read(f.handle, got, 0, 2, -1, -1));
            assertEquals(3, f.serial.available(f.handle));
        }
    }

    @Test
    void eventWaitReturnsWhenDataArrives() throws Exception {
        try (ReceiveFixture f = new ReceiveFixture()) {
            CompletableFuture<Boolean> waiter = ReceiveFixture.async(() -> {
                while (f.serial.available(f.handle) == 0) {
                    f.serial.nWaitForEvent(f.handle);
                }
                return true;
            });
            assertFalse(waiter.isDone());
            f.pty.write(ascii("z"));
            waiter.get(10, TimeUnit.SECONDS);
        }
    }
}
