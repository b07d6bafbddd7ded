// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.remote;

import static org.junit.jupiter.api.Assertions.assertEquals;

import java.util.ArrayList;
import java.util.HexFormat;
import java.util.List;
import org.junit.jupiter.api.Test;

/**
 * The server engine's modem and line state reports: what a client that agrees to the option,
 * polls, sets masks, and sees lines change and breaks arrive is sent, frame for frame.
 */
class Rfc2217ServerTest {
    private static final int CTS = ComPort.MODEMSTATE_CTS;
    private static final int DSR = ComPort.MODEMSTATE_DSR;
    private static final int CD = ComPort.MODEMSTATE_CD;

    /** An engine over a device whose modem lines the test sets; the frames it sends, in hex. */
    static final class Rig implements Rfc2217Server.SerialControl {
        final List<String> sent = new ArrayList<>();
        final Rfc2217Server engine = new Rfc2217Server(b -> sent.add(HexFormat.of().formatHex(b)), this);
        int lines;

        @Override
        public int baudRate(int requested) {
            return 9600;
        }

        @Override
        public int dataSize(int requested) {
            return 8;
        }

        @Override
        public int parity(int requested) {
            return ComPort.PARITY_NONE;
        }

        @Override
        public int stopSize(int requested) {
            return ComPort.STOPSIZE_1;
        }

        @Override
        public int control(int requested) {
            return ComPort.CONTROL_FLOW_NONE;
        }

        @Override
        public void purge(int which) {}

        @Override
        public void suspendOutput(boolean suspend) {}

        @Override
        public int modemState() {
            return lines;
        }

        /** The device's lines change to {@code bits}, which the server is told of. */
        void change(int bits) throws Exception {
            lines = bits;
            engine.modemState(bits);
        }

        void client(int command, int... value) {
            byte[] payload = new byte[value.length + 1];
            payload[0] = (byte) command;
            for (int i = 0; i < value.length; i++) {
                payload[i + 1] = (byte) value[i];
            }
            engine.subnegotiation(Telnet.COM_PORT_OPTION, payload, payload.length, false);
        }

        /** The frames sent since the last call. */
        List<String> take() {
            List<String> out = new ArrayList<>(sent);
            sent.clear();
            return out;
        }
    }

    static String notice(int command, int value) {
        return HexFormat.of().formatHex(Telnet.subnegotiation(Telnet.COM_PORT_OPTION,
                (byte) (ComPort.SERVER_OFFSET + command), (byte) value));
    }

    static String modem(int value) {
        return notice(ComPort.NOTIFY_MODEMSTATE, value);
    }

    static String reply(int command, int value) {
        return notice(command, value);
    }

    /** A rig whose client has agreed to the option with the device's lines at {@code lines}. */
    static Rig agreed(int lines) throws Exception {
        Rig rig = new Rig();
        rig.change(lines);
        rig.engine.command(Telnet.WILL, Telnet.COM_PORT_OPTION);
        return rig;
    }

    @Test
    void theClientLearnsTheLinesWhenItAgreesAndWhenItPollsEvenWithEveryLineOff() throws Exception {
        Rig rig = new Rig();
        rig.change(0);
        assertEquals(List.of(), rig.take(), "nothing before the client agrees to the option");
        rig.engine.command(Telnet.WILL, Telnet.COM_PORT_OPTION);
        assertEquals(List.of(HexFormat.of().formatHex(Telnet.command(Telnet.DO, Telnet.COM_PORT_OPTION)), modem(0)),
                rig.take());
        rig.client(ComPort.NOTIFY_MODEMSTATE);
        assertEquals(List.of(modem(0)), rig.take(), "a poll with no line on");
        rig.lines = CTS | DSR; // changed without an event: the poll reads the device
        rig.client(ComPort.NOTIFY_MODEMSTATE);
        assertEquals(List.of(modem(CTS | DSR | 0x01 | 0x02)), rig.take(), "a poll reports the lines and changes");
        rig.client(ComPort.NOTIFY_MODEMSTATE);
        assertEquals(List.of(modem(CTS | DSR)), rig.take(), "a second poll: no change since");
    }

    @Test
    void changesAreSentUnderTheClientsModemMask() throws Exception {
        // {mask, lines before, lines after, the notification expected or -1 for none}
        int[][] cases = {
            {0xFF, 0, CTS, CTS | 0x01},
            {0xFF, CTS, CTS, -1},
            {0xFF, CTS | CD, CD, CD | 0x01},
            {CTS | 0x01, 0, DSR, -1},
            {CTS | 0x01, DSR, DSR | CTS, CTS | 0x01},
            {CTS | 0x01, CTS, CTS | DSR, -1},
            {CD, CTS | CD, CD, -1},
            {CD, 0, CD, CD},
            {0x0F, CTS, 0, 0x01},
            {0, 0, CTS | DSR | CD, -1},
        };
        for (int[] c : cases) {
            String name = String.format("mask %02x, %02x to %02x", c[0], c[1], c[2]);
            Rig rig = agreed(c[1]);
            rig.client(ComPort.SET_MODEMSTATE_MASK, c[0]);
            rig.take();
            rig.change(c[2]);
            assertEquals(c[3] < 0 ? List.of() : List.of(modem(c[3])), rig.take(), name);
        }
    }

    @Test
    void lineStateGoesOutOnlyUnderTheClientsLineMask() throws Exception {
        Rig rig = agreed(0);
        rig.take();
        rig.engine.lineState(ComPort.LINESTATE_BREAK);
        assertEquals(List.of(), rig.take(), "the line mask starts empty");
        rig.client(ComPort.SET_LINESTATE_MASK, ComPort.LINESTATE_BREAK);
        assertEquals(List.of(reply(ComPort.SET_LINESTATE_MASK, ComPort.LINESTATE_BREAK)), rig.take());
        rig.engine.lineState(ComPort.LINESTATE_PARITY_ERROR);
        rig.engine.lineState(ComPort.LINESTATE_BREAK | ComPort.LINESTATE_PARITY_ERROR);
        assertEquals(List.of(notice(ComPort.NOTIFY_LINESTATE, ComPort.LINESTATE_BREAK)), rig.take());
    }
}
