// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;

import com.corvid.comm.frame.FrameReader;
import com.corvid.comm.frame.MarkedSource;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import org.junit.jupiter.api.Test;

/**
 * Breaks at their place in the stream, from the 8250 driver: the rig's telnet backend sends a
 * break between bytes, the driver marks it, and the marked read gives it back as a 0x00 marked
 * BREAK at its offset, with the data bytes around it (0xFF and 0x00 among them) unmarked. The
 * emulated UART makes no parity or framing errors itself: LineErrorsRigTest injects them in the
 * driver's receive path.
 */
class MarkedReadRigTest {
    /** Sends the pieces with a break before each but the first, each after the line has settled. */
    static void sendWithBreaks(RigHost host, byte[]... pieces) throws IOException, InterruptedException {
        for (int i = 0; i < pieces.length; i++) {
            if (i > 0) {
                host.sendBreak(RigHost.TELNET_UART);
                Thread.sleep(300);
            }
            host.send(RigHost.TELNET_UART, pieces[i]);
            Thread.sleep(300);
        }
    }

    /** Reads {@code count} bytes with their marks; the marks go to {@code marks}. */
    static byte[] readMarked(SerialPort port, int count, ByteArrayOutputStream marks) throws IOException {
        ByteArrayOutputStream bytes = new ByteArrayOutputStream();
        byte[] buffer = new byte[count];
        byte[] mark = new byte[count];
        long deadline = System.nanoTime() + 10_000_000_000L;
        while (bytes.size() < count && System.nanoTime() < deadline) {
            int n = port.readMarked(buffer, mark, 0, count - bytes.size(), 1000);
            if (n < 0) break;
            bytes.write(buffer, 0, n);
            marks.write(mark, 0, n);
        }
        return bytes.toByteArray();
    }

    @Test
    void breaksComeBackAtTheirOffsetsAmongTheBytes() throws Exception {
        try (RigHost host = RigHost.connect();
                SerialPort port = SerialPort.open(RigHost.device("uart.telnet"))) {
            host.clear(RigHost.TELNET_UART);
            byte[] none = new byte[1];
            assertEquals(0, port.readMarked(none, new byte[1], 0, 1, 0), "nothing there yet; positions on from now");
            sendWithBreaks(host, new byte[] {'a', 'b'}, new byte[] {'c', (byte) 0xFF, 0x00}, new byte[] {'d'});
            ByteArrayOutputStream marks = new ByteArrayOutputStream();
            byte[] got = readMarked(port, 8, marks);
            assertArrayEquals(new byte[] {'a', 'b', 0, 'c', (byte) 0xFF, 0, 0, 'd'}, got);
            byte b = MarkedSource.BREAK;
            assertArrayEquals(new byte[] {0, 0, b, 0, 0, 0, b, 0}, marks.toByteArray(), "a BREAK mark at offsets 2 and 6");
            assertEquals(2, port.takeBreakCount(), "the counter goes on as before");
        }
    }

    @Test
    void breakFramedFramesStartAtEachBreak() throws Exception {
        try (RigHost host = RigHost.connect();
                SerialPort port = SerialPort.open(RigHost.device("uart.telnet"))) {
            host.clear(RigHost.TELNET_UART);
            FrameReader frames = FrameReader.breakFramed(port::readMarked, 64, port.getName());
            frames.setInterByteTimeout(200);
            assertNull(frames.read(0), "nothing yet; the first marked read keeps breaks in the input from now");
            // Bytes before the first break belong to no frame; each break starts one, its start
            // code the first byte after the break.
            sendWithBreaks(host, new byte[] {'x'}, new byte[] {0x00, 1, 2, 3}, new byte[] {0x17, 9});
            assertArrayEquals(new byte[] {0x00, 1, 2, 3}, frames.read(5000));
            assertArrayEquals(new byte[] {0x17, 9}, frames.read(5000));
        }
    }
}
