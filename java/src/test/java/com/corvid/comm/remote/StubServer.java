// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.remote;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.util.List;
import java.util.concurrent.CopyOnWriteArrayList;
import java.util.concurrent.TimeUnit;

/**
 * A port server in the test's own process, for the cases no real server shows on demand: it
 * stops reading, holds the client's output with FLOWCONTROL-SUSPEND, refuses one data size,
 * answers DTR with off, records break and purge requests. With telnet it speaks RFC 2217 through
 * {@link Rfc2217Server} over a device that is only numbers here; without, it carries bytes alone.
 * One client.
 */
public final class StubServer implements AutoCloseable {
    /** The data size the device refuses (it keeps its own), or 0. */
    public volatile int refusedDataBits;
    /** Answer every DTR request with DTR off (a device without the line). */
    public volatile boolean dtrStaysOff;
    /** The device's settings, as the requests left them. */
    public volatile int baud = 9600;
    public volatile int dataBits = 8;
    public volatile int parity = ComPort.PARITY_NONE;
    /** The requests that are not settings: "break on", "break off", "purge 1", "DTR on", ... */
    public final List<String> requests = new CopyOnWriteArrayList<>();
    /** Speed requests whose answer comes late (after {@link #LATE_MILLIS}), counted down. */
    public volatile int lateSpeedAnswers;
    /** How late a late answer comes: longer than the client's answer wait. */
    public static final int LATE_MILLIS = 1000;
    /** Sent to the client in front of the answer to a purge (bytes from before it). */
    public volatile byte[] beforePurgeAnswer = new byte[0];

    private final boolean telnet;
    private final ServerSocket listener;
    private final Object lock = new Object();
    private final ByteArrayOutputStream received = new ByteArrayOutputStream(); // guarded by lock
    private boolean reading = true; // guarded by lock
    private volatile Socket client;
    private volatile OutputStream out;
    private final Thread thread;

    /**
     * Listens on loopback.
     *
     * @param telnet speak RFC 2217 (else a raw byte server)
     * @param receiveBuffer the accepted socket's receive buffer, small to make a peer that stops
     *     reading stop the client soon
     */
    public StubServer(boolean telnet, int receiveBuffer) throws IOException {
        this.telnet = telnet;
        this.listener = new ServerSocket();
        listener.setReceiveBufferSize(receiveBuffer);
        listener.bind(new InetSocketAddress(InetAddress.getLoopbackAddress(), 0), 1);
        this.thread = new Thread(this::serve, "stub server");
        thread.setDaemon(true);
        thread.start();
    }

    /** The URL of this server, with a short answer wait for rfc2217. */
    public String url() {
        return telnet ? "rfc2217://127.0.0.1:" + listener.getLocalPort() + "?timeout=700"
                : "socket://127.0.0.1:" + listener.getLocalPort();
    }

    private void serve() {
        try (Socket s = listener.accept()) {
            client = s;
            out = s.getOutputStream();
            Rfc2217Server engine = telnet ? new Rfc2217Server(this::sendRaw, new Control()) : null;
            TelnetDecoder decoder = engine == null ? null : new TelnetDecoder(engine);
            if (engine != null) {
                engine.start();
            }
            InputStream in = s.getInputStream();
            byte[] buffer = new byte[4096];
            for (;;) {
                synchronized (lock) {
                    while (!reading) {
                        lock.wait();
                    }
                }
                int n = in.read(buffer);
                if (n < 0) {
                    return;
                }
                if (decoder != null) {
                    n = decoder.decode(buffer, 0, n);
                }
                synchronized (lock) {
                    received.write(buffer, 0, n);
                    lock.notifyAll();
                }
            }
        } catch (IOException | InterruptedException e) {
            // closed
        }
    }

    private synchronized void sendRaw(byte[] bytes) throws IOException {
        out.write(bytes);
        out.flush();
    }

