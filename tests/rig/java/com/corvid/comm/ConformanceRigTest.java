// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import com.corvid.comm.conformance.Backend;
import com.corvid.comm.conformance.Backend.Breaks;
import com.corvid.comm.conformance.Backend.Frames;
import com.corvid.comm.conformance.Backend.ModemLines;
import com.corvid.comm.conformance.Backend.Rs485;
import com.corvid.comm.conformance.Backend.Traits;
import com.corvid.comm.conformance.Backend.Transport;
import com.corvid.comm.conformance.ConformanceTable;
import com.corvid.comm.conformance.Device;
import com.corvid.comm.conformance.PortConnection;
import java.io.IOException;
import java.nio.file.Path;
import java.util.List;
import java.util.stream.Stream;
import org.junit.jupiter.api.Assumptions;
import org.junit.jupiter.api.DynamicNode;
import org.junit.jupiter.api.TestFactory;
import org.junit.jupiter.api.io.TempDir;

/**
 * The conformance table on the real drivers: the 8250 UART and the ftdi_sio USB adapter, each
 * with its host end as the device. The UART's host end reads only while a row receives (it is
 * paused otherwise), so a write backs up as on a device that does not read. The adapter's host
 * end always reads: QEMU's USB serial device writes to its host end with a blocking write, so a
 * paused host end would stop the whole guest. Its writes that cannot finish are those longer
 * than the adapter carries in the time (a 64 MiB write at a few hundred KiB/s).
 */
class ConformanceRigTest {
    @TempDir
    Path dir;

    @TestFactory
    Stream<DynamicNode> table() {
        return ConformanceTable.tests(List.of(RigBackend.values()), dir);
    }

    enum RigBackend implements Backend {
        UART("rig 8250 UART", "uart.plain", RigHost.PLAIN_UART, true),
        USB("rig ftdi_sio USB", "usb", RigHost.USB_ADAPTER, false);

        private static final byte XOFF = 0x13;
        private static final byte XON = 0x11;

        private final String label;
        private final String key;
        private final String hostEnd;
        /** Whether the host end may stop reading between receives. */
        private final boolean pausable;

        RigBackend(String label, String key, String hostEnd, boolean pausable) {
            this.label = label;
            this.key = key;
            this.hostEnd = hostEnd;
            this.pausable = pausable;
        }

        @Override
        public String label() {
            return label;
        }

        @Override
        public Traits traits() {
            // The 8250 may have RS-485 (its answer depends on the port type); the ftdi_sio driver has none.
            return new Traits(Transport.LOCAL, Breaks.SENT, ModemLines.REAL, Frames.AS_ASKED, true,
                    this == UART ? Rs485.EITHER : Rs485.REFUSED, 10);
        }

        @Override
        public Connection connect(Path unused) throws Exception {
            String path = RigHost.device(key);
            RigHost host = RigHost.connect();
            try {
                host.clear(hostEnd);
                if (pausable) {
                    host.pause(hostEnd);
                }
                return new RigConnection(this, path, host);
            } catch (IOException | RuntimeException e) {
                host.close();
                throw e;
            }
        }
    }

    private static final class RigConnection extends PortConnection {
        private final RigBackend backend;
        private final String path;
        private final RigHost host;

        RigConnection(RigBackend backend, String path, RigHost host) throws IOException {
            super(new RigDevice(backend, host));
            this.backend = backend;
            this.path = path;
            this.host = host;
            start();
        }

        @Override
        protected SerialPort open() throws IOException {
            return SerialPort.open(path, SerialPortSettings.DEFAULT);
        }

        /** Plugs back an adapter that a hang-up unplugged, and leaves the host end reading. */
        @Override
        protected void release() {
            try {
                if (((RigDevice) device()).unplugged) {
                    RigUsb.ADAPTER.plug(host);
                }
                host.resume(backend.hostEnd);
                host.clear(backend.hostEnd);
                host.close();
            } catch (Exception e) {
                throw new AssertionError("leaving " + backend.hostEnd + " as found", e);
            }
        }
    }

    /** The host end of the device, through the rig's control channel. */
    private static final class RigDevice implements Device {
        private final RigBackend backend;
        private final RigHost host;
        private boolean unplugged;

        RigDevice(RigBackend backend, RigHost host) {
            this.backend = backend;
            this.host = host;
        }

        @Override
        public void send(byte[] data) throws IOException {
            host.send(backend.hostEnd, data);
        }

        /** Reads only for the call where the host end can pause: it is paused again after it. */
        @Override
        public int receive(byte[] buffer, int offset, int length, int timeoutMillis) throws IOException {
            if (backend.pausable) {
                host.resume(backend.hostEnd);
            }
            try {
                byte[] got = host.receive(backend.hostEnd, length, timeoutMillis);
                System.arraycopy(got, 0, buffer, offset, got.length);
                return got.length;
            } finally {
                if (backend.pausable) {
                    host.pause(backend.hostEnd);
                }
            }
        }

        @Override
        public void hangUp() throws IOException {
            Assumptions.assumeTrue(backend == RigBackend.USB, "a UART does not hang up");
            RigUsb.ADAPTER.unplug(host);
            unplugged = true;
        }

        /**
         * XON/XOFF in the terminal layer: the host end says XOFF. Not on the adapter: its driver
         * leaves XON/XOFF to the chip, which QEMU's emulated adapter does not do.
         */
        @Override
        public void holdOutput(SerialPort held) throws IOException {
            Assumptions.assumeTrue(backend == RigBackend.UART,
                    "the emulated USB adapter ignores XON/XOFF, which its driver leaves to the chip");
            held.setSettings(held.getSettings().withFlowControl(SerialPortSettings.FlowControl.XONXOFF));
            host.send(backend.hostEnd, new byte[] {RigBackend.XOFF});
            try {
                Thread.sleep(200);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
                throw new IOException(e);
            }
        }

        @Override
        public void releaseOutput() throws IOException {
            host.send(backend.hostEnd, new byte[] {RigBackend.XON});
        }

        @Override
        public int floodLength() {
            return -1;
        }

        @Override
        public void close() {}
    }
}
