// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.tool;

import static com.corvid.comm.DiscoveryFixture.run;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.corvid.comm.PortDescriptor.Kind;
import com.corvid.comm.PortHolders;
import com.corvid.comm.testing.PtyPair;
import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.IOException;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Assumptions;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

/**
 * Each check of `halcyon doctor`, healthy and faulty, inside the private mount namespace (tmpfs
 * on /dev and /opt): device nodes with chosen modes and groups, mounts with and without noexec,
 * a sysfs and udev tree under /opt for the latency timer and udev's records, and real processes
 * (copies of sleep renamed ModemManager) holding a pseudo-terminal.
 */
class DoctorNsTest {
    private static final Path ROOT = Paths.get("/opt/doctor");
    private static final String NODE = "/dev/doctor/ttyUSB9";
    private final List<Process> children = new ArrayList<>();
    private final List<String> mounts = new ArrayList<>();

    @BeforeEach
    void fixture() throws IOException {
        Assumptions.assumeTrue("1".equals(System.getenv("HALCYON_PRIVATE_DEV")),
                "needs the private /dev and /opt (run through ctest)");
        run("rm", "-rf", "--", ROOT.toString(), "/dev/doctor");
        Files.createDirectories(ROOT);
        Files.createDirectories(Paths.get("/dev/doctor"));
        Doctor.places = new Doctor.Places();
    }

    @AfterEach
    void cleanUp() throws Exception {
        for (Process p : children) p.destroyForcibly().waitFor();
        for (String m : mounts) run("umount", m);
        Doctor.places = new Doctor.Places();
    }

    private static Path write(String relative, String content) throws IOException {
        Path p = ROOT.resolve(relative);
        Files.createDirectories(p.getParent());
        return Files.writeString(p, content, StandardCharsets.UTF_8);
    }

    private static Doctor.Port port(String device, Kind kind) {
        return new Doctor.Port(device, kind, "ftdi_sio", "0403", "6001", "A50285BI", "00", "1-1.4", List.of());
    }

    /** A copy of sleep named {@code name}, holding {@code device} as its standard input (or nothing, for null). */
    private Process sleeper(String name, String device) throws Exception {
        Path program = ROOT.resolve("bin").resolve(name);
        if (!Files.exists(program)) {
            Files.createDirectories(program.getParent());
            Files.copy(Paths.get("/bin/sleep"), program);
            assertTrue(program.toFile().setExecutable(true));
        }
        ProcessBuilder b = new ProcessBuilder(program.toString(), "600");
        if (device != null) b.redirectInput(new File(device));
        Process p = b.start();
        children.add(p);
        for (int i = 0; i < 2000 && PortHolders.processesNamed(name).indexOf(p.pid()) < 0; i++) Thread.sleep(5);
        return p;
    }

