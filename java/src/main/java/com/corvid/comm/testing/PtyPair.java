// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.testing;

import com.corvid.comm.HalcyonSerial;
import java.io.IOException;

/**
 * A pseudo-terminal pair: the slave is a serial "device" that a port can open, the master is the
 * other end of the virtual cable. Used by the self-test's virtual null-modem link and by tests.
 * The pair starts in raw mode.
 */
public final class PtyPair implements AutoCloseable {
    static {
        HalcyonSerial.loadLibrary();
    }

    private volatile int masterFd;
    private final String slavePath;

    private PtyPair(int masterFd, String slavePath) {
        this.masterFd = masterFd;
        this.slavePath = slavePath;
    }

    /**
     * Opens a new pty pair.
     *
     * @return the pair; close it to close the master
     * @throws IOException no pseudo-terminal can be opened or named
     */
    public static PtyPair open() throws IOException {
        int[] fds = openPair();
        if (fds == null || fds.length != 1 || fds[0] < 0) {
            throw new IOException("cannot open a pseudo-terminal pair");
        }
        String name = slaveName(fds[0]);
        if (name == null) {
            closeFd(fds[0]);
            throw new IOException("cannot name the pseudo-terminal slave");
        }
        return new PtyPair(fds[0], name);
    }

    /**
     * The device path of the slave end, to give to a serial port.
     *
     * @return the path, for example /dev/pts/3
     */
    public String slavePath() {
        return slavePath;
    }

    /**
     * The master's descriptor.
     *
     * @return the descriptor, or -1 once closed
     */
    public int masterFd() {
        return masterFd;
    }

    /**
     * Writes all bytes to the master; the port on the slave receives them.
     *
     * @param data the bytes
     * @param offset the index in {@code data} of the first byte written
     * @param length the count to write
     * @throws IOException the write failed (the message has the errno)
     */
    public void write(byte[] data, int offset, int length) throws IOException {
        int done = 0;
        while (done < length) {
            int n = writeFd(masterFd, data, offset + done, length - done);
            if (n < 0) {
                throw new IOException("write to pty master failed: errno " + -n);
            }
            done += n;
        }
    }

    /**
     * Writes all of {@code data} to the master.
     *
     * @param data the bytes
     * @throws IOException the write failed (the message has the errno)
     */
    public void write(byte[] data) throws IOException {
        write(data, 0, data.length);
    }

    /**
     * Reads what the port on the slave sent, waiting up to {@code timeoutMillis} for the first
     * byte.
     *
     * @param buffer where the bytes go
     * @param offset the index in {@code buffer} of the first byte stored
     * @param length the most bytes to read
     * @param timeoutMillis how long to wait for the first byte
     * @return the count, 0 on time-out, -1 when the slave side is closed
     * @throws IOException the read failed (the message has the errno)
     */
    public int read(byte[] buffer, int offset, int length, int timeoutMillis) throws IOException {
        int n = readFd(masterFd, buffer, offset, length, timeoutMillis);
        if (n < -1) {
            throw new IOException("read from pty master failed: errno " + -n);
        }
        return n;
    }

    /**
     * Reads exactly {@code length} bytes or fails after {@code timeoutMillis} without progress.
     *
     * @param length the count to read
     * @param timeoutMillis the longest wait for each next byte
     * @return the bytes
     * @throws IOException fewer bytes came, or a read failed
     */
    public byte[] readExactly(int length, int timeoutMillis) throws IOException {
        byte[] out = new byte[length];
        int done = 0;
        while (done < length) {
            int n = read(out, done, length - done, timeoutMillis);
            if (n <= 0) {
                throw new IOException("pty master: got " + done + " of " + length + " bytes");
            }
            done += n;
        }
        return out;
    }


    /** Closes the master: the port on the slave sees a hang-up. */
    @Override
    public void close() {
        int fd = masterFd;
        masterFd = -1;
        if (fd >= 0) {
            closeFd(fd);
        }
    }

    static native int[] openPair();

    static native String slaveName(int masterFd);

    /** Returns the byte count, or minus errno. */
    static native int writeFd(int fd, byte[] data, int offset, int length);

    /** Returns the byte count, 0 on time-out, -1 at end of file, or minus errno (below -1). */
    static native int readFd(int fd, byte[] buffer, int offset, int length, int timeoutMillis);

    /**
     * Copies bytes both ways between two masters until {@code stopFd} (from {@link #openStopper})
     * is signalled. Returns 0, or minus errno on failure.
     */
    static native int relay(int masterA, int masterB, int stopFd);

    /** An eventfd for stopping {@link #relay}. */
    static native int openStopper();

    static native void signalStopper(int stopFd);

    static native void closeFd(int fd);
}
