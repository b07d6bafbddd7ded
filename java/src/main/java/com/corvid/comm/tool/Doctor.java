// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.tool;

import com.corvid.comm.HalcyonLibrary;
import com.corvid.comm.PortDescriptor;
import com.corvid.comm.PortDiscovery;
import com.corvid.comm.PortHolders;
import java.io.IOException;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.regex.Pattern;

/**
 * `halcyon doctor [PORT] [--json]`: why a port cannot be opened or behaves oddly. Each check reads
 * the system (/proc, /sys, udev's records, the group file) and never opens the port, since an open
 * raises DTR and RTS, which resets many boards. Nothing is run or changed: the fixes are printed.
 */
final class Doctor {
    /** Where the doctor reads the system. Tests point these at a fixture tree. */
    static final class Places {
        Path selfStatus = Paths.get("/proc/self/status");
        Path mountInfo = Paths.get("/proc/self/mountinfo");
        Path groupFile = Paths.get("/etc/group");
        Path sys = Paths.get("/sys");
        Path udevData = Paths.get("/run/udev/data");
        /** The directory the library is extracted into; null for the one the library uses. */
        Path libraryCache;
        String userName = System.getProperty("user.name", "?");
    }

    /** The places the checks read; a package-private setting for tests. */
    static Places places = new Places();

    enum Status {
        OK("ok"),
        PROBLEM("PROBLEM"),
        SKIPPED("skipped");

        final String text;

        Status(String text) {
            this.text = text;
        }
    }

    /** One check's finding: what was seen and, for a problem, what to do about it. */
    static final class Check {
        final String name;
        final Status status;
        final String detail;
        final String fix;

        Check(String name, Status status, String detail, String fix) {
            this.name = name;
            this.status = status;
            this.detail = detail;
            this.fix = fix;
        }

        static Check ok(String name, String detail) {
            return new Check(name, Status.OK, detail, "");
        }

        static Check problem(String name, String detail, String fix) {
            return new Check(name, Status.PROBLEM, detail, fix);
        }

        static Check skipped(String name, String detail) {
            return new Check(name, Status.SKIPPED, detail, "");
        }

        @Override
        public String toString() {
            return name + " " + status.text + ": " + detail + (fix.isEmpty() ? "" : " (fix: " + fix + ")");
        }
    }

    /** What the checks know of a port: its path and, where discovery describes it, its identity. */
    static final class Port {
        final String device;
        final PortDescriptor.Kind kind;
        final String driver;
        final String vendorId;
        final String productId;
        final String serialNumber;
        final String interfaceNumber;
        final String busLocation;
        final List<String> byIdLinks;

        Port(String device, PortDescriptor.Kind kind, String driver, String vendorId, String productId,
                String serialNumber, String interfaceNumber, String busLocation, List<String> byIdLinks) {
            this.device = device;
            this.kind = kind;
            this.driver = driver;
            this.vendorId = vendorId;
            this.productId = productId;
            this.serialNumber = serialNumber;
            this.interfaceNumber = interfaceNumber;
            this.busLocation = busLocation;
            this.byIdLinks = List.copyOf(byIdLinks);
        }

        static Port of(PortDescriptor d) {
            return new Port(d.device(), d.kind(), d.driver(), d.vendorId(), d.productId(), d.serialNumber(),
                    d.interfaceNumber(), d.busLocation(), d.byIdLinks());
        }

        boolean usb() {
            return kind == PortDescriptor.Kind.USB_ADAPTER || kind == PortDescriptor.Kind.USB_CDC_ACM;
        }

        String summary() {
            StringBuilder b = new StringBuilder(kind.text());
            if (!driver.isEmpty()) b.append(", ").append(driver);
            if (!vendorId.isEmpty()) b.append(", ").append(vendorId).append(':').append(productId);
            if (!serialNumber.isEmpty()) b.append(", serial ").append(printable(serialNumber));
            return b.toString();
        }
    }

