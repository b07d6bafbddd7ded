// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.tool;

import com.corvid.comm.PortDescriptor;
import com.corvid.comm.PortDiscovery;
import com.corvid.comm.PortWatch;
import java.io.IOException;
import java.io.PrintStream;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;

/** `halcyon list -v`, `--json` and `--watch`: what is behind each serial port. */
final class PortTable {
    private PortTable() {}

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
    static int watch(PrintStream out) throws IOException, InterruptedException {
        try (PortWatch watch = PortDiscovery.watch(new PortWatch.Listener() {
                @Override
                public void portAdded(PortDescriptor port) {
                    out.println("+ " + changeLine(port));
                    out.flush();
                }

                @Override
                public void portRemoved(PortDescriptor port) {
                    out.println("- " + port.device());
                    out.flush();
                }
            })) {
            printTable(watch.initialPorts(), out);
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

    private static StringBuilder field(StringBuilder b, String name, String value) {
        return quote(b.append('"').append(name).append("\": "), value);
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