    @Test
    void accessComparesTheDeviceModeAndGroupWithThisProcesssIdsAndGroups() throws Exception {
        Doctor.places.groupFile = write("group", "root:x:0:\ndialout:x:20:bob\nplugdev:x:46:ada,bob\n");
        Doctor.places.userName = "ada";
        Path status = ROOT.resolve("status");
        Doctor.places.selfStatus = status;
        String mine = "mode crw-rw----, group dialout";
        Object[][] cases = {
            // node mode, node owner, status Uid/Gid/Groups, group file's dialout members, status, detail, fix
            {"0660", 0, "0", "0", "", "bob", Doctor.Status.OK, "running as root, which may open any device; " + mine, ""},
            {"0660", 0, "1000", "1000", "20 46", "bob", Doctor.Status.OK, "read and write for this user; " + mine, ""},
            {"0660", 0, "1000", "20", "", "bob", Doctor.Status.OK, "read and write for this user; " + mine, ""},
            {"0660", 0, "1000", "1000", "46", "bob", Doctor.Status.PROBLEM,
                "user ada is not in group dialout (" + mine + ")", "sudo usermod -aG dialout ada, then log out and in again"},
            {"0660", 0, "1000", "1000", "46", "bob,ada", Doctor.Status.PROBLEM,
                "user ada is in group dialout, but this session is not yet (" + mine + ")",
                "log out and in again, or start a shell with 'newgrp dialout'"},
            {"0600", 0, "1000", "1000", "20", "bob", Doctor.Status.PROBLEM,
                "no read and write access: mode crw-------, group dialout gives the group no read and write",
                "a udev rule with GROUP=\"dialout\", MODE=\"0660\" for the device"},
            {"0600", 1000, "1000", "1000", "", "bob", Doctor.Status.OK,
                "read and write for this user; mode crw-------, group dialout", ""},
            {"0666", 0, "1000", "1000", "", "bob", Doctor.Status.OK,
                "read and write for this user; mode crw-rw-rw-, group dialout", ""},
            {"0640", 0, "1000", "1000", "20", "bob", Doctor.Status.PROBLEM,
                "no read and write access: mode crw-r-----, group dialout gives the group no read and write",
                "a udev rule with GROUP=\"dialout\", MODE=\"0660\" for the device"},
        };
        for (Object[] c : cases) {
            run("rm", "-f", NODE);
            run("mknod", "-m", (String) c[0], NODE, "c", "188", "9");
            run("chown", c[1] + ":20", NODE);
            Files.writeString(status, "Name:\tjava\nUid:\t" + c[2] + "\t" + c[2] + "\t" + c[2] + "\t" + c[2]
                    + "\nGid:\t" + c[3] + "\t" + c[3] + "\t" + c[3] + "\t" + c[3] + "\nGroups:\t" + c[4] + "\n");
            Files.writeString(Doctor.places.groupFile, "root:x:0:\ndialout:x:20:" + c[5] + "\n");
            Doctor.Check check = Doctor.access(port(NODE, Kind.USB_ADAPTER));
            String what = List.of(c).toString() + " -> " + check;
            assertEquals(c[6], check.status, what);
            assertEquals(c[7], check.detail, what);
            assertEquals(c[8], check.fix, what);
        }
        // No device, no character device, no readable ids.
        Files.writeString(ROOT.resolve("plain"), "x");
        Object[][] odd = {
            {"/dev/doctor/missing", Doctor.Status.PROBLEM, "no such device: /dev/doctor/missing"},
            {ROOT.resolve("plain").toString(), Doctor.Status.PROBLEM, ROOT.resolve("plain") + " is not a character device"},
        };
        for (Object[] c : odd) {
            Doctor.Check check = Doctor.access(port((String) c[0], Kind.USB_ADAPTER));
            assertEquals(c[1], check.status, check.toString());
            assertEquals(c[2], check.detail, check.toString());
        }
        // A device that is not there: every other check says so instead of looking.
        Doctor.Report missing = Doctor.examine(port("/dev/doctor/missing", Kind.OTHER));
        assertEquals(6, missing.checks.size());
        assertEquals("access PROBLEM: no such device: /dev/doctor/missing (fix: 'halcyon list' shows the ports there are)",
                missing.checks.get(0).toString());
        for (Doctor.Check c : missing.checks.subList(1, 6)) {
            assertEquals(Doctor.Status.SKIPPED, c.status, c.toString());
            assertEquals("the device is not there", c.detail, c.toString());
        }
        Doctor.places.selfStatus = ROOT.resolve("no-status");
        Doctor.Check check = Doctor.access(port(NODE, Kind.USB_ADAPTER));
        assertEquals(Doctor.Status.SKIPPED, check.status, check.toString());
    }

