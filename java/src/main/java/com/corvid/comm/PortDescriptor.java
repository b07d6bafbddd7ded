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
        UART("uart"),
        USB_ADAPTER("usb-adapter"),
        USB_CDC_ACM("usb-cdc-acm"),
        PSEUDO_TERMINAL("pseudo-terminal"),
        SESSION("session"),
        OTHER("other");

        private final String text;

        Kind(String text) {
            this.text = text;
        }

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

    /** The name to open the port by ("/dev/ttyUSB0", or a session's logical name). */
    public String device() {
        return device;
    }

    public Kind kind() {
        return kind;
    }

    /** The kernel driver of the port's device ("ftdi_sio", "cdc_acm", "serial"); may be empty. */
    public String driver() {
        return driver;
    }

    /** USB vendor id, four lower-case hex digits ("0403"). */
    public String vendorId() {
        return vendorId;
    }

    /** USB product id, four lower-case hex digits ("6001"). */
    public String productId() {
        return productId;
    }

    public String manufacturer() {
        return manufacturer;
    }

    public String product() {
        return product;
    }

    public String serialNumber() {
        return serialNumber;
    }

    /** The USB interface number, two hex digits ("00"). */
    public String interfaceNumber() {
        return interfaceNumber;
    }

    /** Where the USB device sits: bus and port path ("1-1.4"). */
    public String busLocation() {
        return busLocation;
    }

    /** The /dev/serial/by-id links that point at this port (stable across replugs). */
    public List<String> byIdLinks() {
        return byIdLinks;
    }

    /** The /dev/serial/by-path links that point at this port. */
    public List<String> byPathLinks() {
        return byPathLinks;
    }

    public boolean isUsb() {
        return !vendorId.isEmpty();
    }

    /**
     * True when every given criterion matches; null means "any". Ids compare without regard to
     * case.
     */
    public boolean matches(String vendor, String productCode, String serial) {
        return (vendor == null || vendor.equalsIgnoreCase(vendorId))
                && (productCode == null || productCode.equalsIgnoreCase(productId))
                && (serial == null || serial.equals(serialNumber));
    }

    /** A short human description: product and maker for USB ports, else the kind. */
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