    /** A port's findings and its udev rule (empty where none can be written). */
    static final class Report {
        final Port port;
        final List<Check> checks;
        final String udevRule;

        Report(Port port, List<Check> checks, String udevRule) {
            this.port = port;
            this.checks = checks;
            this.udevRule = udevRule;
        }
    }

    private static final String RULES_FILE = "/etc/udev/rules.d/99-halcyon.rules";
    private static final String RULE_BELOW = "the udev rule below";
    private static final String MODEM_MANAGER = "ModemManager";
    private static final Pattern HEX4 = Pattern.compile("[0-9a-f]{4}");
    private static final Pattern HEX2 = Pattern.compile("[0-9a-f]{2}");
    /** Serial numbers a rule may match as they are: no quote, backslash, glob or substitution character. */
    private static final Pattern SAFE_SERIAL = Pattern.compile("[A-Za-z0-9 ._:+@,=/-]{1,126}");
    private static final Pattern SAFE_LOCATION = Pattern.compile("[0-9]{1,3}-[0-9]{1,3}(\\.[0-9]{1,3}){0,7}");
    private static final int S_IFMT = 0170000;
    private static final int S_IFCHR = 0020000;

    private Doctor() {}

    static int run(Arguments args, PrintStream out) throws Halcyon.UsageException {
        String portName = null;
        boolean json = false;
        while (args.hasMore()) {
            String word = args.next();
            if (word.equals("--json")) {
                json = true;
            } else if (word.startsWith("-")) {
                throw new Halcyon.UsageException("unknown option '" + word + "' for doctor");
            } else if (portName == null) {
                portName = word;
            } else {
                throw new Halcyon.UsageException("unexpected argument '" + word + "'");
            }
        }
        if (portName != null && portName.contains("://")) {
            throw new Halcyon.UsageException("doctor checks local ports; " + portName + " is a remote one");
        }
        List<Check> system = new ArrayList<>(List.of(libraryCache()));
        List<PortDescriptor> listed;
        try {
            listed = PortDiscovery.unavailableReason().isPresent() ? List.of() : PortDiscovery.describeSerialPorts();
        } catch (IOException | LinkageError e) {
            // Where the library does not load, the library cache check above says why.
            listed = List.of();
            system.add(Check.skipped("port list", "cannot list the ports: " + e.getMessage()));
        }
        List<Report> reports = new ArrayList<>();
        for (Port port : ports(portName, listed)) {
            reports.add(examine(port));
        }
        int problems = count(system);
        for (Report r : reports) problems += count(r.checks);
        if (json) {
            printJson(system, reports, problems, out);
        } else {
            printText(system, reports, portName == null, problems, out);
        }
        return problems == 0 ? 0 : 1;
    }

    /**
     * The port named, described by discovery where it lists it; else every serial device discovery
     * lists. A port discovery does not list is looked at by its path alone.
     */
    private static List<Port> ports(String name, List<PortDescriptor> listed) {
        List<Port> out = new ArrayList<>();
        if (name == null) {
            for (PortDescriptor d : listed) {
                if (d.kind() != PortDescriptor.Kind.PSEUDO_TERMINAL && d.kind() != PortDescriptor.Kind.SESSION) {
                    out.add(Port.of(d));
                }
            }
            return out;
        }
        String real = realPath(name);
        for (PortDescriptor d : listed) {
            if (d.device().equals(name) || realPath(d.device()).equals(real)) {
                return List.of(Port.of(d));
            }
        }
        PortDescriptor.Kind kind = real.matches("/dev/pts/\\d+") ? PortDescriptor.Kind.PSEUDO_TERMINAL
                : PortDescriptor.Kind.OTHER;
        return List.of(new Port(name, kind, "", "", "", "", "", "", List.of()));
    }

