// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.remote;

import java.io.IOException;

/** Where a protocol engine writes its bytes: the connection to the peer. Must be thread-safe. */
@FunctionalInterface
public interface ByteSender {
    /**
     * Sends the bytes as one piece, not interleaved with other sends.
     *
     * @param bytes what to send
     * @throws IOException the connection failed
     */
    void send(byte[] bytes) throws IOException;
}
