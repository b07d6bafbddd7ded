// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import java.io.IOException;
import java.io.Serializable;
import java.nio.charset.StandardCharsets;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Optional;

/**
 * The processes that hold a device: those with a descriptor open on it and those with a lock on
 * it, found through /proc without touching the device. A holder search never throws: what cannot
 * be read is counted ({@link #notReadable()}), and a search that runs out of time says so
 * ({@link #incomplete()}).
 *
 * <p>A descriptor matches when it refers to the same device (its device number; for a
 * pseudo-terminal also the same devpts instance, whose numbers repeat in every instance). Locks
 * come from /proc/locks (flock and POSIX locks on the device's node name their process; an
 * open-file-description lock names none, and is found through the descriptor's fdinfo) and from a
 * lock file {@code LCK..NAME} in /var/lock naming a running process.
 */
public final class PortHolders implements Serializable {
    private static final long serialVersionUID = 1L;
    /** How long a search may take before it stops with what it found. */
    static final long DEFAULT_LIMIT_MILLIS = 2000;
    /** Holders named in a message; the rest are counted. */
    private static final int NAMED_IN_MESSAGE = 5;
    /** Programs known to open serial ports they were not asked to, and what they do. */
    private static final Map<String, String> KNOWN_GRABBERS = Map.of(
            "ModemManager", "it probes new serial ports for modems",
            "brltty", "it claims USB serial adapters it takes for braille displays",
            "gpsd", "it opens serial ports it takes for GPS receivers");

    /** One process that holds the device. */
    public static final class Holder implements Serializable {
        private static final long serialVersionUID = 1L;
        /** The process id. */
        private final long pid;
        /** The command name, control characters as '?'. */
        private final String command;
        /** A descriptor of the process refers to the device. */
        private boolean open;
        /** The process has a lock on the device. */
        private boolean locked;
        /** The lock file naming the process, or empty. */
        private String lockFile = "";

        Holder(long pid, String command) {
            this.pid = pid;
            this.command = command;
        }

        /**
         * The holder's process id.
         *
         * @return the pid
         */
        public long pid() {
            return pid;
        }

        /**
         * The holder's command name (/proc/PID/comm), with control characters shown as '?'.
         *
         * @return the name, or "?" where it could not be read
         */
        public String command() {
            return command;
        }

        /**
         * Whether the holder has a descriptor open on the device.
         *
         * @return true when a descriptor was found
         */
        public boolean open() {
            return open;
        }

        /**
         * Whether the holder has a lock on the device (flock, POSIX or open-file-description).
         *
         * @return true when a lock was found
         */
        public boolean locked() {
            return locked;
        }

        /**
         * The lock file that names the holder.
         *
         * @return its path, or an empty string
         */
        public String lockFile() {
            return lockFile;
        }

        /**
         * Whether this is the calling process (another open in this program).
         *
         * @return true for the current process
         */
        public boolean thisProcess() {
            return pid == ProcessHandle.current().pid();
        }

        /**
         * What the holder is known to do with serial ports, where it is a known port-grabber.
         *
         * @return for example "it probes new serial ports for modems", or empty
         */
        public Optional<String> knownGrabber() {
            return Optional.ofNullable(KNOWN_GRABBERS.get(command));
        }

        /** "process 812 (ModemManager: open; a known port-grabber, it probes ...)". */
        @Override
        public String toString() {
            List<String> how = new ArrayList<>();
            if (open) how.add("open");
            if (locked) how.add("locked");
            if (!lockFile.isEmpty()) how.add("lock file " + lockFile);
            if (thisProcess()) how.add("this process");
            StringBuilder b = new StringBuilder("process ").append(pid).append(" (").append(command);
            if (!how.isEmpty()) b.append(": ").append(String.join(", ", how));
            knownGrabber().ifPresent(what -> b.append("; a known port-grabber, ").append(what));
            return b.append(')').toString();
        }
    }

    /** The processes found, in process id order. */
    private final List<Holder> holders;
    /** The processes whose descriptors could not be read. */
    private final int notReadable;
    /** The search stopped at its time limit. */
    private final boolean incomplete;
    /** False where the name is no file here (a logical name): nothing was searched. */
    private final boolean searched;

    private PortHolders(List<Holder> holders, int notReadable, boolean incomplete, boolean searched) {
        this.holders = List.copyOf(holders);
        this.notReadable = notReadable;
        this.incomplete = incomplete;
        this.searched = searched;
    }

    private static final PortHolders NOT_A_DEVICE = new PortHolders(List.of(), 0, false, false);

    /**
     * Searches for the processes that hold {@code device} open or locked.
     *
     * @param device the device's path (a link to it is followed)
     * @return what was found; nothing where the name is no file here
     */
    public static PortHolders find(String device) {
        return new Search(Paths.get("/proc"), Paths.get("/var/lock"), DEFAULT_LIMIT_MILLIS).run(device);
    }