    /** Every check of one port, in the order they are printed. */
    static Report examine(Port port) {
        List<Check> checks = new ArrayList<>();
        checks.add(access(port));
        if (!Files.exists(Paths.get(port.device))) {
            for (String name : new String[] {"holders", "modem manager", "latency timer", "low-latency flag", "stable name"}) {
                checks.add(Check.skipped(name, "the device is not there"));
            }
            return new Report(port, checks, udevRule(port, false));
        }
        PortHolders holders = PortHolders.find(port.device);
        String number = deviceNumber(port.device);
        checks.add(holders(holders));
        checks.add(modemManager(port, number, holders));
        checks.add(latencyTimer(number));
        checks.add(Check.skipped("low-latency flag", "the driver's flag is read from an open port, and opening"
                + " raises DTR and RTS (which resets many boards): the doctor does not open the port"));
        checks.add(stableName(port));
        String rule = udevRule(port, hasLatencyTimer(number));
        if (rule.isEmpty()) {
            // No rule is printed for this port: the fixes that point at it say what one would hold.
            checks.replaceAll(c -> !c.fix.contains(RULE_BELOW) ? c
                    : new Check(c.name, c.status, c.detail, c.fix.replace(RULE_BELOW, "a udev rule for the device")));
        }
        return new Report(port, checks, rule);
    }

    // --- access: the device's mode and group against this process's ids and groups

    static Check access(Port port) {
        String name = "access";
        Map<String, Object> node;
        try {
            node = Files.readAttributes(Paths.get(port.device), "unix:mode,uid,gid");
        } catch (NoSuchFileException e) {
            return Check.problem(name, "no such device: " + printable(port.device), "'halcyon list' shows the ports there are");
        } catch (IOException | RuntimeException e) {
            return Check.problem(name, "cannot look at " + printable(port.device) + ": " + e.getMessage(), "");
        }
        int mode = (Integer) node.get("mode");
        int owner = (Integer) node.get("uid");
        int group = (Integer) node.get("gid");
        if ((mode & S_IFMT) != S_IFCHR) {
            return Check.problem(name, printable(port.device) + " is not a character device", "name the serial device itself");
        }
        String groupName = groupName(group);
        String shown = "mode " + modeText(mode) + ", group " + groupName;
        long[] ids = selfIds();
        if (ids == null) {
            return Check.skipped(name, "this process's ids cannot be read from " + places.selfStatus + "; " + shown);
        }
        long uid = ids[0];
        Set<Long> groups = new HashSet<>();
        for (int i = 1; i < ids.length; i++) groups.add(ids[i]);
        if (uid == 0) {
            return Check.ok(name, "running as root, which may open any device; " + shown);
        }
        int bits = uid == owner ? (mode >> 6) & 7 : groups.contains((long) group) ? (mode >> 3) & 7 : mode & 7;
        if ((bits & 6) == 6) {
            return Check.ok(name, "read and write for this user; " + shown);
        }
        String user = printable(places.userName);
        if ((mode & 0060) != 0060) {
            return Check.problem(name, "no read and write access: " + shown + " gives the group no read and write",
                    "a udev rule with GROUP=\"dialout\", MODE=\"0660\" for the device");
        }
        if (groupMembers(group).contains(places.userName)) {
            return Check.problem(name, "user " + user + " is in group " + groupName
                    + ", but this session is not yet (" + shown + ")",
                    "log out and in again, or start a shell with 'newgrp " + groupName + "'");
        }
        return Check.problem(name, "user " + user + " is not in group " + groupName + " (" + shown + ")",
                "sudo usermod -aG " + groupName + " " + user + ", then log out and in again");
    }

