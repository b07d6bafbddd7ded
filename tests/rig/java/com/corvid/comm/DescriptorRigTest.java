// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import org.junit.jupiter.api.Test;

/** Discovery describes the guest's real ports as its sysfs shows them, without opening them. */
class DescriptorRigTest {
    private static PortDescriptor described(String path) throws Exception {
        return PortDiscovery.describeSerialPorts().stream()
                .filter(d -> d.device().equals(path))
                .findFirst()
                .orElseThrow(() -> new AssertionError(path + " not described"));
    }

    @Test
    void usbAdapterShowsItsIdentity() throws Exception {
        String path = RigHost.device("usb");
        PortDescriptor d = described(path);
        assertEquals(PortDescriptor.Kind.USB_ADAPTER, d.kind(), d::toString);
        assertEquals("ftdi_sio", d.driver());
        assertEquals("0403", d.vendorId());
        assertEquals("6001", d.productId());
        assertEquals("QEMU", d.manufacturer());
        assertEquals("QEMU USB SERIAL", d.product());
        assertEquals("1-0000:00:10.0-1", d.serialNumber());
        assertEquals("00", d.interfaceNumber());
        assertFalse(d.busLocation().isEmpty());
        assertEquals(List.of("/dev/serial/by-id/usb-QEMU_QEMU_USB_SERIAL_1-0000:00:10.0-1-if00-port0"),
                d.byIdLinks());
        assertEquals(1, d.byPathLinks().size(), d.byPathLinks()::toString);
        for (String link : d.byIdLinks()) {
            assertEquals(Path.of(path), Path.of(link).toRealPath());
        }
        assertEquals(List.of(d), PortDiscovery.findSerialPorts("0403", "6001", "1-0000:00:10.0-1"));
        try (SerialPort port = SerialPort.open(d.byIdLinks().get(0))) {
            assertEquals(path, port.getDevice());
            assertEquals(d.byIdLinks().get(0), port.getName());
        }
        assertTrue(PortDiscovery.findSerialPorts("0403", "6001", "no-such-serial").isEmpty());
    }

    @Test
    void cdcAcmAndUartsHaveTheirKinds() throws Exception {
        PortDescriptor acm = described(RigHost.device("acm"));
        assertEquals(PortDescriptor.Kind.USB_CDC_ACM, acm.kind(), acm::toString);
        assertEquals("cdc_acm", acm.driver());
        assertFalse(acm.vendorId().isEmpty());
        assertFalse(acm.byIdLinks().isEmpty());
        PortDescriptor uart = described(RigHost.device("uart.plain"));
        assertEquals(PortDescriptor.Kind.UART, uart.kind(), uart::toString);
        assertFalse(uart.isUsb());
        assertTrue(Files.exists(Path.of(uart.device())));
    }
}
