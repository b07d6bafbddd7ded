// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.InterruptedIOException;
import java.io.OutputStream;
import java.util.Objects;

/** A port's input and output streams, with the {@code java.io} rules over the port's reads and writes. */
final class PortStreams {
    private PortStreams() {}

    /** Reads wait as the port's read timeout says; readNBytes and readAllBytes take it for the whole call. */
    static final class Input extends InputStream {
        private final SerialPort port;
        private final PortReader reader;

        Input(SerialPort port, PortReader reader) {
            this.port = port;
            this.reader = reader;
        }

        @Override
        public int read() throws IOException {
            byte[] one = new byte[1];
            int n = read(one, 0, 1);
            return n < 0 ? -1 : one[0] & 0xFF;
        }

        @Override
        public int read(byte[] buffer, int offset, int length) throws IOException {
            Objects.checkFromIndexSize(offset, length, buffer.length);
            if (length == 0) {
                return 0;
            }
            int timeout = port.getReadTimeout();
            int n = port.read(buffer, offset, length, timeout);
            if (n == 0) {
                throw new InterruptedIOException(timeout == 0
                        ? "Nothing received on " + port.getName() + " (read timeout 0: no wait)"
                        : "Read timed out after " + timeout + " ms on " + port.getName());
            }
            return n;
        }

        /** All {@code length} bytes, or fewer: what arrived when the read timeout (for the whole call) ran out, or before end of stream. */
        @Override
        public int readNBytes(byte[] buffer, int offset, int length) throws IOException {
            Objects.checkFromIndexSize(offset, length, buffer.length);
            return reader.readExactly(buffer, offset, length, PortReader.deadlineAfter(port.getReadTimeout()));
        }

        /** As {@link #readNBytes(byte[], int, int)}, into a new array of the bytes read. */
        @Override
        public byte[] readNBytes(int length) throws IOException {
            if (length < 0) {
                throw new IllegalArgumentException("length must not be negative: " + length);
            }
            long deadline = PortReader.deadlineAfter(port.getReadTimeout());
            ByteArrayOutputStream out = new ByteArrayOutputStream(Math.min(length, 8192));
            byte[] chunk = new byte[Math.min(length, 8192)];
            int left = length;
            while (left > 0) {
                int want = Math.min(left, chunk.length);
                int n = reader.readExactly(chunk, 0, want, deadline);
                out.write(chunk, 0, n);
                left -= n;
                if (n < want) {
                    break; // the time ran out, or the stream ended
                }
            }
            return out.toByteArray();
        }

        /** Every byte until end of stream, or until the read timeout (for the whole call) runs out. */
        @Override
        public byte[] readAllBytes() throws IOException {
            return readNBytes(Integer.MAX_VALUE);
        }

        @Override
        public int available() throws IOException {
            return port.available();
        }

        @Override
        public void close() throws IOException {
            port.close();
        }
    }

    /** Writes return once the device took every byte; flush waits until they were transmitted. */
    static final class Output extends OutputStream {
        private final SerialPort port;

        Output(SerialPort port) {
            this.port = port;
        }

        @Override
        public void write(int b) throws IOException {
            port.write(new byte[] {(byte) b}, 0, 1);
        }

        @Override
        public void write(byte[] data, int offset, int length) throws IOException {
            port.write(data, offset, length);
        }

        /** Waits until the bytes written have been transmitted. */
        @Override
        public void flush() throws IOException {
            port.drain();
        }

        @Override
        public void close() throws IOException {
            port.close();
        }
    }
}