    /** Effective uid, then effective gid and the supplementary groups; null where unreadable. */
    private static long[] selfIds() {
        try {
            long uid = -1;
            List<Long> gids = new ArrayList<>();
            for (String line : Files.readAllLines(places.selfStatus, StandardCharsets.ISO_8859_1)) {
                String[] f = line.trim().split("\\s+");
                if (f[0].equals("Uid:") && f.length > 2) uid = Long.parseLong(f[2]);
                if (f[0].equals("Gid:") && f.length > 2) gids.add(0, Long.parseLong(f[2]));
                if (f[0].equals("Groups:")) {
                    for (int i = 1; i < f.length; i++) gids.add(Long.parseLong(f[i]));
                }
            }
            if (uid < 0) return null;
            long[] out = new long[gids.size() + 1];
            out[0] = uid;
            for (int i = 0; i < gids.size(); i++) out[i + 1] = gids.get(i);
            return out;
        } catch (IOException | RuntimeException e) {
            return null;
        }
    }

    /** The group file's line of the gid: name and members; null where it has none. */
    private static String[] groupEntry(int gid) {
        try {
            for (String line : Files.readAllLines(places.groupFile, StandardCharsets.UTF_8)) {
                String[] f = line.split(":", -1);
                if (f.length >= 4 && f[2].equals(Integer.toString(gid))) return f;
            }
        } catch (IOException | RuntimeException e) {
            // no names then: the gid is shown
        }
        return null;
    }

    private static String groupName(int gid) {
        String[] f = groupEntry(gid);
        return f == null ? Integer.toString(gid) : printable(f[0]);
    }

    private static List<String> groupMembers(int gid) {
        String[] f = groupEntry(gid);
        return f == null || f[3].isEmpty() ? List.of() : Arrays.asList(f[3].split(","));
    }

    private static String modeText(int mode) {
        StringBuilder b = new StringBuilder("c");
        String letters = "rwxrwxrwx";
        for (int i = 0; i < 9; i++) b.append((mode & (0400 >> i)) != 0 ? letters.charAt(i) : '-');
        return b.toString();
    }

    // --- holders and the modem manager

    static Check holders(PortHolders found) {
        String name = "holders";
        String unread = found.notReadable() == 0 ? ""
                : "; " + found.notReadable() + " processes not readable (run as root to look at them all)";
        String stopped = found.incomplete() ? "; the search stopped at its time limit" : "";
        if (found.holders().isEmpty()) {
            return Check.ok(name, "no process holds it" + unread + stopped);
        }
        List<String> held = new ArrayList<>();
        String fix = "end that program, or wait until it lets go";
        for (PortHolders.Holder h : found.holders()) {
            held.add(h.toString());
            if (h.command().equals(MODEM_MANAGER)) {
                fix = "the udev rule below (ENV{ID_MM_DEVICE_IGNORE}=\"1\") keeps ModemManager away;"
                        + " or stop it: sudo systemctl stop ModemManager";
            } else if (h.command().equals("brltty")) {
                fix = "without a braille display, remove brltty (sudo apt remove brltty)";
            } else if (h.command().equals("gpsd")) {
                fix = "take the port out of gpsd's DEVICES (/etc/default/gpsd), or stop gpsd";
            }
        }
        return Check.problem(name, "held by " + String.join(", ", held) + unread + stopped, fix);
    }

    static Check modemManager(Port port, String number, PortHolders holders) {
        String name = "modem manager";
        List<Long> running = PortHolders.processesNamed(MODEM_MANAGER);
        if (running.isEmpty()) {
            return Check.ok(name, "ModemManager is not running");
        }
        String who = "ModemManager is running (process " + running.get(0) + ")";
        for (PortHolders.Holder h : holders.holders()) {
            if (running.contains(h.pid())) {
                return Check.problem(name, who + " and has the port open",
                        "install the udev rule below (ENV{ID_MM_DEVICE_IGNORE}=\"1\"), then replug the device");
            }
        }
        Boolean ignored = udevIgnores(number);
        if (Boolean.TRUE.equals(ignored)) {
            return Check.ok(name, who + "; the port is marked ID_MM_DEVICE_IGNORE, so it leaves it alone");
        }
        if (!port.usb()) {
            return Check.ok(name, who + "; it does not probe a port of this kind (" + port.kind.text() + ") unless told to");
        }
        String record = ignored == null ? "udev has no record of the device" : "the port is not marked ID_MM_DEVICE_IGNORE";
        return Check.problem(name, who + " and " + record
                + ": it may open the port and send modem commands for seconds after the device appears",
                "install the udev rule below (ENV{ID_MM_DEVICE_IGNORE}=\"1\"), then replug the device");
    }

