// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.util.ArrayList;
import java.util.List;

/**
 * A TCP relay on loopback between a remote port and its server that breaks the connection on
 * demand: the next chunk of bytes in a chosen direction meets a fault instead of going through.
 * With nothing armed it relays every byte both ways. It takes one connection at a time.
 */
final class FaultProxy implements AutoCloseable {
    /** What happens to the chunk that meets the fault, and to the connection. */
    enum Fault {
        /** The connection is reset both ways (a peer that refuses to go on). */
        REFUSE,
        /** Nothing more goes through either way; the connection stays open. */
        STALL,
        /** Reset both ways after the chunk went through (a connection lost just after a message). */
        RESET,
        /** The direction is shut (its peer reads the end of the stream); the other way goes on. */
        HALF_CLOSE,
        /** Half the chunk goes through, then the connection is closed both ways (a message cut short). */
        CUT
    }

    /** Which way a chunk goes. */
    enum Direction {
        TO_SERVER,
        TO_CLIENT
    }

    private final int serverPort;
    private final ServerSocket listener;
    private final Thread acceptor;
    private final List<Thread> pumps = new ArrayList<>(); // guarded by this
    private final List<Socket> sockets = new ArrayList<>(); // guarded by this
    private Fault armed; // guarded by this
    private Direction armedWay; // guarded by this
    private boolean fired; // guarded by this
    private boolean stalled; // guarded by this
    private Fault connectFault; // guarded by this
    private volatile boolean closed;

    /** A relay to {@code serverPort} on loopback; {@link #port} is where clients connect. */
    FaultProxy(int serverPort) throws IOException {
        this.serverPort = serverPort;
        listener = new ServerSocket();
        listener.bind(new InetSocketAddress(InetAddress.getLoopbackAddress(), 0), 4);
        acceptor = new Thread(this::accept, "fault-proxy accept");
        acceptor.setDaemon(true);
        acceptor.start();
    }

    int port() {
        return listener.getLocalPort();
    }

    /** The next chunk going {@code way} meets {@code fault}; once. */
    synchronized void arm(Fault fault, Direction way) {
        armed = fault;
        armedWay = way;
        fired = false;
    }

    /**
     * The next connection meets {@code fault} as it comes: refused (nothing listens), stalled
     * (the listener's queue is full, so the connect is never answered), reset at once, its
     * output shut at once, or closed at once.
     */
    void armConnect(Fault fault) throws IOException {
        synchronized (this) {
            connectFault = fault;
        }
        if (fault == Fault.REFUSE) {
            listener.close();
        } else if (fault == Fault.STALL) {
            // Connections that are never accepted fill the queue; the next one is not answered.
            for (int i = 0; i < 8; i++) {
                Socket filler = new Socket();
                try {
                    filler.connect(new InetSocketAddress(InetAddress.getLoopbackAddress(), port()), 200);
                } catch (IOException e) {
                    filler.close();
                    break;
                }
                synchronized (this) {
                    sockets.add(filler);
                }
            }
        }
    }

    /** Whether the armed fault has met its chunk. */
    synchronized boolean fired() {
        return fired;
    }

    private void accept() {
        while (!closed) {
            synchronized (this) {
                // A stalled connect: nothing is taken from the listener's queue any more.
                while (connectFault == Fault.STALL && !closed) {
                    try {
                        wait();
                    } catch (InterruptedException e) {
                        return;
                    }
                }
            }
            try {
                Socket client = listener.accept();
                Fault atConnect;
                synchronized (this) {
                    sockets.add(client);
                    atConnect = connectFault;
                    if (atConnect != Fault.STALL) {
                        connectFault = null;
                    }
                }
                if (atConnect == Fault.STALL) {
                    continue; // a filler (or a connection that came before them): held, never served
                } else if (atConnect == Fault.RESET) {
                    reset(client, client);
                    continue;
                } else if (atConnect == Fault.CUT) {
                    client.close();
                    continue;
                } else if (atConnect == Fault.HALF_CLOSE) {
                    client.shutdownOutput();
                    continue;
                }
                Socket server = new Socket();
                synchronized (this) {
                    sockets.add(server);
                }
                server.connect(new InetSocketAddress(InetAddress.getLoopbackAddress(), serverPort), 5000);
                start(client, server, Direction.TO_SERVER);
                start(server, client, Direction.TO_CLIENT);
            } catch (IOException e) {
                if (closed) {
                    return;
                }
            }
        }
    }

    private void start(Socket from, Socket to, Direction way) {
        Thread pump = new Thread(() -> pump(from, to, way), "fault-proxy " + way);
        pump.setDaemon(true);
        synchronized (this) {
            pumps.add(pump);
        }
        pump.start();
    }

    /** Relays {@code from} to {@code to}; the armed fault meets the first chunk going its way. */
    private void pump(Socket from, Socket to, Direction way) {
        byte[] buffer = new byte[4096];
        try {
            InputStream in = from.getInputStream();
            OutputStream out = to.getOutputStream();
            for (;;) {
                int n = in.read(buffer);
                if (n < 0) {
                    to.shutdownOutput();
                    return;
                }
                Fault fault;
                synchronized (this) {
                    while (stalled && !closed) {
                        wait();
                    }
                    fault = armed != null && armedWay == way && !fired ? armed : null;
                    if (fault != null) {
                        fired = true;
                        notifyAll();
                    }
                    if (fault == Fault.STALL) {
                        stalled = true;
                    }
                }
                if (fault == null) {
                    out.write(buffer, 0, n);
                    continue;
                }
                switch (fault) {
                    case REFUSE:
                        reset(from, to);
                        return;
                    case STALL:
                        synchronized (this) {
                            while (!closed) {
                                wait();
                            }
                        }
                        return;
                    case RESET:
                        out.write(buffer, 0, n);
                        out.flush();
                        reset(from, to);
                        return;
                    case HALF_CLOSE:
                        to.shutdownOutput();
                        drain(in);
                        return;
                    case CUT:
                        out.write(buffer, 0, Math.max(1, n / 2));
                        out.flush();
                        from.close();
                        to.close();
                        return;
                    default:
                        throw new IllegalStateException(fault.name());
                }
            }
        } catch (IOException | InterruptedException e) {
            // the connection is gone
        }
    }

    /** Reads and drops what still comes on a direction that was shut. */
    private static void drain(InputStream in) throws IOException {
        byte[] buffer = new byte[4096];
        while (in.read(buffer) >= 0) {
            // dropped
        }
    }

    private static void reset(Socket a, Socket b) throws IOException {
        for (Socket s : new Socket[] {a, b}) {
            if (!s.isClosed()) {
                s.setSoLinger(true, 0);
                s.close();
            }
        }
    }

    /** Closes the listener, every connection and its threads. */
    @Override
    public void close() throws IOException {
        closed = true;
        listener.close();
        List<Thread> threads;
        synchronized (this) {
            notifyAll();
            for (Socket s : sockets) {
                s.close();
            }
            threads = new ArrayList<>(pumps);
        }
        try {
            acceptor.join(5000);
            for (Thread t : threads) {
                t.join(5000);
            }
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }
}
