// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import static java.nio.file.StandardWatchEventKinds.ENTRY_CREATE;
import static java.nio.file.StandardWatchEventKinds.ENTRY_DELETE;
import static java.nio.file.StandardWatchEventKinds.OVERFLOW;

import java.io.IOException;
import java.nio.file.ClosedWatchServiceException;
import java.nio.file.FileSystems;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.WatchEvent;
import java.nio.file.WatchKey;
import java.nio.file.WatchService;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;

/**
 * A running watch for serial ports arriving and going, started by {@link
 * PortDiscovery#watch(PortWatch.Listener)}. The kernel's file-system notifications on the device
 * directories wake it (no polling); each burst of notifications is coalesced into one pass of
 * {@link PortDiscovery#describeSerialPorts()}, and the difference to the ports seen before is
 * reported. A notification queue overflow is handled the same way, so a flood of events costs
 * one pass, not one per event, and memory stays bounded.
 *
 * <p>The ports present when the watch starts are not reported as arrivals; they are {@link
 * #initialPorts()}. A port whose description changes while it stays (a stable link appearing
 * after the device node) is not reported again; its removal carries the last description seen.
 * Calls to the listener come one at a time from the watch's own daemon thread, removals of a
 * pass before its arrivals. Whatever a listener call throws (an {@link Error} such as a {@link
 * StackOverflowError} as well as an exception) is logged with the port it was about, and the
 * watch goes on with the next call.
 */
public final class PortWatch implements AutoCloseable {
    /** Receives the arrivals and removals of a {@link PortWatch}, on the watch's thread. */
    public interface Listener {
        /**
         * A serial port appeared.
         *
         * @param port its description, as {@link PortDiscovery#describeSerialPorts()} gives it
         */
        void portAdded(PortDescriptor port);

        /**
         * A serial port went away.
         *
         * @param port the last description seen for it
         */
        void portRemoved(PortDescriptor port);
    }

    /** Where the describe pass is taken from; a seam for nothing but {@link PortDiscovery}. */
    interface Scanner {
        List<PortDescriptor> scan() throws IOException;
    }

    /** The name of the watch thread. */
    static final String THREAD_NAME = "halcyon-port-watch";

    private static final System.Logger LOG = System.getLogger(PortWatch.class.getName());
    private static final Path DEV = Paths.get("/dev");
    /** Directories below /dev that discovery reads, watched while they exist. */
    private static final List<Path> SUBDIRS = List.of(Paths.get("/dev/serial"), Paths.get("/dev/serial/by-id"),
            Paths.get("/dev/serial/by-path"), Paths.get("/dev/term"), Paths.get("/dev/cua"));
    /** Quiet time that ends a burst of notifications. */
    private static final long SETTLE_MILLIS = 30;
    /** Longest a burst is gathered before a pass is made anyway, so a steady stream still reports. */
    private static final long MAX_BURST_MILLIS = 500;
    /** Longest {@link #close()} waits for a listener call under way. */
    static final long CLOSE_WAIT_MILLIS = 1000;

    private final Listener listener;
    private final Scanner scanner;
    private final WatchService service;
    private final Map<WatchKey, Path> watched = new HashMap<>();
    private final List<PortDescriptor> initial;
    private final Thread thread;
    /** The ports seen by the last pass, by device name; only the watch thread touches it. */
    private Map<String, PortDescriptor> current;
    private volatile boolean closed;

    private PortWatch(Listener listener, Scanner scanner) throws IOException {
        this.listener = listener;
        this.scanner = scanner;
        this.service = FileSystems.getDefault().newWatchService();
        try {
            // Watches first, then the snapshot: a port arriving in between is seen by both, never by neither.
            register(DEV);
            registerSubdirs();
            initial = scanner.scan();
        } catch (IOException | RuntimeException e) {
            service.close();
            throw e;
        }
        current = byDevice(initial);
        thread = new Thread(this::run, THREAD_NAME);
        thread.setDaemon(true);
    }

    static PortWatch start(Listener listener, Scanner scanner) throws IOException {
        if (listener == null) throw new NullPointerException("listener");
        PortWatch watch = new PortWatch(listener, scanner);
        watch.thread.start();
        return watch;
    }

    /**
     * The serial ports present when the watch started; arrivals and removals are reported
     * relative to these.
     *
     * @return an immutable list, in the order of {@link PortDiscovery#describeSerialPorts()}
     */
    public List<PortDescriptor> initialPorts() {
        return initial;
    }

