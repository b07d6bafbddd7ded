// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;

import com.corvid.comm.testing.PtyPair;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;

/**
 * Port channels used from virtual threads on a scheduler of two carriers (set by the CTest
 * entry): a channel read or write that waits must park as the port's own calls do, whatever the
 * buffer, also a direct buffer that a platform thread would have filled in the library. A wait
 * that held its carrier would leave the writer below no carrier to run on.
 */
class SerialPortChannelVirtualTest {
    private final VirtualPorts ports = new VirtualPorts();

    @AfterEach
    void closeAll() throws IOException {
        ports.close();
    }

    @Test
    void waitingChannelReadsOfManyPortsGiveTheirCarriersBack() throws Exception {
        int count = 6;
        byte[] message = new byte[256];
        for (int i = 0; i < message.length; i++) {
            message[i] = (byte) i;
        }
        List<ByteBuffer> buffers = new ArrayList<>();
        List<Thread> threads = new ArrayList<>();
        CountDownLatch started = new CountDownLatch(count);
        for (int i = 0; i < count; i++) {
            SerialPort port = ports.open();
            // Heap buffers, direct buffers, and direct buffers on a channel that fills them in
            // the library where the thread may block.
            SerialPortChannel channel = i % 3 == 2 ? new SerialPortChannel(port, n -> {}) : port.channel();
            ByteBuffer buffer = i % 3 == 0 ? ByteBuffer.allocate(message.length)
                    : ByteBuffer.allocateDirect(message.length);
            buffers.add(buffer);
            threads.add(Thread.ofVirtual().start(() -> {
                started.countDown();
                try {
                    while (buffer.hasRemaining() && channel.read(buffer) > 0) {
                        // on to the next bytes
                    }
                } catch (IOException e) {
                    throw new RuntimeException(e);
                }
            }));
        }
        // The writer is a virtual thread too: it runs only if the readers left it a carrier.
        threads.add(Thread.ofVirtual().start(() -> {
            try {
                started.await();
                Thread.sleep(200); // the readers are in their waits (a later start only makes the test easier)
                for (PtyPair pair : ports.pairs()) {
                    pair.write(message);
                }
            } catch (IOException | InterruptedException e) {
                throw new RuntimeException(e);
            }
        }));
        VirtualPorts.joinAll(threads, "channel reads of " + count + " ports on two carriers");
        for (int i = 0; i < count; i++) {
            ByteBuffer buffer = buffers.get(i).flip();
            byte[] got = new byte[buffer.remaining()];
            buffer.get(got);
            assertArrayEquals(message, got, "reader " + i);
        }
    }

    @Test
    void channelWritesThatWaitForRoomGiveTheirCarriersBack() throws Exception {
        int count = 3;
        int size = 1 << 20; // more than a pseudo-terminal holds while nobody reads its master
        List<Thread> threads = new ArrayList<>();
        long[] received = new long[count];
        CountDownLatch started = new CountDownLatch(count);
        for (int i = 0; i < count; i++) {
            SerialPortChannel channel = ports.open().channel();
            ByteBuffer data = i == 0 ? ByteBuffer.allocate(size) : ByteBuffer.allocateDirect(size);
            threads.add(Thread.ofVirtual().start(() -> {
                started.countDown();
                try {
                    assertEquals(size, channel.write(data));
                } catch (IOException e) {
                    throw new RuntimeException(e);
                }
            }));
        }
        // The far ends are read by platform threads: the pty pair's read blocks in native code.
        for (int i = 0; i < count; i++) {
            PtyPair pair = ports.pair(i);
            int index = i;
            threads.add(Thread.ofPlatform().start(() -> {
                try {
                    started.await();
                    Thread.sleep(200); // the writers have filled the pseudo-terminals and wait
                    byte[] chunk = new byte[65536];
                    while (received[index] < size) {
                        int n = pair.read(chunk, 0, chunk.length, VirtualPorts.GUARD_SECONDS * 1000);
                        if (n <= 0) {
                            break;
                        }
                        received[index] += n;
                    }
                } catch (IOException | InterruptedException e) {
                    throw new RuntimeException(e);
                }
            }));
        }
        VirtualPorts.joinAll(threads, "channel writes to " + count + " ports on two carriers");
        for (int i = 0; i < count; i++) {
            assertEquals(size, received[i], "port " + i);
        }
    }
}
