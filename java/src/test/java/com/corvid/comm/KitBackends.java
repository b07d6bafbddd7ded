// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import com.corvid.comm.conformance.Backend;
import com.corvid.comm.conformance.Backend.Breaks;
import com.corvid.comm.conformance.Backend.Frames;
import com.corvid.comm.conformance.Backend.ModemLines;
import com.corvid.comm.conformance.Backend.Rs485;
import com.corvid.comm.conformance.Backend.Traits;
import com.corvid.comm.conformance.Backend.Transport;
import com.corvid.comm.conformance.Device;
import com.corvid.comm.conformance.PortConnection;
import com.corvid.comm.loop.LoopPorts;
import com.corvid.comm.testing.LoopbackPort;
import com.corvid.comm.testing.NullModemPair;
import com.corvid.comm.testing.PortEnd;
import java.io.IOException;
import java.io.InterruptedIOException;
import java.nio.file.Path;

/**
 * The test kit's ports for the conformance table: a loopback ({@code loop://}) and an end of the
 * pure-Java null-modem pair, as fast as written and paced at the line rate, opened by name. Their
 * devices are Java too: the pair's far end is a port on end B; a loopback's far side takes the
 * echoed bytes from the end's input before the port reads them and puts bytes there as if a far
 * end had sent them.
 */
enum KitBackends implements Backend {
    LOOPBACK("loop", new Traits(Transport.LOCAL, Breaks.SENT, ModemLines.REAL, Frames.AS_ASKED, false,
            Rs485.REFUSED, 20)),
    NULL_MODEM("java null modem", new Traits(Transport.LOCAL, Breaks.SENT, ModemLines.REAL, Frames.AS_ASKED,
            false, Rs485.REFUSED, 20)),
    NULL_MODEM_PACED("java null modem paced", new Traits(Transport.LOCAL, Breaks.SENT, ModemLines.REAL,
            Frames.AS_ASKED, false, Rs485.REFUSED, 20));

    private static final byte XOFF = 0x13;
    private static final byte XON = 0x11;

    private final String label;
    private final Traits traits;

    KitBackends(String label, Traits traits) {
        this.label = label;
        this.traits = traits;
    }

    @Override
    public String label() {
        return label;
    }

    @Override
    public Traits traits() {
        return traits;
    }

    @Override
    public Connection connect(Path dir) throws Exception {
        if (this == LOOPBACK) {
            LoopbackPort loop = LoopbackPort.open();
            return new Kit(new LoopDevice(loop.end()), loop.end().name(), loop);
        }
        NullModemPair pair = NullModemPair.open();
        pair.setPaced(this == NULL_MODEM_PACED);
        return new Kit(new FarEnd(pair), pair.endA().name(), pair);
    }

    /** Flow control that a device plays on any port: XON/XOFF, the device sending XOFF and XON. */
    abstract static class KitDevice implements Device {
        final PortEnd end;

        KitDevice(PortEnd end) {
            this.end = end;
        }

        @Override
        public void hangUp() {
            end.faults().hangUp();
        }

        @Override
        public void holdOutput(SerialPort port) throws IOException {
            port.setSettings(port.getSettings().withFlowControl(SerialPortSettings.FlowControl.XONXOFF));
            send(new byte[] {XOFF});
        }

        @Override
        public void releaseOutput() throws IOException {
            send(new byte[] {XON});
        }

        @Override
        public int floodLength() {
            return Device.super.floodLength();
        }
    }

    /** The far side of a loopback: what the port writes comes back into the end's input, taken from there. */
    static final class LoopDevice extends KitDevice {
        LoopDevice(PortEnd end) {
            super(end);
        }

        @Override
        public void send(byte[] data) throws IOException {
            end.faults().receive(data);
        }

        @Override
        public int receive(byte[] buffer, int offset, int length, int timeoutMillis) throws IOException {
            try {
                return loopEnd().takeReceived(buffer, offset, length, timeoutMillis);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
                throw new InterruptedIOException(e.getMessage());
            }
        }

        private com.corvid.comm.loop.LoopEnd loopEnd() throws IOException {
            return LoopPorts.end(end.name());
        }

        @Override
        public void close() {}
    }

    /** The far end of the pair: a port of its own on end B. */
    static final class FarEnd extends KitDevice {
        private final NullModemPair pair;

        FarEnd(NullModemPair pair) {
            super(pair.endA());
            this.pair = pair;
        }

        @Override
        public void send(byte[] data) throws IOException {
            pair.b().write(data, 0, data.length);
        }

        @Override
        public int receive(byte[] buffer, int offset, int length, int timeoutMillis) throws IOException {
            return pair.b().read(buffer, offset, length, timeoutMillis);
        }

        /** At the line rate of 9600 8N1, the flood would take hours. */
        @Override
        public int floodLength() {
            return pair.endA().paced() ? -1 : super.floodLength();
        }

        @Override
        public void close() {}
    }

    private static final class Kit extends PortConnection {
        private final String name;
        private final AutoCloseable cable;

        Kit(Device device, String name, AutoCloseable cable) throws IOException {
            super(device);
            this.name = name;
            this.cable = cable;
            start();
        }

        @Override
        protected SerialPort open() throws IOException {
            return SerialPort.open(name, SerialPortSettings.DEFAULT);
        }

        @Override
        protected void release() {
            try {
                cable.close();
            } catch (Exception e) {
                // the ports are closed already
            }
        }
    }
}
