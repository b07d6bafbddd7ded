// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;

import java.util.List;
import java.util.stream.Stream;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import org.junit.jupiter.params.provider.ValueSource;

/** Identity strings as they are read, and which described ports each one finds. */
class DeviceIdentityTest {
    /** Two ports of one two-port adapter, a one-port adapter, a UART. */
    private static final List<PortDescriptor> PORTS = PortDescriptor.fromFields(new String[] {
        "/dev/ttyUSB0", "usb-adapter", "ftdi_sio", "0403", "6010", "Maker", "Dual", "AB12", "00", "1-1.4",
        "/dev/serial/by-id/usb-Maker_Dual_AB12-if00-port0", "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.4:1.0-port0",
        "/dev/ttyUSB1", "usb-adapter", "ftdi_sio", "0403", "6010", "Maker", "Dual", "AB12", "01", "1-1.4",
        "/dev/serial/by-id/usb-Maker_Dual_AB12-if01-port0", "",
        "/dev/ttyUSB2", "usb-adapter", "ftdi_sio", "0403", "6001", "Maker", "Single", "ZZ9", "00", "1-2",
        "/dev/serial/by-id/usb-Maker_Single_ZZ9-if00-port0", "",
        "/dev/ttyS0", "uart", "serial", "", "", "", "", "", "", "", "", "",
    });

    static Stream<Arguments> cases() {
        return Stream.of(
                Arguments.of("usb-serial:AB12", DeviceIdentity.Kind.USB_SERIAL,
                        List.of("/dev/ttyUSB0", "/dev/ttyUSB1")),
                Arguments.of("usb-serial:AB12#01", DeviceIdentity.Kind.USB_SERIAL, List.of("/dev/ttyUSB1")),
                Arguments.of("usb-serial:ab12", DeviceIdentity.Kind.USB_SERIAL, List.of()),
                Arguments.of("0403:6001@1-2", DeviceIdentity.Kind.USB_LOCATION, List.of("/dev/ttyUSB2")),
                Arguments.of("0403:6001@1-1.4", DeviceIdentity.Kind.USB_LOCATION, List.of()),
                Arguments.of("0403:6010@1-1.4#00", DeviceIdentity.Kind.USB_LOCATION, List.of("/dev/ttyUSB0")),
                Arguments.of("0403:6010", DeviceIdentity.Kind.USB_LOCATION, List.of("/dev/ttyUSB0", "/dev/ttyUSB1")),
                Arguments.of("0403:6010#01", DeviceIdentity.Kind.USB_LOCATION, List.of("/dev/ttyUSB1")),
                Arguments.of("0403:6010#1", DeviceIdentity.Kind.PATH, List.of()),
                Arguments.of("/dev/serial/by-id/usb-Maker_Single_ZZ9-if00-port0", DeviceIdentity.Kind.PATH,
                        List.of("/dev/ttyUSB2")),
                Arguments.of("/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.4:1.0-port0", DeviceIdentity.Kind.PATH,
                        List.of("/dev/ttyUSB0")),
                Arguments.of("/dev/ttyS0", DeviceIdentity.Kind.PATH, List.of("/dev/ttyS0")),
                Arguments.of("ttyS0", DeviceIdentity.Kind.PATH, List.of()),
                Arguments.of("COM1", DeviceIdentity.Kind.PATH, List.of()));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("cases")
    void anIdentityFindsItsPorts(String text, DeviceIdentity.Kind kind, List<String> found) {
        DeviceIdentity identity = DeviceIdentity.parse(text);
        assertEquals(kind, identity.kind());
        assertEquals(text, identity.toString(), "written back as read");
        assertEquals(kind == DeviceIdentity.Kind.PATH ? java.util.Optional.of(text) : java.util.Optional.empty(),
                identity.path());
        assertEquals(found, PORTS.stream().filter(identity::matches).map(PortDescriptor::device).toList());
    }

    @ParameterizedTest
    @ValueSource(strings = {"", "usb-serial:", "usb-serial:#01", "bad\0path"})
    void malformedIdentitiesAreRefused(String text) {
        assertThrows(IllegalArgumentException.class, () -> DeviceIdentity.parse(text));
    }
}