    @Test
    void holdersAndModemManagerFromRealProcessesOnAPseudoTerminal() throws Exception {
        Assumptions.assumeTrue(PortHolders.processesNamed("ModemManager").isEmpty(), "a real ModemManager runs here");
        Doctor.places.udevData = ROOT.resolve("udev");
        try (PtyPair pty = PtyPair.open()) {
            String dev = pty.slavePath();
            String number = Doctor.deviceNumber(dev);
            Doctor.Port usb = port(dev, Kind.USB_ADAPTER);
            // Healthy: nobody holds it, no ModemManager.
            Doctor.Report healthy = Doctor.examine(usb);
            assertEquals("holders ok: no process holds it", healthy.checks.get(1).toString());
            assertEquals("modem manager ok: ModemManager is not running", healthy.checks.get(2).toString());

            // A ModemManager that does not hold the port: what udev's record says decides.
            Process mm = sleeper("ModemManager", null);
            String who = "ModemManager is running (process " + mm.pid() + ")";
            String fix = "install the udev rule below (ENV{ID_MM_DEVICE_IGNORE}=\"1\"), then replug the device";
            String probes = ": it may open the port and send modem commands for seconds after the device appears";
            Object[][] cases = {
                // udev record (null: none), kind, status, detail
                {null, Kind.USB_ADAPTER, Doctor.Status.PROBLEM, who + " and udev has no record of the device" + probes},
                {"E:ID_VENDOR_ID=0403\n", Kind.USB_CDC_ACM, Doctor.Status.PROBLEM,
                    who + " and the port is not marked ID_MM_DEVICE_IGNORE" + probes},
                {"E:ID_MM_DEVICE_IGNORE=0\n", Kind.USB_ADAPTER, Doctor.Status.PROBLEM,
                    who + " and the port is not marked ID_MM_DEVICE_IGNORE" + probes},
                {"E:ID_VENDOR_ID=0403\nE:ID_MM_DEVICE_IGNORE=1\n", Kind.USB_ADAPTER, Doctor.Status.OK,
                    who + "; the port is marked ID_MM_DEVICE_IGNORE, so it leaves it alone"},
                {null, Kind.UART, Doctor.Status.OK, who + "; it does not probe a port of this kind (uart) unless told to"},
            };
            for (Object[] c : cases) {
                Path record = Doctor.places.udevData.resolve("c" + number);
                Files.deleteIfExists(record);
                if (c[0] != null) write("udev/c" + number, (String) c[0]);
                Doctor.Check check = Doctor.modemManager(port(dev, (Kind) c[1]), number, PortHolders.find(dev));
                assertEquals(c[2], check.status, check.toString());
                assertEquals(c[3], check.detail, check.toString());
                assertEquals(c[2] == Doctor.Status.OK ? "" : fix, check.fix, check.toString());
            }

            // The ModemManager holds the port: both checks say so, whatever udev's record.
            Process holding = sleeper("ModemManager", dev);
            Doctor.Report held = Doctor.examine(usb);
            assertEquals("holders PROBLEM: held by process " + holding.pid() + " (ModemManager: open; a known port-grabber,"
                    + " it probes new serial ports for modems) (fix: the udev rule below (ENV{ID_MM_DEVICE_IGNORE}=\"1\")"
                    + " keeps ModemManager away; or stop it: sudo systemctl stop ModemManager)", held.checks.get(1).toString());
            assertEquals(Doctor.Status.PROBLEM, held.checks.get(2).status, held.checks.get(2).toString());
            assertTrue(held.checks.get(2).detail.endsWith(" and has the port open"), held.checks.get(2).toString());

            // Another program holding it.
            holding.destroyForcibly().waitFor();
            Process other = sleeper("fieldlogger", dev);
            Doctor.Check check = Doctor.holders(PortHolders.find(dev));
            assertEquals("holders PROBLEM: held by process " + other.pid() + " (fieldlogger: open)"
                    + " (fix: end that program, or wait until it lets go)", check.toString());
        }
    }