    /** The search over other roots and limits, for tests. */
    static PortHolders find(String device, Path proc, Path lockDir, long limitMillis) {
        return new Search(proc, lockDir, limitMillis).run(device);
    }

    /**
     * The processes found, in process id order.
     *
     * @return the holders, an unmodifiable list
     */
    public List<Holder> holders() {
        return holders;
    }

    /**
     * The processes whose descriptors could not be read (another user's, without the privilege):
     * any of them may hold the device, unless /proc/locks named it as a lock holder.
     *
     * @return the count
     */
    public int notReadable() {
        return notReadable;
    }

    /**
     * Whether the search stopped at its time limit before every process was looked at.
     *
     * @return true when some processes were not searched
     */
    public boolean incomplete() {
        return incomplete;
    }

    /**
     * The search's result as the tail of a message: "; held by process 812 (ModemManager: open;
     * ...)", "; no holder found", then what could not be searched.
     *
     * @return the text, starting with "; ", or empty where the name is no file here
     */
    public String describe() {
        if (!searched) return "";
        StringBuilder b = new StringBuilder();
        if (holders.isEmpty()) {
            b.append("; no holder found");
        } else {
            b.append("; held by ");
            for (int i = 0; i < Math.min(holders.size(), NAMED_IN_MESSAGE); i++) {
                if (i > 0) b.append(", ");
                b.append(holders.get(i));
            }
            if (holders.size() > NAMED_IN_MESSAGE) {
                b.append(" and ").append(holders.size() - NAMED_IN_MESSAGE).append(" more");
            }
        }
        if (notReadable > 0) {
            b.append("; ").append(notReadable).append(notReadable == 1 ? " process" : " processes")
                    .append(" not readable");
        }
        if (incomplete) b.append("; the search stopped at its time limit");
        return b.toString();
    }

    /**
     * The processes whose command name is {@code command}, in process id order.
     *
     * @param command the name as /proc/PID/comm has it, for example "ModemManager"
     * @return their process ids; empty where none runs or /proc cannot be read
     */
    public static List<Long> processesNamed(String command) {
        List<Long> out = new ArrayList<>();
        for (long pid : Search.pids(Paths.get("/proc"))) {
            if (command.equals(Search.command(Paths.get("/proc"), pid))) out.add(pid);
        }
        return out;
    }

    /** One search: the device's identity, then /proc/locks, the lock file, every process. */
    static final class Search {
        private static final int PTY_MAJOR_FIRST = 136;
        private static final int PTY_MAJOR_LAST = 143;
        private final Path proc;
        private final Path lockDir;
        private final long deadline;
        private final Map<Long, Holder> found = new LinkedHashMap<>();
        private int notReadable;
        private boolean incomplete;

        Search(Path proc, Path lockDir, long limitMillis) {
            this.proc = proc;
            this.lockDir = lockDir;
            this.deadline = System.nanoTime() + limitMillis * 1_000_000L;
        }

        PortHolders run(String device) {
            try {
                Path path = Paths.get(device);
                if (!device.startsWith("/") || !Files.exists(path)) {
                    return NOT_A_DEVICE;
                }
                Map<String, Object> node = Files.readAttributes(path, "unix:rdev,dev,ino");
                long rdev = (Long) node.get("rdev");
                long dev = (Long) node.get("dev");
                long ino = (Long) node.get("ino");
                locks(dev, ino);
                lockFile(path.toRealPath().getFileName().toString());
                boolean pty = major(rdev) >= PTY_MAJOR_FIRST && major(rdev) <= PTY_MAJOR_LAST;
                for (long pid : pids(proc)) {
                    if (System.nanoTime() - deadline > 0) {
                        incomplete = true;
                        break;
                    }
                    descriptors(pid, rdev, rdev == 0 || pty ? dev : -1, ino);
                }
            } catch (IOException | RuntimeException e) {
                incomplete = true; // the device went or /proc could not be read: report what was found
            }
            List<Holder> list = new ArrayList<>(found.values());
            list.sort((a, b) -> Long.compare(a.pid, b.pid));
            return new PortHolders(list, notReadable, incomplete, true);
        }

        private Holder holder(long pid) {
            return found.computeIfAbsent(pid, p -> new Holder(p, command(proc, p)));
        }

        /** Lines "1: FLOCK  ADVISORY  WRITE 31776 fe:00:10960924 0 EOF" naming the node. */
        private void locks(long dev, long ino) {
            List<String> lines;
            try {
                lines = Files.readAllLines(proc.resolve("locks"), StandardCharsets.ISO_8859_1);
            } catch (IOException e) {
                return;
            }
            String id = String.format("%02x:%02x:%d", major(dev), minor(dev), ino);
            for (String line : lines) {
                String[] f = line.trim().split("\\s+");
                // "->" marks a waiter blocked on the lock, not a holder.
                if (f.length < 6 || f[1].equals("->")) continue;
                if (!f[5].equals(id)) continue;
                long pid = parsePid(f[4]);
                if (pid > 0 && Files.isDirectory(proc.resolve(Long.toString(pid)))) holder(pid).locked = true;
            }
        }

