// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Objects;

/**
 * What is behind one serial port, as the system describes it without the port being opened.
 * Immutable. The USB fields are empty strings for other ports, and where the device does not
 * report them.
 */
public final class PortDescriptor {
    /** The kind of port. */
    public enum Kind {
        /** A serial port of the machine itself (a UART on the board or a card). */
        UART("uart"),
        /** A USB-to-serial adapter with its own driver. */
        USB_ADAPTER("usb-adapter"),
        /** A USB device of the communications class (CDC ACM), such as a modem or a board. */
        USB_CDC_ACM("usb-cdc-acm"),
        /** The follower side of a pseudo-terminal. */
        PSEUDO_TERMINAL("pseudo-terminal"),
        /** A port that a session of the library offers under a logical name. */
        SESSION("session"),
        /** Any other serial device. */
        OTHER("other");

        private final String text;

        Kind(String text) {
            this.text = text;
        }

        /**
         * The kind as the library and the tool name it.
         *
         * @return for example "usb-adapter" or "pseudo-terminal"
         */
        public String text() {
            return text;
        }

        static Kind fromText(String text) {
            for (Kind k : values()) {
                if (k.text.equals(text)) return k;
            }
            return OTHER;
        }
    }

    /** Strings per port in the library's description array. */
    static final int FIELDS = 12;

    private final String device;
    private final Kind kind;
    private final String driver;
    private final String vendorId;
    private final String productId;
    private final String manufacturer;
    private final String product;
    private final String serialNumber;
    private final String interfaceNumber;
    private final String busLocation;
    private final List<String> byIdLinks;
    private final List<String> byPathLinks;

    private PortDescriptor(String[] f, int at) {
        device = f[at];
        kind = Kind.fromText(f[at + 1]);
        driver = f[at + 2];
        vendorId = f[at + 3];
        productId = f[at + 4];
        manufacturer = f[at + 5];
        product = f[at + 6];
        serialNumber = f[at + 7];
        interfaceNumber = f[at + 8];
        busLocation = f[at + 9];
        byIdLinks = lines(f[at + 10]);
        byPathLinks = lines(f[at + 11]);
    }

    static List<PortDescriptor> fromFields(String[] fields) {
        List<PortDescriptor> out = new ArrayList<>(fields.length / FIELDS);
        for (int at = 0; at + FIELDS <= fields.length; at += FIELDS) {
            out.add(new PortDescriptor(fields, at));
        }
        return List.copyOf(out);
    }

    private static List<String> lines(String joined) {
        return joined.isEmpty() ? List.of() : List.copyOf(Arrays.asList(joined.split("\n")));
    }

    /**
     * The name to open the port by.
     *
     * @return a device path ("/dev/ttyUSB0"), or a session's logical name
     */
    public String device() {
        return device;
    }

    /**
     * What kind of port this is.
     *
     * @return the kind; {@link Kind#OTHER} where the library names none this API knows
     */
    public Kind kind() {
        return kind;
    }

    /**
     * The kernel driver of the port's device.
     *
     * @return for example "ftdi_sio", "cdc_acm" or "serial"; may be empty
     */
    public String driver() {
        return driver;
    }

    /**
     * The USB vendor id.
     *
     * @return four lower-case hex digits ("0403"), or an empty string
     */
    public String vendorId() {
        return vendorId;
    }

    /**
     * The USB product id.
     *
     * @return four lower-case hex digits ("6001"), or an empty string
     */
    public String productId() {
        return productId;
    }

    /**
     * The USB manufacturer string the device reports.
     *
     * @return the manufacturer, or an empty string
     */
    public String manufacturer() {
        return manufacturer;
    }

    /**
     * The USB product string the device reports.
     *
     * @return the product name, or an empty string
     */
    public String product() {
        return product;
    }

    /**
     * The USB serial number the device reports.
     *
     * @return the serial number, or an empty string
     */
    public String serialNumber() {
        return serialNumber;
    }

    /**
     * The USB interface number.
     *
     * @return two hex digits ("00"), or an empty string
     */
    public String interfaceNumber() {
        return interfaceNumber;
    }

    /**
     * Where the USB device sits: bus and port path.
     *
     * @return for example "1-1.4", or an empty string
     */
    public String busLocation() {
        return busLocation;
    }

    /**
     * The /dev/serial/by-id links that point at this port (stable across replugs).
     *
     * @return the links, an unmodifiable list, empty when there are none
     */
    public List<String> byIdLinks() {
        return byIdLinks;
    }

    /**
     * The /dev/serial/by-path links that point at this port.
     *
     * @return the links, an unmodifiable list, empty when there are none
     */
    public List<String> byPathLinks() {
        return byPathLinks;
    }

    /**
     * Whether the port is a USB device.
     *
     * @return true when the port has a USB vendor id
     */
    public boolean isUsb() {
        return !vendorId.isEmpty();
    }

    /**
     * Whether the port matches the given criteria; null means "any". Ids compare without regard to
     * case, the serial number exactly.
     *
     * @param vendor the USB vendor id, or null
     * @param productCode the USB product id, or null
     * @param serial the USB serial number, or null
     * @return true when every criterion given matches
     */
    public boolean matches(String vendor, String productCode, String serial) {
        return (vendor == null || vendor.equalsIgnoreCase(vendorId))
                && (productCode == null || productCode.equalsIgnoreCase(productId))
                && (serial == null || serial.equals(serialNumber));
    }

    /**
     * A short human description: product and maker for USB ports, else the kind.
     *
     * @return the USB manufacturer and product joined by a space, or the kind's text ("uart")
     */
    public String description() {
        if (!isUsb()) return kind.text();
        String text = (manufacturer + " " + product).trim();
        return text.isEmpty() ? kind.text() : text;
    }

    @Override
    public boolean equals(Object o) {
        if (!(o instanceof PortDescriptor)) return false;
        PortDescriptor d = (PortDescriptor) o;
        return device.equals(d.device) && kind == d.kind && driver.equals(d.driver)
                && vendorId.equals(d.vendorId) && productId.equals(d.productId)
                && manufacturer.equals(d.manufacturer) && product.equals(d.product)
                && serialNumber.equals(d.serialNumber) && interfaceNumber.equals(d.interfaceNumber)
                && busLocation.equals(d.busLocation) && byIdLinks.equals(d.byIdLinks)
                && byPathLinks.equals(d.byPathLinks);
    }

    @Override
    public int hashCode() {
        return Objects.hash(device, kind, vendorId, productId, serialNumber, busLocation);
    }

    @Override
    public String toString() {
        StringBuilder b = new StringBuilder(device).append(" [").append(kind.text());
        if (!driver.isEmpty()) b.append(", ").append(driver);
        if (isUsb()) {
            b.append(", ").append(vendorId).append(':').append(productId);
            if (!serialNumber.isEmpty()) b.append(", serial ").append(serialNumber);
        }
        return b.append(']').toString();
    }
}
