// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.RandomAccessFile;
import java.nio.charset.StandardCharsets;
import java.util.HexFormat;
import org.junit.jupiter.api.Assumptions;

/**
 * The rig's host side, seen from a test inside the guest: the far ends of the guest's serial
 * devices (what the host sends in, what the guest sent out), breaks, and USB unplug and plug
 * through QEMU. One request at a time over the control channel; every method waits for the
 * host's answer. Device names: {@link #TELNET_UART} (ttyS1, telnet backend: breaks), {@link
 * #PLAIN_UART} (ttyS2), {@link #USB_ADAPTER} (the USB adapter's chardev, also its QMP id),
 * {@link #PARPORT}.
 */
final class RigHost implements AutoCloseable {
    static final String TELNET_UART = "uart1";
    static final String PLAIN_UART = "uart2";
    static final String USB_ADAPTER = "usb0";
    static final String PARPORT = "parport";

    // A virtio port opens once at a time: one descriptor for both directions.
    private final RandomAccessFile channel;

    private RigHost(String controlPath) throws IOException {
        this.channel = new RandomAccessFile(controlPath, "rw");
    }

    /** Connects to the host; outside the rig (no rig.control property) the test is skipped. */
    static RigHost connect() throws IOException {
        String control = System.getProperty("rig.control", "");
        Assumptions.assumeFalse(control.isEmpty(), "runs only inside the rig's guest");
        RigHost host = new RigHost(control);
        host.request("ping");
        return host;
    }

    /** A guest device path from the rig's system properties, e.g. device("usb"). */
    static String device(String key) {
        String path = System.getProperty("rig." + key, "");
        Assumptions.assumeFalse(path.isEmpty(), "rig device " + key + " is not set");
        return path;
    }

    /** Reads from a guest port until `count` bytes came, the port ended, or the time is up. */
    static byte[] readFully(SerialPort port, int count, int timeoutMillis) throws IOException {
        ByteArrayOutputStream got = new ByteArrayOutputStream();
        byte[] buffer = new byte[Math.max(count, 1)];
        long deadline = System.nanoTime() + timeoutMillis * 1_000_000L;
        while (got.size() < count) {
            int left = (int) ((deadline - System.nanoTime()) / 1_000_000L);
            if (left <= 0) break;
            int n = port.read(buffer, 0, count - got.size(), left, count - got.size());
            if (n < 0) break;
            got.write(buffer, 0, n);
        }
        return got.toByteArray();
    }

    /** Open descriptors of this process that still name the device (also once its node is gone). */
    static long descriptorsOn(String device) throws IOException {
        long n = 0;
        try (java.nio.file.DirectoryStream<java.nio.file.Path> fds =
                java.nio.file.Files.newDirectoryStream(java.nio.file.Path.of("/proc/self/fd"))) {
            for (java.nio.file.Path fd : fds) {
                try {
                    String target = java.nio.file.Files.readSymbolicLink(fd).toString();
                    if (target.equals(device) || target.equals(device + " (deleted)")) n++;
                } catch (IOException closed) {
                    // closed while listed
                }
            }
        }
        return n;
    }

    /**
     * Waits up to 2 s, without reading, for the port to give up the device after a hang-up,
     * and asserts it did: the received bytes stay in the port, not on the device. (The port
     * keeps the device until it knows whether it was removed: at once when the node goes, at
     * most 1 s after the hang-up when it stays.)
     */
    static void assertReleasedWithoutARead(String device) throws IOException, InterruptedException {
        long deadline = System.nanoTime() + 2_000_000_000L;
        while (descriptorsOn(device) > 0 && System.nanoTime() < deadline) Thread.sleep(5);
        org.junit.jupiter.api.Assertions.assertEquals(0, descriptorsOn(device),
                "device still held 2 s after the hang-up, before any read");
    }

    /** The host sends whatever `dev` sends straight back (on) or keeps it for receive (off). */
    void echo(String dev, boolean on) throws IOException {
        request("echo " + dev + (on ? " on" : " off"));
    }

