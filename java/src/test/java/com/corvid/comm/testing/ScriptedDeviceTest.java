// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.testing;

import static com.corvid.comm.testing.NullModemPairTest.write;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.corvid.comm.SerialPort;
import com.corvid.comm.SerialPortEvent;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.concurrent.BlockingQueue;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** A scripted device playing a modem on the far end of a pair, and the failures a script reports. */
class ScriptedDeviceTest {
    private static final Duration LIMIT = Duration.ofSeconds(10);

    /** A modem: answers AT, connects a dial with CD up, hangs up when DTR drops, as such a modem does. */
    static final String MODEM = String.join("\n",
            "# a modem that answers one call",
            "timeout 5s",
            "set-lines CD off                 # no carrier until a call connects",
            "expect \"AT\\r\"",
            "reply \"OK\\r\\n\"",
            "expect \"ATD5551234\\r\" within 5s   # the dial",
            "delay 20ms",
            "set-lines CD on",
            "reply \"CONNECT 9600\\r\\n\"",
            "expect \"hello\"",
            "reply \"\\x00\\xFFbinary\"",
            "send-break 20ms",
            "wait-lines DSR off within 5s     # the host drops DTR to hang up",
            "set-lines CD off",
            "reply \"NO CARRIER\\r\\n\"");

    /** What a host's code reads: one line up to its end. */
    static String readLine(SerialPort port) throws IOException {
        StringBuilder line = new StringBuilder();
        byte[] one = new byte[1];
        while (!line.toString().endsWith("\r\n")) {
            if (port.read(one, 0, 1, 5000) != 1) {
                throw new AssertionError("the line stopped at \"" + line + "\"");
            }
            line.append((char) (one[0] & 0xFF));
        }
        return line.toString();
    }

    @Test
    void aModemScriptAnswersACall(@TempDir Path dir) throws Exception {
        Path file = dir.resolve("modem.script");
        Files.writeString(file, MODEM, StandardCharsets.UTF_8);
        try (NullModemPair pair = NullModemPair.open();
                ScriptedDevice modem = ScriptedDevice.start(pair.endB(), DeviceScript.load(file))) {
            SerialPort host = pair.a();
            BlockingQueue<SerialPortEvent> events = NullModemPairTest.events(host);
            write(host, "AT\r");
            assertEquals("OK\r\n", readLine(host));
            assertFalse(host.getModemStatus().cd(), "no carrier before the dial");
            write(host, "ATD5551234\r");
            assertEquals("CONNECT 9600\r\n", readLine(host));
            assertTrue(host.getModemStatus().cd(), "carrier once connected");
            write(host, "hello");
            byte[] data = new byte[8];
            assertEquals(8, host.read(data, 0, 8, SerialPort.ReadMode.EXACTLY, 5000));
            assertEquals("\u0000\u00FFbinary", new String(data, StandardCharsets.ISO_8859_1));
            NullModemPairTest.next(events, SerialPortEvent.Type.BREAK);
            host.setDTR(false);
            assertEquals("NO CARRIER\r\n", readLine(host));
            modem.await(LIMIT);
            assertTrue(modem.finished());
            assertFalse(host.getModemStatus().cd(), "carrier gone");
        }
    }

    /** The same modem made in code, on a pty pair's far end through a virtual null modem. */
    @Test
    void aScriptMadeInCodeOnAPseudoTerminalLink() throws Exception {
        DeviceScript script = DeviceScript.builder().expect("AT\r").delay(Duration.ofMillis(10)).reply("OK\r\n")
                .build();
        try (VirtualNullModem cable = VirtualNullModem.open();
                SerialPort host = SerialPort.open(cable.endA());
                SerialPort far = SerialPort.open(cable.endB());
                ScriptedDevice modem = ScriptedDevice.start(far, script)) {
            write(host, "AT\r");
            assertEquals("OK\r\n", readLine(host));
            modem.await(LIMIT);
        }
    }

    /** A script that does not go as written names the step and what came instead. */
    @Test
    void anUnmetExpectationNamesTheStepAndWhatCame() throws Exception {
        Object[][] cases = {
            // script, what the host sends (null: nothing), the message's parts
            {"expect \"AT\\r\"", "ATZ\r", "step 1 (line 1: expect \"AT\\r\"): got \"ATZ\""},
            {"reply \"x\"\nexpect \"ATD1\\r\" within 300ms", "ATD", "step 2 (line 2: expect \"ATD1\\r\" within 300ms)"
                    + ": got \"ATD\" and then nothing in 300 ms"},
            {"expect \"AT\" within 200ms", null, "step 1 (line 1: expect \"AT\" within 200ms): got nothing in 200 ms"},
            {"wait-lines CTS off within 200ms", null, "step 1 (line 1: wait-lines CTS off within 200ms): the lines"
                    + " stayed"},
        };
        for (Object[] c : cases) {
            try (NullModemPair pair = NullModemPair.open();
                    ScriptedDevice device = ScriptedDevice.start(pair.endB(), DeviceScript.parse((String) c[0]))) {
                if (c[1] != null) {
                    write(pair.a(), (String) c[1]);
                } else {
                    pair.a();
                }
                ScriptedDevice.ScriptFailure failure = assertThrows(ScriptedDevice.ScriptFailure.class,
                        () -> device.await(LIMIT), (String) c[0]);
                assertTrue(failure.getMessage().startsWith((String) c[2]), failure.getMessage());
                assertFalse(device.finished());
            }
        }
        // An input line on a plain port cannot be forced.
        try (VirtualNullModem cable = VirtualNullModem.open(); SerialPort far = SerialPort.open(cable.endB());
                ScriptedDevice device = ScriptedDevice.start(far, DeviceScript.parse("set-lines CD on"))) {
            ScriptedDevice.ScriptFailure failure = assertThrows(ScriptedDevice.ScriptFailure.class,
                    () -> device.await(LIMIT));
            assertTrue(failure.getMessage().contains("CD is an input line"), failure.getMessage());
        }
    }

    /** Lines that are no step are refused, naming the line and what is wrong. */
    @Test
    void aLineThatIsNoStepIsRefused() {
        String[][] cases = {
            {"expect AT", "line 1: bytes in double quotes expected: expect AT"},
            {"\n\nreply \"OK", "line 3: the string has no closing quote"},
            {"delay 5 minutes", "line 1: delay TIME"},
            {"delay 5m", "line 1: a time is NUMBERms or NUMBERs, not 5m"},
            {"set-lines CD maybe", "line 1: a line is on or off, not maybe"},
            {"set-lines XYZ on", "line 1: no such line to set: XYZ"},
            {"wait-lines DTR on", "line 1: no such line to wait for: DTR"},
            {"dial 555", "line 1: no such step: dial"},
            {"reply \"\\q\"", "line 1: no such escape: \\q"},
        };
        for (String[] c : cases) {
            IllegalArgumentException e = assertThrows(IllegalArgumentException.class, () -> DeviceScript.parse(c[0]),
                    c[0]);
            assertTrue(e.getMessage().startsWith(c[1]), c[0] + ": " + e.getMessage());
        }
        assertEquals(0, DeviceScript.parse("# only a comment\n\n   \n").steps().size());
        byte[] odd = {'\r', '\n', 0, (byte) 0xFF, 'a', '"'};
        assertEquals("\"\\r\\n\\x00\\xFFa\\\"\"", DeviceScript.quote(odd, odd.length), "bytes as a script writes them");
    }
}
