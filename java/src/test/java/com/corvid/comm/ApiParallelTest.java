// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;

import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** The ParallelPort API, with a FIFO standing in for the printer. */
class ApiParallelTest {
    @TempDir
    Path dir;

    @Test
    void writesReachTheDeviceAndUseAfterCloseThrows() throws Exception {
        Path device = ParallelFixture.fifo(dir, "lp0");
        ParallelPort port = ParallelPort.open(device.toString());
        byte[] text = "hello printer".getBytes(StandardCharsets.US_ASCII);
        port.getOutputStream().write(text);
        try (InputStream printer = Files.newInputStream(device)) {
            assertArrayEquals(text, printer.readNBytes(text.length));
        }
        assertThrows(PortInUseException.class, () -> ParallelPort.open(device.toString()));
        port.close();
        assertFalse(port.isOpen());
        port.close(); // again: nothing happens
        assertEquals(0, ParallelFixture.descriptorsOn(device), "the device is released");
        assertThrows(IOException.class, () -> port.write(text, 0, text.length));
        assertThrows(IOException.class, () -> port.getOutputStream().write(1));
        assertThrows(IOException.class, port::isBusy);
        assertThrows(IOException.class, port::available);
        assertThrows(IOException.class, () -> port.setTimeout(3));
        assertThrows(IndexOutOfBoundsException.class, () -> port.write(text, 5, text.length));
        ParallelPort.open(device.toString()).close();
    }

    @Test
    void aMissingPortIsNamed() {
        NoSuchPortException e =
                assertThrows(NoSuchPortException.class, () -> ParallelPort.open(dir.resolve("bpp0").toString()));
        assertEquals("No such port: " + dir.resolve("bpp0"), e.getMessage());
    }
}
