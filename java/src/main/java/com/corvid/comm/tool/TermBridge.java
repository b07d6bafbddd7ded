// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.tool;

import com.corvid.comm.SerialPort;
import java.io.ByteArrayOutputStream;
import java.io.FileDescriptor;
import java.io.FileInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;

/**
 * The terminal with standard input not a terminal: a pipe bridge, standard input to the port
 * and the port to standard output, with no keys of its own and messages on standard error. At
 * the end of the input it waits until the device has been quiet for {@link #PIPE_QUIET_MILLIS},
 * so that the answer to the last line is not cut off; a hang-up during that wait ends it
 * without failing.
 */
final class TermBridge extends Term {
    /** How long the device must be quiet after the end of piped input before the bridge ends. */
    static final int PIPE_QUIET_MILLIS = 500;

    private volatile boolean inputEnded;
    private volatile long lastReceived = System.nanoTime();

    TermBridge(SerialPort port, TermOptions options, boolean screenIsTerminal, OutputStream logFile) {
        super(port, options, new TermScreen(port, options.settings, null, ""), screenIsTerminal, logFile);
    }

    @Override
    int session() throws Exception {
        startPortToScreen();
        return endedBy("halcyon-term-input", this::inputToPort);
    }

    private int inputToPort() throws IOException, InterruptedException {
        InputStream in = new FileInputStream(FileDescriptor.in);
        byte[] chunk = new byte[4096];
        int n;
        while ((n = in.read(chunk)) > 0) {
            ByteArrayOutputStream send = new ByteArrayOutputStream(n + 8);
            for (int i = 0; i < n; i++) {
                send.writeBytes(display.toDevice(chunk[i], (byte) '\n'));
            }
            byte[] bytes = send.toByteArray();
            port.write(bytes, 0, bytes.length);
            if (options.echo) {
                echo(bytes);
            }
        }
        inputEnded = true;
        port.drain();
        lastReceived = System.nanoTime();
        while (port.isOpen() && System.nanoTime() - lastReceived < PIPE_QUIET_MILLIS * 1_000_000L) {
            Thread.sleep(20);
        }
        return 0;
    }

    @Override
    void received() {
        lastReceived = System.nanoTime();
    }

    @Override
    void hungUp() {
        if (inputEnded) {
            // All input was sent: the hang-up only ends the wait for the device's answer.
            screen.say(port.getName() + " hung up");
            end(0);
        }
        super.hungUp();
    }
}
