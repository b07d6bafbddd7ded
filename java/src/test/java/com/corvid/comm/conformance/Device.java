// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.conformance;

import com.corvid.comm.SerialPort;
import java.io.IOException;
import org.junit.jupiter.api.Assumptions;

/**
 * The far end of a port under test, played by the test: the master of a pseudo-terminal, the
 * pseudo-terminal behind a server, or the host end of a real driver's device. Until the test
 * reads it, the device does not read: a write of the port backs up.
 */
public interface Device extends AutoCloseable {
    /**
     * Sends bytes to the port.
     *
     * @param data the bytes
     * @throws IOException the device cannot send
     */
    void send(byte[] data) throws IOException;

    /**
     * Takes bytes the port sent.
     *
     * @param buffer where they go
     * @param offset the first index filled
     * @param length the most taken
     * @param timeoutMillis how long to wait for them
     * @return the count, 0 when none came in time, -1 when the device side has ended
     * @throws IOException the device cannot receive
     */
    int receive(byte[] buffer, int offset, int length, int timeoutMillis) throws IOException;

    /**
     * Hangs up, as an unplugged device or a dropped connection does. The port's unread bytes
     * must have reached the port before (the rows wait for them).
     *
     * @throws IOException the hang-up failed
     */
    default void hangUp() throws IOException {
        Assumptions.abort("this device cannot hang up");
    }

    /**
     * Holds off the port's output with the flow control the backend has (XOFF on a terminal,
     * FLOWCONTROL-SUSPEND from an RFC 2217 server), setting up the port for it if needed.
     *
     * @param port the port whose output is held
     * @throws IOException the device cannot do it
     */
    default void holdOutput(SerialPort port) throws IOException {
        Assumptions.abort("this backend has no flow control that the device can use");
    }

    /**
     * Lets the output held by {@link #holdOutput} go again.
     *
     * @throws IOException the device cannot do it
     */
    default void releaseOutput() throws IOException {}

    /**
     * The speed the device itself holds, where the test can ask it.
     *
     * @return bits per second, or -1 when unknown
     * @throws IOException the query failed
     */
    default int speed() throws IOException {
        return -1;
    }

    /**
     * How many bytes the device can send at the port's full speed, for the row that fills every
     * buffer on the way: more than they all hold.
     *
     * @return the count, or -1 where the device is too slow to fill them in a test's time
     */
    default int floodLength() {
        return 32 << 20;
    }

    /**
     * What a server in the path logged, for failure messages and rows that check it.
     *
     * @return the log, empty without a server
     */
    default String log() {
        return "";
    }

    /** Ends the device side; after a hang-up, a no-op. */
    @Override
    void close();
}
