// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertInstanceOf;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;

/** How close and hang-up end the receive loop and blocked reads, and what they release. */
class ReceiveCloseTest {
    @Test
    void closeDuringUntimedReadThrowsLoopReturnsZeroAndTheDeviceOpensAgain() throws Exception {
        try (ReceiveFixture f = new ReceiveFixture()) {
            CompletableFuture<Integer> read =
                    ReceiveFixture.async(() -> f.serial.read(f.handle, new byte[16], 0, 16, -1, -1));
            Thread.sleep(50);
            assertFalse(read.isDone(), "the read waits for data");
            f.closePort();
            ExecutionException thrown = assertThrows(ExecutionException.class,
                    () -> read.get(10, TimeUnit.SECONDS));
            IOException cause = assertInstanceOf(IOException.class, thrown.getCause());
            assertEquals("Port closed while reading", cause.getMessage());
            assertEquals(0, f.loopResult());
            assertFalse(f.slaveStillOpen(), "descriptor released");
            int again = f.serial.openNativePort(f.pty.slavePath());
            assertTrue(again > 0, "reopen gave " + again);
            f.serial.closeNativePort(again);
        }
    }

    @Test
    void closeWhileTheRingIsFullEndsTheLoop() throws Exception {
        try (ReceiveFixture f = new ReceiveFixture()) {
            f.pty.write(new byte[8192 + 1000]);
            f.awaitAvailable(8192);
            f.closePort();
            assertEquals(0, f.loopResult());
            assertFalse(f.slaveStillOpen(), "descriptor released");
        }
    }

    @Test
    void closeWhileIdleEndsTheLoopWithZero() throws Exception {
        try (ReceiveFixture f = new ReceiveFixture()) {
            Thread.sleep(20);
            f.closePort();
            assertEquals(0, f.loopResult());
            assertFalse(f.slaveStillOpen(), "descriptor released");
        }
    }

    @Test
    void hangUpEndsTheLoopWithMinusOneAndTheLaterCloseReleasesTheDevice() throws Exception {
        try (ReceiveFixture f = new ReceiveFixture()) {
            f.pty.write("hello".getBytes(StandardCharsets.US_ASCII));
            f.awaitAvailable(5);
            f.pty.close();
            assertEquals(-1, f.loopResult());
            // Still open: what arrived before the hang-up can be read.
            assertEquals(5, f.serial.available(f.handle));
            byte[] got = new byte[5];
            assertEquals(5, f.serial.read(f.handle, got, 0, 5, 0, -1));
            assertArrayEquals("hello".getBytes(StandardCharsets.US_ASCII), got);
            assertTrue(f.slaveStillOpen(), "the port keeps its descriptor until closed");
            f.closePort();
            assertFalse(f.slaveStillOpen(), "close released the descriptor");
            assertThrows(IOException.class, () -> f.serial.available(f.handle));
        }
    }

    @Test
    void eventWaitAndTimedReadEndOnClose() throws Exception {
        try (ReceiveFixture f = new ReceiveFixture()) {
            CompletableFuture<Boolean> event = ReceiveFixture.async(() -> {
                f.serial.nWaitForEvent(f.handle);
                return true;
            });
            CompletableFuture<Integer> timed =
                    ReceiveFixture.async(() -> f.serial.read(f.handle, new byte[4], 0, 4, 60000, 4));
            Thread.sleep(50);
            f.closePort();
            event.get(10, TimeUnit.SECONDS);
            ExecutionException thrown = assertThrows(ExecutionException.class,
                    () -> timed.get(10, TimeUnit.SECONDS));
            assertInstanceOf(IOException.class, thrown.getCause());
            assertEquals("Port closed while reading", thrown.getCause().getMessage());
            assertEquals(0, f.loopResult());
        }
    }
}