    @Test
    void libraryCacheOnANoexecMountIsAProblemAndOnAnExecMountIsNot() throws Exception {
        String noexec = ROOT.resolve("no exec").toString();
        String exec = ROOT.resolve("exec").toString();
        Files.createDirectories(Paths.get(noexec));
        Files.createDirectories(Paths.get(exec));
        run("mount", "-t", "tmpfs", "-o", "noexec,nosuid,mode=0755", "doctor-noexec", noexec);
        mounts.add(noexec);
        run("mount", "-t", "tmpfs", "-o", "mode=0755", "doctor-exec", exec);
        mounts.add(exec);
        Object[][] cases = {
            // cache directory (it need not exist yet), status, start of the detail
            {noexec + "/cache/halcyon-comm", Doctor.Status.PROBLEM, noexec + "/cache/halcyon-comm on " + noexec
                + ", mounted noexec: a library extracted there cannot be loaded; loaded from "},
            {exec + "/cache/halcyon-comm", Doctor.Status.OK, exec + "/cache/halcyon-comm on " + exec + "; loaded from "},
            {"/opt/doctor/plain/halcyon-comm", Doctor.Status.OK, "/opt/doctor/plain/halcyon-comm on /opt; loaded from "},
        };
        for (Object[] c : cases) {
            Doctor.places.libraryCache = Paths.get((String) c[0]);
            Doctor.Check check = Doctor.libraryCache();
            assertEquals(c[1], check.status, check.toString());
            assertTrue(check.detail.startsWith((String) c[2]), check.toString());
            assertEquals(c[1] == Doctor.Status.OK ? "" : "set XDG_CACHE_HOME to a directory on a mount without noexec,"
                    + " or name a copy of the library with -Dhalcyon.library=FILE", check.fix, check.toString());
        }
        Doctor.places.mountInfo = ROOT.resolve("no-mountinfo");
        assertEquals(Doctor.Status.SKIPPED, Doctor.libraryCache().status);

        // The jar alone, its cache private and on the noexec mount: the library is loaded from a private
        // temporary directory instead, and the doctor still names the cache a problem.
        Path cache = Files.createDirectories(Paths.get(noexec, "private"));
        run("chmod", "0700", noexec, cache.toString());
        run("mknod", "-m", "0660", NODE, "c", "188", "9");
        String output = doctorWithCache(cache, null);
        assertTrue(output.startsWith("library cache    PROBLEM  " + cache + "/halcyon-comm on " + noexec
                + ", mounted noexec: a library extracted there cannot be loaded; loaded from "
                + System.getProperty("java.io.tmpdir") + "/halcyon-comm-"), output);

        // The temporary directory on the noexec mount as well: the library does not load, and the doctor
        // still runs and says why.
        output = doctorWithCache(cache, noexec);
        assertTrue(output.startsWith("library cache    PROBLEM  " + cache + "/halcyon-comm on " + noexec
                + ", mounted noexec: a library extracted there cannot be loaded; the library does not load: "), output);
        assertTrue(output.contains("failed to map segment"), output);
        assertTrue(output.contains("\n" + NODE + " (other)\n  access           ok       running as root"), output);
    }

    /** Runs 'halcyon doctor NODE' from the jar alone with that cache and temporary directory; returns its output. */
    private static String doctorWithCache(Path cache, String temporary) throws Exception {
        List<String> command = new ArrayList<>(List.of(System.getProperty("java.home") + "/bin/java"));
        if (temporary != null) {
            command.add("-Djava.io.tmpdir=" + temporary);
        }
        command.addAll(List.of("-cp", System.getProperty("halcyon.test.build") + "/java/halcyon-comm.jar",
                Halcyon.class.getName(), "doctor", NODE));
        ProcessBuilder b = new ProcessBuilder(command).redirectErrorStream(true);
        b.environment().put("XDG_CACHE_HOME", cache.toString());
        Process p = b.start();
        String output = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        assertEquals(1, p.waitFor(), output);
        return output;
    }