    /**
     * Sends 'a' to the telnet UART, then a break, then 'b' and 0xFF, with pauses around the break
     * so that it lands between the bytes (QEMU applies a break when it reads the socket).
     */
    void sendAroundABreak() throws IOException, InterruptedException {
        send(TELNET_UART, new byte[] {'a'});
        Thread.sleep(300);
        sendBreak(TELNET_UART);
        Thread.sleep(300);
        send(TELNET_UART, new byte[] {'b', (byte) 0xFF});
    }

    /** Waits up to 5 s until `events` holds one of `type`. */
    static void awaitEvent(java.util.List<SerialPortEvent> events, SerialPortEvent.Type type)
            throws InterruptedException {
        long deadline = System.nanoTime() + 5_000_000_000L;
        while (events.stream().noneMatch(e -> e.type() == type) && System.nanoTime() < deadline) {
            Thread.sleep(20);
        }
    }

    /**
     * Turns a 16550's internal loopback on or off (TIOCMBIS / TIOCMBIC of TIOCM_LOOP, which the
     * library does not offer) from a helper process; root may open a port held exclusively.
     */
    static void setUartLoopback(String path, boolean on) throws IOException, InterruptedException {
        String script = "import fcntl, os, struct, sys\n"
                + "fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)\n"
                + "fcntl.ioctl(fd, " + (on ? "0x5416" : "0x5417") + ", struct.pack('i', 0x8000))\n";
        Process p = new ProcessBuilder("python3", "-c", script, path).inheritIO().start();
        if (p.waitFor() != 0) throw new IOException("setting loopback on " + path + " failed");
    }

    /** Sends bytes into the guest through the device's host end. */
    void send(String dev, byte[] data) throws IOException {
        request("send " + dev + " " + HexFormat.of().formatHex(data));
    }

    /** What the guest sent out of the device: returns once `count` bytes came, or at the timeout. */
    byte[] receive(String dev, int count, int timeoutMillis) throws IOException {
        return HexFormat.of().parseHex(request("recv " + dev + " " + count + " " + timeoutMillis));
    }

    /** Drops what the host end has received so far. */
    void clear(String dev) throws IOException {
        request("clear " + dev);
    }

    /** The host stops reading the device's socket (the guest's output backs up) or resumes. */
    void pause(String dev) throws IOException {
        request("pause " + dev);
    }

    void resume(String dev) throws IOException {
        request("resume " + dev);
    }

    /** A break into the guest (telnet backends only). */
    void sendBreak(String dev) throws IOException {
        request("break " + dev);
    }

    /** Unplugs a USB adapter; returns once QEMU has deleted it, with the milliseconds it took. */
    int unplug(String id) throws IOException {
        return Integer.parseInt(request("unplug " + id));
    }

    /** Plugs the adapter back on the same port with the same identity. */
    void plug(String id) throws IOException {
        request("plug " + id);
    }

    /** Seconds left of the rig run's time limit (HALCYON_RIG_TIMEOUT on the host). */
    int secondsLeft() throws IOException {
        return Integer.parseInt(request("left"));
    }

    /** The host's environment variable {@code name} (a HALCYON_RIG_ name), or {@code fallback} if unset. */
    String setting(String name, String fallback) throws IOException {
        String value = request("setting " + name);
        return value.isEmpty() ? fallback : value;
    }

    /** One request, one answer: "ok [value]" returns the value, "err message" throws. */
    synchronized String request(String line) throws IOException {
        channel.write((line + "\n").getBytes(StandardCharsets.US_ASCII));
        ByteArrayOutputStream reply = new ByteArrayOutputStream();
        for (int b; (b = channel.read()) != '\n'; ) {
            if (b < 0) throw new IOException("rig control channel closed");
            reply.write(b);
        }
        String text = reply.toString(StandardCharsets.US_ASCII);
        if (text.equals("ok")) return "";
        if (text.startsWith("ok ")) return text.substring(3);
        throw new IOException("rig host: " + line.split(" ")[0] + ": " + text);
    }

    @Override
    public void close() throws IOException {
        channel.close();
    }
}
