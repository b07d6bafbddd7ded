// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import com.corvid.comm.remote.ComPort;
import com.corvid.comm.remote.Telnet;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.net.Socket;

/**
 * A TCP relay between an RFC 2217 client and its server that can speak for the server: it puts
 * FLOWCONTROL-SUSPEND and -RESUME into the server's stream, between telnet commands, as a server
 * whose device holds the output would. One client at a time; each gets its own connection to
 * the server, and either side closing closes both.
 */
final class ConformanceRelay implements AutoCloseable {
    private static final int DATA = 0;
    private static final int AFTER_IAC = 1;
    private static final int OPTION = 2;
    private static final int IN_SB = 3;
    private static final int SB_IAC = 4;

    private final ServerSocket listener;
    private final int target;
    private final Object lock = new Object();
    private OutputStream toClient; // guarded by lock
    private int state; // where the server's stream stands, guarded by lock

    ConformanceRelay(int target) throws IOException {
        this.target = target;
        this.listener = new ServerSocket(0, 4, InetAddress.getLoopbackAddress());
        start("accept", this::acceptLoop);
    }

    int port() {
        return listener.getLocalPort();
    }

    private static void start(String name, Runnable body) {
        Thread t = new Thread(body, "conformance relay " + name);
        t.setDaemon(true);
        t.start();
    }

    private void acceptLoop() {
        while (!listener.isClosed()) {
            try {
                Socket client = listener.accept();
                Socket server = new Socket(InetAddress.getLoopbackAddress(), target);
                client.setTcpNoDelay(true);
                server.setTcpNoDelay(true);
                synchronized (lock) {
                    toClient = client.getOutputStream();
                    state = DATA;
                }
                start("to server", () -> pump(client, server, false));
                start("to client", () -> pump(server, client, true));
            } catch (IOException e) {
                // the listener closed, or the server is gone: the client sees its connection end
            }
        }
    }

    private void pump(Socket from, Socket to, boolean toTheClient) {
        byte[] buffer = new byte[1 << 16];
        try {
            InputStream in = from.getInputStream();
            OutputStream out = to.getOutputStream();
            for (int n; (n = in.read(buffer)) > 0; ) {
                if (toTheClient) {
                    synchronized (lock) {
                        out.write(buffer, 0, n);
                        for (int i = 0; i < n; i++) {
                            state = next(state, buffer[i] & 0xFF);
                        }
                        lock.notifyAll();
                    }
                } else {
                    out.write(buffer, 0, n);
                }
            }
        } catch (IOException e) {
            // one side went: close both
        }
        closeQuietly(from);
        closeQuietly(to);
    }

    private static int next(int state, int b) {
        switch (state) {
            case DATA:
                return b == Telnet.IAC ? AFTER_IAC : DATA;
            case AFTER_IAC:
                if (b >= Telnet.WILL && b <= Telnet.DONT) {
                    return OPTION;
                }
                return b == Telnet.SB ? IN_SB : DATA;
            case OPTION:
                return DATA;
            case IN_SB:
                return b == Telnet.IAC ? SB_IAC : IN_SB;
            default:
                return b == Telnet.SE ? DATA : IN_SB;
        }
    }

    /** Sends the client FLOWCONTROL-SUSPEND ({@code true}) or -RESUME, as its server would. */
    void suspend(boolean on) throws IOException, InterruptedException {
        byte[] command = Telnet.subnegotiation(Telnet.COM_PORT_OPTION,
                (byte) (ComPort.SERVER_OFFSET + (on ? ComPort.FLOWCONTROL_SUSPEND : ComPort.FLOWCONTROL_RESUME)));
        synchronized (lock) {
            long deadline = System.nanoTime() + 5_000_000_000L;
            while (state != DATA && System.nanoTime() < deadline) {
                lock.wait(100);
            }
            if (toClient == null || state != DATA) {
                throw new IOException("the relay has no client between commands to tell");
            }
            toClient.write(command);
        }
    }

    private static void closeQuietly(Socket socket) {
        try {
            socket.close();
        } catch (IOException e) {
            // closed already
        }
    }

    @Override
    public void close() {
        try {
            listener.close();
        } catch (IOException e) {
            // closed already
        }
    }
}