    /**
     * Ends the watch: no listener call starts afterwards. A listener call under way is told to
     * stop (the watch thread is interrupted) and waited for up to one second; the watch thread
     * has then ended, unless that call is still running, which is logged and left to return on
     * its own. An interrupt of the thread calling close ends the wait at once, and its interrupt
     * status stays set. Called from a listener, it ends the watch once that call returns.
     * Closing again does no harm.
     */
    @Override
    public void close() {
        closed = true;
        try {
            service.close();
        } catch (IOException e) {
            LOG.log(System.Logger.Level.DEBUG, "closing the port watch", e);
        }
        if (Thread.currentThread() == thread || !thread.isAlive()) return;
        thread.interrupt();
        try {
            thread.join(CLOSE_WAIT_MILLIS);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            return;
        }
        if (thread.isAlive()) {
            LOG.log(System.Logger.Level.WARNING, "port watch: closed while a listener call has not returned after "
                    + CLOSE_WAIT_MILLIS + " ms; no further call follows it");
        }
    }

    private void run() {
        try {
            while (!closed) {
                WatchKey key = service.take();
                boolean relevant = false;
                long burstEnd = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(MAX_BURST_MILLIS);
                // Gather the whole burst: keys that keep coming within the settle time join this pass.
                while (key != null) {
                    relevant |= handle(key);
                    if (System.nanoTime() - burstEnd > 0) break;
                    key = service.poll(SETTLE_MILLIS, TimeUnit.MILLISECONDS);
                }
                if (relevant && !closed) pass();
            }
        } catch (ClosedWatchServiceException | InterruptedException e) {
            // close(): the watch ends
        }
    }

    /** Takes the events of one key; true when they may change the list of serial ports. */
    private boolean handle(WatchKey key) {
        Path dir = watched.get(key);
        boolean relevant = false;
        for (WatchEvent<?> event : key.pollEvents()) {
            if (event.kind() == OVERFLOW) {
                relevant = true;
            } else if (dir != null && event.context() instanceof Path) {
                relevant |= matters(dir.resolve((Path) event.context()), event.kind() == ENTRY_CREATE);
            }
        }
        if (!key.reset()) {
            watched.remove(key); // the directory went away; it is registered again if it comes back
            relevant = true;
        }
        if (relevant) registerSubdirs();
        return relevant;
    }

    /**
     * Whether an entry appearing or going may be a serial port: a watched subdirectory, a name in
     * the kernel's tty class, or a port seen before. Other entries of /dev (disks, sound) are
     * passed over.
     */
    private boolean matters(Path path, boolean created) {
        if (!path.getParent().equals(DEV)) return true;
        if (SUBDIRS.contains(path) || current.containsKey(path.toString())) return true;
        String classEntry = DEV.relativize(path).toString().replace('/', '!');
        return created && Files.exists(Paths.get("/sys/class/tty", classEntry));
    }

    private void pass() {
        List<PortDescriptor> now;
        try {
            now = scanner.scan();
        } catch (IOException | RuntimeException e) {
            LOG.log(System.Logger.Level.WARNING, "port watch: cannot list the serial ports; keeps watching", e);
            return;
        }
        Map<String, PortDescriptor> next = byDevice(now);
        List<PortDescriptor> removed = new ArrayList<>();
        for (Map.Entry<String, PortDescriptor> seen : current.entrySet()) {
            if (!next.containsKey(seen.getKey())) removed.add(seen.getValue());
        }
        List<PortDescriptor> added = new ArrayList<>();
        for (Map.Entry<String, PortDescriptor> found : next.entrySet()) {
            if (!current.containsKey(found.getKey())) added.add(found.getValue());
        }
        current = next;
        for (PortDescriptor port : removed) {
            deliver(port, false);
        }
        for (PortDescriptor port : added) {
            deliver(port, true);
        }
    }

    private void deliver(PortDescriptor port, boolean added) {
        if (closed) return;
        try {
            if (added) {
                listener.portAdded(port);
            } else {
                listener.portRemoved(port);
            }
        } catch (Throwable t) {
            // Errors too: the throw unwound only the listener's frames, and this thread's state
            // was updated before the call, so the watch can go on (a StackOverflowError is
            // exactly such an Error; an OutOfMemoryError that persists shows again where it is).
            LOG.log(System.Logger.Level.WARNING, "port watch: the listener threw on " + port.device()
                    + "; the watch goes on", t);
        }
    }

    private void registerSubdirs() {
        for (Path dir : SUBDIRS) {
            if (!watched.containsValue(dir) && Files.isDirectory(dir)) {
                try {
                    register(dir);
                } catch (IOException e) {
                    // Gone again before it could be watched: its parent's event brings it back.
                    LOG.log(System.Logger.Level.DEBUG, "port watch: cannot watch " + dir, e);
                }
            }
        }
    }

    private void register(Path dir) throws IOException {
        watched.put(dir.register(service, ENTRY_CREATE, ENTRY_DELETE), dir);
    }

    private static Map<String, PortDescriptor> byDevice(List<PortDescriptor> ports) {
        Map<String, PortDescriptor> out = new LinkedHashMap<>();
        for (PortDescriptor port : ports) {
            out.putIfAbsent(port.device(), port);
        }
        return out;
    }
}