    /** Whether udev's record of the device sets ID_MM_DEVICE_IGNORE=1; null where there is no record. */
    private static Boolean udevIgnores(String number) {
        if (number == null) return null;
        try {
            for (String line : Files.readAllLines(places.udevData.resolve("c" + number), StandardCharsets.ISO_8859_1)) {
                if (line.equals("E:ID_MM_DEVICE_IGNORE=1")) return true;
            }
            return false;
        } catch (IOException | RuntimeException e) {
            return null;
        }
    }

    // --- the USB latency timer

    private static Path latencyTimerPath(String number) {
        return places.sys.resolve("dev/char").resolve(number).resolve("device/latency_timer");
    }

    private static boolean hasLatencyTimer(String number) {
        return number != null && Files.exists(latencyTimerPath(number));
    }

    static Check latencyTimer(String number) {
        String name = "latency timer";
        if (number == null) {
            return Check.skipped(name, "the device is not there");
        }
        Path file = latencyTimerPath(number);
        if (!Files.exists(file)) {
            return Check.ok(name, "the driver has no latency timer (not a USB adapter that buffers replies)");
        }
        int ms;
        try {
            ms = Integer.parseInt(Files.readString(file, StandardCharsets.ISO_8859_1).trim());
        } catch (IOException | RuntimeException e) {
            return Check.skipped(name, "cannot read " + file);
        }
        if (ms <= 1) {
            return Check.ok(name, "the adapter's latency timer is " + ms + " ms");
        }
        return Check.problem(name, "the adapter's latency timer is " + ms + " ms: it holds back short replies for up to "
                + ms + " ms", "SerialPort.setLowLatency(true) in the program, or ATTR{device/latency_timer}=\"1\""
                + " in the udev rule below");
    }

    // --- a stable name and the udev rule

    static Check stableName(Port port) {
        String name = "stable name";
        if (port.kind == PortDescriptor.Kind.PSEUDO_TERMINAL) {
            return Check.skipped(name, "a pseudo-terminal is named anew at each open");
        }
        if (!port.usb()) {
            return Check.ok(name, "not a USB device: its name stays from one boot to the next");
        }
        if (!port.byIdLinks.isEmpty()) {
            return Check.ok(name, printable(port.byIdLinks.get(0)));
        }
        return Check.problem(name, "no /dev/serial/by-id link: the node's name may change from one plug to the next",
                "the udev rule below gives it a name by its serial number");
    }