    /** Sends data bytes to the client (escaped for telnet). */
    public void send(byte[] data) throws IOException {
        if (!telnet) {
            sendRaw(data);
            return;
        }
        byte[] escaped = new byte[2 * data.length];
        int n = Telnet.escape(data, 0, data.length, escaped, 0);
        sendRaw(java.util.Arrays.copyOf(escaped, n));
    }

    /** Asks the client to stop sending data (true) or lets it go on. */
    public void holdClientOutput(boolean hold) throws IOException {
        sendRaw(Telnet.subnegotiation(Telnet.COM_PORT_OPTION,
                (byte) (ComPort.SERVER_OFFSET + (hold ? ComPort.FLOWCONTROL_SUSPEND : ComPort.FLOWCONTROL_RESUME))));
    }

    /** Stops reading the socket (after the read under way) or reads again. */
    public void setReading(boolean on) {
        synchronized (lock) {
            reading = on;
            lock.notifyAll();
        }
    }

    /** Waits until the data bytes received (telnet decoded) number at least {@code count}; returns them all. */
    public byte[] awaitReceived(int count, long millis) throws InterruptedException {
        long deadline = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(millis);
        synchronized (lock) {
            while (received.size() < count) {
                long left = deadline - System.nanoTime();
                if (left <= 0) {
                    break;
                }
                TimeUnit.NANOSECONDS.timedWait(lock, left);
            }
            return received.toByteArray();
        }
    }

    /** The data bytes received so far. */
    public byte[] received() {
        synchronized (lock) {
            return received.toByteArray();
        }
    }

    /** Closes the client's connection, as a server whose device went away. */
    public void dropClient() throws IOException {
        Socket s = client;
        if (s != null) {
            s.close();
        }
    }

    @Override
    public void close() throws IOException {
        listener.close();
        dropClient();
        setReading(true);
    }

    /** The device: numbers that requests change and answers report. */
    private final class Control implements Rfc2217Server.SerialControl {
        private boolean dtr = true;

        @Override
        public int baudRate(int requested) {
            if (requested != 0 && lateSpeedAnswers > 0) {
                lateSpeedAnswers--;
                try {
                    Thread.sleep(LATE_MILLIS);
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                }
            }
            if (requested != 0) {
                baud = requested;
            }
            return baud;
        }

        @Override
        public int dataSize(int requested) {
            if (requested != 0 && requested != refusedDataBits) {
                dataBits = requested;
            }
            return dataBits;
        }

        @Override
        public int parity(int requested) {
            if (requested != 0) {
                parity = requested;
            }
            return parity;
        }

        private int stop = ComPort.STOPSIZE_1;

        /** One and a half stop bits are held as two, as a line with more than 5 data bits does. */
        @Override
        public int stopSize(int requested) {
            if (requested != 0) {
                stop = requested == ComPort.STOPSIZE_1_5 ? ComPort.STOPSIZE_2 : requested;
            }
            return stop;
        }

        @Override
        public int control(int requested) {
            switch (requested) {
                case ComPort.CONTROL_BREAK_ON:
                    requests.add("break on");
                    return requested;
                case ComPort.CONTROL_BREAK_OFF:
                    requests.add("break off");
                    return requested;
                case ComPort.CONTROL_DTR_ON:
                case ComPort.CONTROL_DTR_OFF:
                    requests.add(requested == ComPort.CONTROL_DTR_ON ? "DTR on" : "DTR off");
                    dtr = requested == ComPort.CONTROL_DTR_ON && !dtrStaysOff;
                    return dtr ? ComPort.CONTROL_DTR_ON : ComPort.CONTROL_DTR_OFF;
                case ComPort.CONTROL_RTS_ON:
                case ComPort.CONTROL_RTS_OFF:
                    return requested;
                default:
                    return ComPort.CONTROL_FLOW_NONE;
            }
        }

        @Override
        public void purge(int which) {
            requests.add("purge " + which);
            try {
                send(beforePurgeAnswer); // goes out just before the answer
            } catch (IOException e) {
                // the client has gone
            }
        }

        @Override
        public void suspendOutput(boolean suspend) {
            // the stub sends only what a test asks it to
        }
    }
}