    @Test
    void latencyTimerFromSysfs() throws Exception {
        Doctor.places.sys = ROOT.resolve("sys");
        run("mknod", "-m", "0660", NODE, "c", "188", "9");
        String number = Doctor.deviceNumber(NODE);
        assertEquals("188:9", number);
        String fix = "SerialPort.setLowLatency(true) in the program, or ATTR{device/latency_timer}=\"1\" in the udev rule below";
        Object[][] cases = {
            // latency_timer's content (null: no such file), status, detail
            {"16\n", Doctor.Status.PROBLEM, "the adapter's latency timer is 16 ms: it holds back short replies for up to 16 ms"},
            {"2\n", Doctor.Status.PROBLEM, "the adapter's latency timer is 2 ms: it holds back short replies for up to 2 ms"},
            {"1\n", Doctor.Status.OK, "the adapter's latency timer is 1 ms"},
            {"garbage\n", Doctor.Status.SKIPPED, "cannot read " + ROOT + "/sys/dev/char/188:9/device/latency_timer"},
            {null, Doctor.Status.OK, "the driver has no latency timer (not a USB adapter that buffers replies)"},
        };
        for (Object[] c : cases) {
            run("rm", "-rf", ROOT.resolve("sys").toString());
            if (c[0] != null) write("sys/dev/char/188:9/device/latency_timer", (String) c[0]);
            Doctor.Check check = Doctor.latencyTimer(number);
            assertEquals(c[1], check.status, check.toString());
            assertEquals(c[2], check.detail, check.toString());
            assertEquals(c[1] == Doctor.Status.PROBLEM ? fix : "", check.fix, check.toString());
        }
        assertEquals(Doctor.Status.SKIPPED, Doctor.latencyTimer(Doctor.deviceNumber("/dev/doctor/missing")).status);
    }

    @Test
    void theUdevRuleNamesTheDeviceBySerialAndRefusesWhatItCannotMatchSafely() {
        String ids = "SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"0403\", ATTRS{idProduct}==\"6001\"";
        String tail = ", ENV{ID_MM_DEVICE_IGNORE}=\"1\"";
        Object[][] cases = {
            // vendor, product, serial, interface, bus location, latency timer, rule
            {"0403", "6001", "A50285BI", "00", "1-1.4", false,
                ids + ", ATTRS{serial}==\"A50285BI\", ATTRS{bInterfaceNumber}==\"00\", SYMLINK+=\"halcyon-A50285BI\"" + tail},
            {"0403", "6001", "A50285BI", "00", "1-1.4", true, ids + ", ATTRS{serial}==\"A50285BI\", ATTRS{bInterfaceNumber}==\"00\","
                + " SYMLINK+=\"halcyon-A50285BI\"" + tail + ", ATTR{device/latency_timer}=\"1\""},
            {"0403", "6001", "FT 12/3", "01", "", false,
                ids + ", ATTRS{serial}==\"FT 12/3\", ATTRS{bInterfaceNumber}==\"01\", SYMLINK+=\"halcyon-FT_12_3-if01\"" + tail},
            {"0403", "6001", "", "", "1-1.4", false, ids + ", KERNELS==\"1-1.4\", SYMLINK+=\"halcyon-usb-1-1.4\"" + tail},
            // Characters that would end the string, escape, glob or substitute go nowhere near the rule.
            {"0403", "6001", "A\", RUN+=\"/bin/x", "00", "1-1.4", false,
                ids + ", KERNELS==\"1-1.4\", ATTRS{bInterfaceNumber}==\"00\", SYMLINK+=\"halcyon-usb-1-1.4\"" + tail},
            {"0403", "6001", "A\\B", "", "2-3", false, ids + ", KERNELS==\"2-3\", SYMLINK+=\"halcyon-usb-2-3\"" + tail},
            {"0403", "6001", "A*", "", "", false, ""},
            {"0403", "6001", "A$1", "", "", false, ""},
            {"0403", "6001", "A%k", "", "", false, ""},
            {"0403", "6001", "A\nB", "", "1-1\"", false, ""},
            {"04x3", "6001", "A50285BI", "", "", false, ""},
            {"0403", "", "A50285BI", "", "", false, ""},
        };
        for (Object[] c : cases) {
            Doctor.Port p = new Doctor.Port("/dev/ttyUSB0", Kind.USB_ADAPTER, "ftdi_sio", (String) c[0], (String) c[1],
                    (String) c[2], (String) c[3], (String) c[4], List.of());
            assertEquals(c[6], Doctor.udevRule(p, (Boolean) c[5]), List.of(c).toString());
        }
        Doctor.Port uart = new Doctor.Port("/dev/ttyS0", Kind.UART, "serial", "", "", "", "", "", List.of());
        assertEquals("", Doctor.udevRule(uart, false));

        Object[][] names = {
            {Kind.USB_ADAPTER, List.of("/dev/serial/by-id/usb-FTDI_FT232R-if00-port0"), Doctor.Status.OK},
            {Kind.USB_CDC_ACM, List.of(), Doctor.Status.PROBLEM},
            {Kind.UART, List.of(), Doctor.Status.OK},
            {Kind.PSEUDO_TERMINAL, List.of(), Doctor.Status.SKIPPED},
        };
        for (Object[] c : names) {
            @SuppressWarnings("unchecked")
            List<String> links = (List<String>) c[1];
            Doctor.Port p = new Doctor.Port("/dev/x", (Kind) c[0], "", "0403", "6001", "S", "00", "1-1", links);
            assertEquals(c[2], Doctor.stableName(p).status, List.of(c).toString());
        }
    }

