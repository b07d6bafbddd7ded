// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import com.corvid.comm.remote.StubServer;
import java.io.IOException;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.nio.ByteBuffer;
import java.nio.channels.SelectionKey;
import java.nio.channels.Selector;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;

/**
 * Child-JVM entry point, started where the native library cannot load: uses every part of the
 * API once and prints one line per part, "name: outcome", for the test to compare. A part that
 * throws prints the exception's class and message instead of its outcome.
 */
public final class NoNativeChild {
    private NoNativeChild() {}

    /** One part of the API; returns its outcome. */
    private interface Part {
        String run() throws Exception;
    }

    /**
     * Each argument {@code NAME=VALUE} is a system property set once the JDK's networking has
     * started: the JDK picks its socket implementation by {@code os.name} when it starts, so a JVM
     * launched with another OS's name has no sockets, while this library reads the name when it
     * looks for its native library.
     */
    public static void main(String[] args) throws IOException {
        startNetworking();
        for (String arg : args) {
            int eq = arg.indexOf('=');
            System.setProperty(arg.substring(0, eq), arg.substring(eq + 1));
        }
        print("reason", () -> PortDiscovery.unavailableReason().orElse("none"));
        print("listings", () -> PortDiscovery.serialPorts() + " " + PortDiscovery.parallelPorts() + " "
                + PortDiscovery.describeSerialPorts() + " " + PortDiscovery.findSerialPorts(null, null, null));
        print("socket", () -> exchange(false));
        print("rfc2217", () -> exchange(true));
        print("library after remote ports", () -> String.valueOf(NativeLibrary.loadedFrom()));
        // Twice: a second open must fail the same way, not with a class left unusable by the first.
        print("local serial", () -> "opened " + SerialPort.open("/dev/ttyS0"));
        print("local serial again", () -> "opened " + SerialPort.open("/dev/ttyS0"));
        print("local parallel", () -> "opened " + ParallelPort.open("/dev/lp0"));
    }

    /** One loopback connection through a selector, as the remote ports make theirs. */
    private static void startNetworking() throws IOException {
        try (ServerSocketChannel server = ServerSocketChannel.open().bind(
                        new InetSocketAddress(InetAddress.getLoopbackAddress(), 0));
                SocketChannel client = SocketChannel.open(server.getLocalAddress());
                SocketChannel accepted = server.accept();
                Selector selector = Selector.open()) {
            client.write(ByteBuffer.wrap(new byte[] {1}));
            accepted.configureBlocking(false);
            accepted.register(selector, SelectionKey.OP_READ);
            selector.select(1000);
        }
    }

    private static void print(String name, Part part) {
        String outcome;
        try {
            outcome = part.run();
        } catch (Throwable t) {
            outcome = t.getClass().getName() + ": " + t.getMessage()
                    + (t.getCause() == null ? "" : " (cause " + t.getCause().getClass().getName() + ")");
        }
        System.out.println(name + ": " + outcome);
        System.out.flush();
    }

    /**
     * A remote port to a server in this process, with settings, a listener, bytes both ways and,
     * over rfc2217, a break; says what the server saw.
     */
    private static String exchange(boolean telnet) throws Exception {
        byte[] ping = "ping".getBytes(StandardCharsets.US_ASCII);
        try (StubServer server = new StubServer(telnet, 4096);
                SerialPort port = SerialPort.open(server.url(), SerialPortSettings.DEFAULT.withBaudRate(115200))) {
            port.addListener(event -> {});
            if (telnet) {
                port.setBreak(true);
                port.setBreak(false);
            }
            port.write(ping, 0, ping.length);
            byte[] received = server.awaitReceived(ping.length, 5000);
            server.send("pong".getBytes(StandardCharsets.US_ASCII));
            byte[] back = new byte[4];
            int n = port.read(back, 0, back.length, 5000, back.length);
            return "server got " + new String(received, StandardCharsets.US_ASCII) + ", port got "
                    + new String(Arrays.copyOf(back, Math.max(n, 0)), StandardCharsets.US_ASCII)
                    + (telnet ? ", server baud " + server.baud + ", requests " + server.requests : "");
        }
    }
}