        /** The lock file of the device's name: its first word is the holder's pid in decimal. */
        private void lockFile(String name) {
            Path file = lockDir.resolve("LCK.." + name);
            try {
                if (!Files.isRegularFile(file) || Files.size(file) > 64) return;
                String text = Files.readString(file, StandardCharsets.ISO_8859_1).trim();
                long pid = parsePid(text.split("\\s+")[0]);
                if (pid > 0 && Files.isDirectory(proc.resolve(Long.toString(pid)))) {
                    holder(pid).lockFile = file.toString();
                }
            } catch (IOException | RuntimeException e) {
                // unreadable or vanished: it names no holder
            }
        }

        /** The process's descriptors that refer to the device, and whether one of them locks it. */
        private void descriptors(long pid, long rdev, long fileSystem, long ino) {
            Path fdDir = proc.resolve(Long.toString(pid)).resolve("fd");
            try (DirectoryStream<Path> fds = Files.newDirectoryStream(fdDir)) {
                for (Path fd : fds) {
                    if (System.nanoTime() - deadline > 0) {
                        incomplete = true; // a process with very many descriptors
                        return;
                    }
                    if (!refersTo(fd, rdev, fileSystem, ino)) continue;
                    Holder h = holder(pid);
                    h.open = true;
                    if (fdinfoShowsLock(proc.resolve(Long.toString(pid)).resolve("fdinfo").resolve(fd.getFileName())))
                        h.locked = true;
                }
            } catch (java.nio.file.AccessDeniedException e) {
                notReadable++;
            } catch (IOException | RuntimeException e) {
                // the process ended meanwhile: it holds nothing now
            }
        }

        /**
         * Whether the descriptor refers to the device: the same device number (and file system,
         * where it is given: a pseudo-terminal's numbers repeat in every devpts instance), or, for
         * a file that is no device node (a fifo standing in for a printer), the same inode.
         */
        private static boolean refersTo(Path fd, long rdev, long fileSystem, long ino) {
            try {
                // Sockets, pipes and anonymous inodes ("socket:[123]") are never the device.
                if (!Files.readSymbolicLink(fd).toString().startsWith("/")) return false;
                Map<String, Object> a = Files.readAttributes(fd, "unix:rdev,dev,ino");
                boolean sameFileSystem = fileSystem < 0 || (Long) a.get("dev") == fileSystem;
                return rdev != 0 ? (Long) a.get("rdev") == rdev && sameFileSystem
                        : sameFileSystem && (Long) a.get("ino") == ino;
            } catch (IOException | RuntimeException e) {
                return false; // closed meanwhile
            }
        }

        private static boolean fdinfoShowsLock(Path fdinfo) {
            try {
                for (String line : Files.readAllLines(fdinfo, StandardCharsets.ISO_8859_1)) {
                    if (line.startsWith("lock:")) return true;
                }
            } catch (IOException e) {
                // closed meanwhile
            }
            return false;
        }

        static List<Long> pids(Path proc) {
            List<Long> out = new ArrayList<>();
            try (DirectoryStream<Path> entries = Files.newDirectoryStream(proc)) {
                for (Path p : entries) {
                    long pid = parsePid(p.getFileName().toString());
                    if (pid > 0) out.add(pid);
                }
            } catch (IOException | RuntimeException e) {
                // no /proc: nothing to search
            }
            out.sort(null);
            return out;
        }

        /** The command name with control characters as '?', or "?" where it cannot be read. */
        static String command(Path proc, long pid) {
            try {
                String comm = Files.readString(proc.resolve(Long.toString(pid)).resolve("comm"), StandardCharsets.UTF_8);
                if (comm.endsWith("\n")) comm = comm.substring(0, comm.length() - 1);
                StringBuilder b = new StringBuilder();
                comm.codePoints().forEach(c -> b.appendCodePoint(Character.isISOControl(c) ? '?' : c));
                return b.length() == 0 ? "?" : b.toString();
            } catch (IOException | RuntimeException e) {
                return "?";
            }
        }

        private static long parsePid(String text) {
            if (text.isEmpty() || text.length() > 10) return -1;
            for (int i = 0; i < text.length(); i++) {
                if (text.charAt(i) < '0' || text.charAt(i) > '9') return -1;
            }
            return Long.parseLong(text);
        }

        /** The major and minor numbers of a device number, as glibc splits it. */
        static long major(long dev) {
            return ((dev & 0xfff00L) >>> 8) | ((dev & 0xfffff00000000000L) >>> 32);
        }

        static long minor(long dev) {
            return (dev & 0xffL) | ((dev & 0xffffff00000L) >>> 12);
        }
    }
}