    private static String[] tool(String... args) {
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        ByteArrayOutputStream err = new ByteArrayOutputStream();
        int exit = Halcyon.run(args, new PrintStream(out, true, StandardCharsets.UTF_8),
                new PrintStream(err, true, StandardCharsets.UTF_8));
        return new String[] {Integer.toString(exit), out.toString(StandardCharsets.UTF_8), err.toString(StandardCharsets.UTF_8)};
    }

    @Test
    void theCommandPrintsEveryCheckAndFailsOnAProblem() throws Exception {
        Assumptions.assumeTrue(PortHolders.processesNamed("ModemManager").isEmpty(), "a real ModemManager runs here");
        try (PtyPair pty = PtyPair.open()) {
            String dev = pty.slavePath();
            String[] healthy = tool("doctor", dev);
            assertEquals("0", healthy[0], healthy[1] + healthy[2]);
            String[] lines = healthy[1].split("\n");
            assertTrue(lines[0].startsWith("library cache    ok       "), healthy[1]);
            assertEquals(dev + " (pseudo-terminal)", lines[1]);
            assertTrue(lines[2].startsWith("  access           ok       running as root"), healthy[1]);
            assertEquals("  holders          ok       no process holds it", lines[3]);
            assertEquals("  modem manager    ok       ModemManager is not running", lines[4]);
            assertTrue(lines[5].startsWith("  latency timer    ok       "), healthy[1]);
            assertTrue(lines[6].startsWith("  low-latency flag skipped  "), healthy[1]);
            assertEquals("  stable name      skipped  a pseudo-terminal is named anew at each open", lines[7]);
            assertEquals("no problems found", lines[8]);
            assertEquals(9, lines.length, healthy[1]);

            Process mm = sleeper("ModemManager", dev);
            String[] faulty = tool("doctor", dev, "--json");
            assertEquals("1", faulty[0], faulty[1] + faulty[2]);
            assertTrue(faulty[1].contains("{\"name\": \"holders\", \"status\": \"problem\", \"detail\": \"held by process "
                    + mm.pid() + " (ModemManager: open; a known port-grabber, it probes new serial ports for modems)\", \"fix\": "
                    + "\"a udev rule for the device (ENV{ID_MM_DEVICE_IGNORE}=\\\"1\\\") keeps ModemManager away;"), faulty[1]);
            // No rule is printed for a pseudo-terminal, so no fix points at one below.
            assertFalse(faulty[1].contains("rule below"), faulty[1]);
            assertTrue(faulty[1].endsWith("\"problems\": 2\n}\n"), faulty[1]);
            Path python = Paths.get("/usr/bin/python3");
            if (Files.isExecutable(python)) {
                Path json = Files.writeString(ROOT.resolve("out.json"), faulty[1]);
                run(python.toString(), "-c", "import json,sys; d=json.load(open(sys.argv[1])); assert d['problems'] == 2, d",
                        json.toString());
            }
        }
        String[][] usage = {
            {"doctor", "--verbose-ish"}, {"doctor", "a", "b"}, {"doctor", "rfc2217://host:2217"},
        };
        for (String[] args : usage) {
            String[] r = tool(args);
            assertEquals("2", r[0], String.join(" ", args) + ": " + r[2]);
        }
    }
}