    /**
     * The rule that names the device by its serial number (or, where that cannot be matched
     * safely, by its USB bus location) and keeps ModemManager away; empty for a port that is not
     * USB, or whose ids are not four hex digits. A serial number with a quote, a backslash, a
     * glob or a substitution character is never written into the rule: it could end the string or
     * match other devices.
     */
    static String udevRule(Port port, boolean latencyTimer) {
        if (!port.usb() || !HEX4.matcher(port.vendorId).matches() || !HEX4.matcher(port.productId).matches()) {
            return "";
        }
        StringBuilder b = new StringBuilder("SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"").append(port.vendorId)
                .append("\", ATTRS{idProduct}==\"").append(port.productId).append('"');
        String link;
        if (SAFE_SERIAL.matcher(port.serialNumber).matches()) {
            b.append(", ATTRS{serial}==\"").append(port.serialNumber).append('"');
            link = port.serialNumber.replaceAll("[^A-Za-z0-9._-]", "_");
        } else if (SAFE_LOCATION.matcher(port.busLocation).matches()) {
            b.append(", KERNELS==\"").append(port.busLocation).append('"');
            link = "usb-" + port.busLocation;
        } else {
            return "";
        }
        if (HEX2.matcher(port.interfaceNumber).matches()) {
            b.append(", ATTRS{bInterfaceNumber}==\"").append(port.interfaceNumber).append('"');
            if (!port.interfaceNumber.equals("00")) link += "-if" + port.interfaceNumber;
        }
        b.append(", SYMLINK+=\"halcyon-").append(link).append("\", ENV{ID_MM_DEVICE_IGNORE}=\"1\"");
        if (latencyTimer) b.append(", ATTR{device/latency_timer}=\"1\"");
        return b.toString();
    }

    // --- the native library's cache

    static Check libraryCache() {
        String name = "library cache";
        Path cache = places.libraryCache != null ? places.libraryCache : defaultCache();
        String loaded;
        boolean loads = true;
        try {
            loaded = "loaded from " + HalcyonLibrary.nativeLocation();
        } catch (LinkageError e) {
            loaded = "the library does not load: " + e.getMessage();
            loads = false;
        }
        String[] mount = cache == null ? null : mountOf(cache);
        if (mount != null && Arrays.asList(mount[1].split(",")).contains("noexec")) {
            return Check.problem(name, cache + " on " + mount[0] + ", mounted noexec: a library extracted there cannot"
                    + " be loaded; " + loaded, "set XDG_CACHE_HOME to a directory on a mount without noexec, or name"
                    + " a copy of the library with -Dhalcyon.library=FILE");
        }
        String where = cache == null ? "no cache directory (neither XDG_CACHE_HOME nor a home directory)"
                : mount == null ? "cannot find the mount of " + cache + " in " + places.mountInfo
                : cache + " on " + mount[0];
        if (!loads) {
            return Check.problem(name, where + "; " + loaded, "name a copy of the library with -Dhalcyon.library=FILE");
        }
        return mount == null ? Check.skipped(name, where + "; " + loaded) : Check.ok(name, where + "; " + loaded);
    }

    /** The directory the library extracts into, as it finds it. */
    private static Path defaultCache() {
        String xdg = System.getenv("XDG_CACHE_HOME");
        if (xdg != null && xdg.startsWith("/")) return Paths.get(xdg, "halcyon-comm");
        String home = System.getProperty("user.home");
        return home == null || !home.startsWith("/") ? null : Paths.get(home, ".cache", "halcyon-comm");
    }

    /** The mount point and mount options of the mount {@code dir} (or its nearest existing parent) is on. */
    static String[] mountOf(Path dir) {
        Path existing = dir.toAbsolutePath().normalize();
        while (existing != null && !Files.exists(existing)) existing = existing.getParent();
        if (existing == null) return null;
        String real;
        try {
            real = existing.toRealPath().toString();
        } catch (IOException e) {
            return null;
        }
        String[] best = null;
        try {
            for (String line : Files.readAllLines(places.mountInfo, StandardCharsets.UTF_8)) {
                String[] f = line.split(" ");
                if (f.length < 6) continue;
                String point = unescape(f[4]);
                boolean under = real.equals(point) || point.equals("/") || real.startsWith(point + "/");
                // A later line with the same or a longer mount point is mounted over the earlier one.
                if (under && (best == null || point.length() >= best[0].length())) best = new String[] {point, f[5]};
            }
        } catch (IOException | RuntimeException e) {
            return null;
        }
        return best;
    }

    /** The kernel writes space, tab, newline and backslash in mount points as three octal digits. */
    private static String unescape(String s) {
        StringBuilder b = new StringBuilder();
        for (int i = 0; i < s.length(); i++) {
            char c = s.charAt(i);
            if (c == '\\' && i + 3 < s.length() && s.substring(i + 1, i + 4).matches("[0-7]{3}")) {
                b.append((char) Integer.parseInt(s.substring(i + 1, i + 4), 8));
                i += 3;
            } else {
                b.append(c);
            }
        }
        return b.toString();
    }

    // --- helpers

    /** "major:minor" of the device node, or null where it is not there or not a device. */
    static String deviceNumber(String device) {
        try {
            long rdev = (Long) Files.getAttribute(Paths.get(device), "unix:rdev");
            if (rdev == 0) return null;
            long major = ((rdev & 0xfff00L) >>> 8) | ((rdev & 0xfffff00000000000L) >>> 32);
            long minor = (rdev & 0xffL) | ((rdev & 0xffffff00000L) >>> 12);
            return major + ":" + minor;
        } catch (IOException | RuntimeException e) {
            return null;
        }
    }

    private static String realPath(String name) {
        try {
            return Paths.get(name).toRealPath().toString();
        } catch (IOException | RuntimeException e) {
            return name;
        }
    }

    /** Text from the system with control characters shown as '?', so it cannot drive the terminal. */
    static String printable(String s) {
        StringBuilder b = new StringBuilder();
        s.codePoints().forEach(c -> b.appendCodePoint(Character.isISOControl(c) ? '?' : c));
        return b.toString();
    }

    private static int count(List<Check> checks) {
        int n = 0;
        for (Check c : checks) if (c.status == Status.PROBLEM) n++;
        return n;
    }

    // --- output

    private static void printText(List<Check> system, List<Report> reports, boolean all, int problems, PrintStream out) {
        for (Check c : system) printCheck(c, "", out);
        if (all && reports.isEmpty()) out.println("no serial ports found");
        for (Report r : reports) {
            out.println(printable(r.port.device) + " (" + r.port.summary() + ")");
            for (Check c : r.checks) printCheck(c, "  ", out);
            if (!r.udevRule.isEmpty()) {
                out.println("  udev rule (in " + RULES_FILE + ", then: sudo udevadm control --reload"
                        + " && sudo udevadm trigger):");
                out.println("    " + r.udevRule);
            } else if (r.port.usb()) {
                out.println("  udev rule: none; neither the serial number nor the bus location can be matched safely");
            }
        }
        out.println(problems == 0 ? "no problems found" : problems + (problems == 1 ? " problem" : " problems") + " found");
    }

    private static void printCheck(Check c, String indent, PrintStream out) {
        out.printf("%s%-16s %-8s %s%n", indent, c.name, c.status.text, c.detail);
        if (!c.fix.isEmpty()) out.printf("%s%-16s %-8s fix: %s%n", indent, "", "", c.fix);
    }

    private static void printJson(List<Check> system, List<Report> reports, int problems, PrintStream out) {
        StringBuilder b = new StringBuilder("{\n  \"system\": ");
        checksJson(b, system, "  ");
        b.append(",\n  \"ports\": [");
        for (int i = 0; i < reports.size(); i++) {
            Report r = reports.get(i);
            b.append(i == 0 ? "\n    {" : ",\n    {");
            PortTable.quote(b.append("\"device\": "), r.port.device);
            PortTable.quote(b.append(", \"kind\": "), r.port.kind.text());
            b.append(", \"checks\": ");
            checksJson(b, r.checks, "      ");
            PortTable.quote(b.append(", \"udevRule\": "), r.udevRule).append('}');
        }
        b.append(reports.isEmpty() ? "]" : "\n  ]");
        b.append(",\n  \"problems\": ").append(problems).append("\n}");
        out.println(b);
    }

    private static void checksJson(StringBuilder b, List<Check> checks, String indent) {
        b.append('[');
        for (int i = 0; i < checks.size(); i++) {
            Check c = checks.get(i);
            b.append(i == 0 ? "\n" : ",\n").append(indent).append("  {");
            PortTable.quote(b.append("\"name\": "), c.name);
            PortTable.quote(b.append(", \"status\": "), c.status.name().toLowerCase(java.util.Locale.ROOT));
            PortTable.quote(b.append(", \"detail\": "), c.detail);
            PortTable.quote(b.append(", \"fix\": "), c.fix).append('}');
        }
        b.append(checks.isEmpty() ? "]" : "\n" + indent + "]");
    }
}
