// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.tool;

import com.corvid.comm.PortDescriptor;
import com.corvid.comm.PortDiscovery;
import com.corvid.comm.PortWatch;
import java.io.IOException;
import java.io.PrintStream;
import java.nio.file.FileSystems;
import java.nio.file.InvalidPathException;
import java.nio.file.Path;
import java.nio.file.PathMatcher;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;
import java.util.concurrent.CountDownLatch;
import java.util.regex.PatternSyntaxException;
import java.util.stream.Collectors;

/** `halcyon list -v`, `--json` and `--watch`: what is behind each serial port. */
final class PortTable {
    private PortTable() {}

    /**
     * Which ports `list` shows: those whose name matches one of the patterns (shell globs, on the
     * whole name or its last part: "ttyUSB*" and "/dev/ttyUSB*" both match /dev/ttyUSB0), and,
     * with a USB id, only the USB ports of that vendor and product. No pattern matches all.
     */
    static final class Filter {
        private final List<PathMatcher> patterns = new ArrayList<>();
        private String vendor;
        private String product;

        void pattern(String glob) throws Halcyon.UsageException {
            try {
                patterns.add(FileSystems.getDefault().getPathMatcher("glob:" + glob));
            } catch (PatternSyntaxException e) {
                throw new Halcyon.UsageException("bad name pattern '" + glob + "': " + e.getDescription());
            }
        }

        void usb(String option, String id) throws Halcyon.UsageException {
            if (!id.matches("[0-9A-Fa-f]{4}:[0-9A-Fa-f]{4}")) {
                throw new Halcyon.UsageException(option + " needs VID:PID in hex: " + id);
            }
            vendor = id.substring(0, 4).toLowerCase(Locale.ROOT);
            product = id.substring(5).toLowerCase(Locale.ROOT);
        }

        boolean byUsb() {
            return vendor != null;
        }

        boolean nameMatches(String name) {
            if (patterns.isEmpty()) {
                return true;
            }
            Path path;
            try {
                path = Paths.get(name);
            } catch (InvalidPathException e) {
                return false;
            }
            Path last = path.getFileName();
            for (PathMatcher m : patterns) {
                if (m.matches(path) || (last != null && m.matches(last))) {
                    return true;
                }
            }
            return false;
        }

        boolean selects(PortDescriptor d) {
            if (byUsb() && !(d.isUsb() && d.vendorId().equalsIgnoreCase(vendor)
                    && d.productId().equalsIgnoreCase(product))) {
                return false;
            }
            return nameMatches(d.device());
        }

        List<PortDescriptor> select(List<PortDescriptor> ports) {
            return ports.stream().filter(this::selects).collect(Collectors.toList());
        }

        List<String> selectNames(List<String> names) {
            return names.stream().filter(this::nameMatches).collect(Collectors.toList());
        }
    }

    static void printTable(List<PortDescriptor> ports, PrintStream out) {
        List<String[]> rows = new ArrayList<>();
        rows.add(new String[] {"NAME", "DESCRIPTION", "IDS", "SERIAL", "DRIVER", "LINKS"});
        for (PortDescriptor d : ports) {
            List<String> links = new ArrayList<>(d.byIdLinks());
            links.addAll(d.byPathLinks());
            rows.add(new String[] {d.device(), d.description(),
                d.isUsb() ? d.vendorId() + ":" + d.productId() : "-",
                d.serialNumber().isEmpty() ? "-" : d.serialNumber(),
                d.driver().isEmpty() ? "-" : d.driver(),
                links.isEmpty() ? "-" : String.join(" ", links)});
        }
        int[] widths = new int[rows.get(0).length];
        for (String[] row : rows) {
            for (int i = 0; i < row.length; i++) widths[i] = Math.max(widths[i], row[i].length());
        }
        for (String[] row : rows) {
            StringBuilder line = new StringBuilder();
            for (int i = 0; i < row.length; i++) {
                line.append(row[i]);
                if (i + 1 < row.length) line.append(" ".repeat(widths[i] - row[i].length() + 2));
            }
            out.println(line.toString().stripTrailing());
        }
    }

    /**
     * `halcyon list --watch`: the table, then a line per arrival and removal until the process
     * is ended (Ctrl-C, SIGTERM). Standard input is not read: a watch started in the background
     * of a script (its input /dev/null) keeps running.
     */
    static int watch(PrintStream out, Filter filter) throws IOException, InterruptedException {
        try (PortWatch watch = PortDiscovery.watch(new PortWatch.Listener() {
                @Override
                public void portAdded(PortDescriptor port) {
                    if (!filter.selects(port)) {
                        return;
                    }
                    out.println("+ " + changeLine(port));
                    out.flush();
                }

                @Override
                public void portRemoved(PortDescriptor port) {
                    if (!filter.selects(port)) {
                        return;
                    }
                    out.println("- " + port.device());
                    out.flush();
                }
            })) {
            printTable(filter.select(watch.initialPorts()), out);
            out.flush();
            new CountDownLatch(1).await();
        }
        return 0;
    }

    /** "/dev/ttyUSB0  0403:6001  maker product  serial S  ftdi_sio". */
    static String changeLine(PortDescriptor d) {
        StringBuilder b = new StringBuilder(d.device());
        if (d.isUsb()) b.append("  ").append(d.vendorId()).append(':').append(d.productId());
        b.append("  ").append(d.description());
        if (!d.serialNumber().isEmpty()) b.append("  serial ").append(d.serialNumber());
        if (!d.driver().isEmpty()) b.append("  ").append(d.driver());
        return b.toString();
    }

    static void printJson(List<PortDescriptor> ports, PrintStream out) {
        StringBuilder b = new StringBuilder("[");
        for (int i = 0; i < ports.size(); i++) {
            PortDescriptor d = ports.get(i);
            b.append(i == 0 ? "\n  {" : ",\n  {");
            field(b, "device", d.device()).append(", ");
            field(b, "kind", d.kind().text()).append(", ");
            field(b, "driver", d.driver()).append(", ");
            field(b, "vendorId", d.vendorId()).append(", ");
            field(b, "productId", d.productId()).append(", ");
            field(b, "manufacturer", d.manufacturer()).append(", ");
            field(b, "product", d.product()).append(", ");
            field(b, "serialNumber", d.serialNumber()).append(", ");
            field(b, "interfaceNumber", d.interfaceNumber()).append(", ");
            field(b, "busLocation", d.busLocation()).append(", ");
            list(b, "byId", d.byIdLinks()).append(", ");
            list(b, "byPath", d.byPathLinks()).append('}');
        }
        out.println(b.append(ports.isEmpty() ? "]" : "\n]"));
    }

    /** One string field; an empty value is one the system does not know, null in JSON. */
    static StringBuilder field(StringBuilder b, String name, String value) {
        b.append('"').append(name).append("\": ");
        return value.isEmpty() ? b.append("null") : quote(b, value);
    }

    private static StringBuilder list(StringBuilder b, String name, List<String> values) {
        b.append('"').append(name).append("\": [");
        for (int i = 0; i < values.size(); i++) {
            if (i > 0) b.append(", ");
            quote(b, values.get(i));
        }
        return b.append(']');
    }

    static StringBuilder quote(StringBuilder b, String s) {
        b.append('"');
        for (char c : s.toCharArray()) {
            if (c == '"' || c == '\\') {
                b.append('\\').append(c);
            } else if (c < 0x20) {
                b.append(String.format("\\u%04x", (int) c));
            } else {
                b.append(c);
            }
        }
        return b.append('"');
    }
}
