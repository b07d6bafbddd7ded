// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;

import java.nio.charset.StandardCharsets;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** Bytes cross each of the guest's real drivers both ways, the host end seen from the rig. */
class RigSmokeRigTest {
    @ParameterizedTest(name = "{0}")
    @CsvSource({"uart.plain, uart2", "uart.telnet, uart1", "usb, usb0"})
    void bytesCrossTheDriverBothWays(String device, String hostEnd) throws Exception {
        try (RigHost host = RigHost.connect();
                SerialPort port = SerialPort.open(RigHost.device(device))) {
            host.clear(hostEnd);
            byte[] out = "guest to host".getBytes(StandardCharsets.US_ASCII);
            port.getOutputStream().write(out);
            assertArrayEquals(out, host.receive(hostEnd, out.length, 5000));
            byte[] in = "host to guest".getBytes(StandardCharsets.US_ASCII);
            host.send(hostEnd, in);
            assertArrayEquals(in, RigHost.readFully(port, in.length, 5000));
        }
    }

    @ParameterizedTest(name = "cdc_acm")
    @CsvSource({"acm, gadget"})
    void bytesCrossTheCdcAcmGadgetBothWays(String device, String gadget) throws Exception {
        try (SerialPort acm = SerialPort.open(RigHost.device(device));
                SerialPort far = SerialPort.open(RigHost.device(gadget))) {
            byte[] out = "to the gadget".getBytes(StandardCharsets.US_ASCII);
            acm.getOutputStream().write(out);
            assertArrayEquals(out, RigHost.readFully(far, out.length, 5000));
            byte[] in = "from the gadget".getBytes(StandardCharsets.US_ASCII);
            far.getOutputStream().write(in);
            assertArrayEquals(in, RigHost.readFully(acm, in.length, 5000));
        }
    }
}
