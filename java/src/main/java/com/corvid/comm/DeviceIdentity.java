// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.InvalidPathException;
import java.nio.file.Path;
import java.util.Locale;
import java.util.Objects;
import java.util.Optional;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * Which device a port follows across unplugs ({@link SerialPort#openFollowing}), found again by
 * what stays the same when the device comes back under a new node. Written as a string:
 *
 * <table>
 * <caption>Identity strings</caption>
 * <tr><th>form</th><th>finds</th></tr>
 * <tr><td>{@code usb-serial:SERIAL}</td><td>the USB serial port whose device reports serial
 * number {@code SERIAL} (exactly, case kept)</td></tr>
 * <tr><td>{@code VID:PID@LOCATION}</td><td>the USB serial port with vendor and product id (four
 * hex digits each) plugged in at bus location {@code LOCATION} ("1-1.4", as {@link
 * PortDescriptor#busLocation()} gives it); without {@code @LOCATION}, the first such port</td></tr>
 * <tr><td>{@code /dev/serial/by-id/...}</td><td>the device the link points at when it exists</td></tr>
 * <tr><td>any other path</td><td>the device at that path (or behind that link) when it exists</td></tr>
 * </table>
 *
 * Both USB forms take {@code #IF} at the end (two hex digits, "01") for one interface of a
 * device with several ports; without it the port with the lowest interface number is taken.
 * Immutable.
 */
public final class DeviceIdentity {
    /** How the identity finds its device. */
    public enum Kind {
        /** By the USB serial number. */
        USB_SERIAL,
        /** By USB vendor and product id, and the bus location where given. */
        USB_LOCATION,
        /** By a path: a stable link or a device node. */
        PATH
    }

    private static final String SERIAL_PREFIX = "usb-serial:";
    private static final Pattern USB_IDS =
            Pattern.compile("([0-9a-fA-F]{4}):([0-9a-fA-F]{4})(?:@([^#]+))?");
    private static final Pattern INTERFACE = Pattern.compile("(.*)#([0-9a-fA-F]{2})");

    private final Kind kind;
    private final String text;
    private final String serialNumber;
    private final String vendorId;
    private final String productId;
    private final String location;
    private final String interfaceNumber;

    private DeviceIdentity(Kind kind, String text, String serialNumber, String vendorId, String productId,
            String location, String interfaceNumber) {
        this.kind = kind;
        this.text = text;
        this.serialNumber = serialNumber;
        this.vendorId = vendorId;
        this.productId = productId;
        this.location = location;
        this.interfaceNumber = interfaceNumber;
    }

    /**
     * Reads an identity string (see the class comment).
     *
     * @param text the identity
     * @return the identity
     * @throws IllegalArgumentException the string is empty, names an empty serial number, or is
     *     neither a USB form nor a path
     */
    public static DeviceIdentity parse(String text) {
        Objects.requireNonNull(text, "text");
        if (text.startsWith(SERIAL_PREFIX)) {
            String[] rest = splitInterface(text.substring(SERIAL_PREFIX.length()));
            if (rest[0].isEmpty()) {
                throw new IllegalArgumentException("no serial number in " + text);
            }
            return new DeviceIdentity(Kind.USB_SERIAL, text, rest[0], null, null, null, rest[1]);
        }
        if (!text.startsWith("/")) {
            String[] rest = splitInterface(text);
            Matcher m = USB_IDS.matcher(rest[0]);
            if (m.matches()) {
                return new DeviceIdentity(Kind.USB_LOCATION, text, null, m.group(1).toLowerCase(Locale.ROOT),
                        m.group(2).toLowerCase(Locale.ROOT), m.group(3), rest[1]);
            }
        }
        if (text.isEmpty() || text.indexOf('\0') >= 0) {
            throw new IllegalArgumentException("not a device identity: '" + text + "'");
        }
        try {
            Path.of(text);
        } catch (InvalidPathException e) {
            throw new IllegalArgumentException("not a device identity: '" + text + "'", e);
        }
        return new DeviceIdentity(Kind.PATH, text, null, null, null, null, null);
    }

    /** The text before "#IF" and the interface (lower case), or the whole text and null. */
    private static String[] splitInterface(String text) {
        Matcher m = INTERFACE.matcher(text);
        return m.matches() ? new String[] {m.group(1), m.group(2).toLowerCase(Locale.ROOT)}
                : new String[] {text, null};
    }

    /**
     * How the identity finds its device.
     *
     * @return the kind
     */
    public Kind kind() {
        return kind;
    }

    /**
     * The path of a {@link Kind#PATH} identity.
     *
     * @return the path, or empty for the USB forms
     */
    public Optional<String> path() {
        return kind == Kind.PATH ? Optional.of(text) : Optional.empty();
    }

    /**
     * Whether a described port is this device. A path identity matches the port at that path
     * and the port a by-id or by-path link of that name points at.
     *
     * @param port a port as {@link PortDiscovery#describeSerialPorts()} gives it
     * @return true when it is this device
     */
    public boolean matches(PortDescriptor port) {
        switch (kind) {
            case USB_SERIAL:
                return port.isUsb() && port.serialNumber().equals(serialNumber) && interfaceMatches(port);
            case USB_LOCATION:
                return port.matches(vendorId, productId, null)
                        && (location == null || location.equals(port.busLocation())) && interfaceMatches(port);
            default:
                return port.device().equals(text) || port.byIdLinks().contains(text)
                        || port.byPathLinks().contains(text);
        }
    }

    private boolean interfaceMatches(PortDescriptor port) {
        return interfaceNumber == null || interfaceNumber.equalsIgnoreCase(port.interfaceNumber());
    }

    /**
     * Where the device is now: the path to open it by, or empty while it is not there. A path
     * identity is there while the path (and, for a link, what it points at) exists; a USB
     * identity while a described port matches, the lowest interface number first.
     *
     * @return the path to open, or empty
     * @throws IOException the ports cannot be listed
     */
    public Optional<String> locate() throws IOException {
        if (kind == Kind.PATH) {
            try {
                return Files.exists(Path.of(text)) ? Optional.of(text) : Optional.empty();
            } catch (SecurityException e) {
                return Optional.empty();
            }
        }
        PortDescriptor best = null;
        for (PortDescriptor port : PortDiscovery.describeSerialPorts()) {
            if (matches(port) && (best == null || port.interfaceNumber().compareTo(best.interfaceNumber()) < 0)) {
                best = port;
            }
        }
        return best == null ? Optional.empty() : Optional.of(best.device());
    }

    @Override
    public boolean equals(Object o) {
        return o instanceof DeviceIdentity && ((DeviceIdentity) o).text.equals(text);
    }

    @Override
    public int hashCode() {
        return text.hashCode();
    }

    /**
     * The identity as it was written.
     *
     * @return the string {@link #parse} read
     */
    @Override
    public String toString() {
        return text;
    }
}
