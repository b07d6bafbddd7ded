// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import static java.nio.file.StandardWatchEventKinds.ENTRY_CREATE;
import static java.nio.file.StandardWatchEventKinds.ENTRY_DELETE;

import java.io.IOException;
import java.nio.file.ClosedWatchServiceException;
import java.nio.file.FileSystems;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.WatchKey;
import java.nio.file.WatchService;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.Optional;
import java.util.concurrent.TimeUnit;

/**
 * A wait for a device to appear: woken by the kernel's file notifications on the directories
 * where its node or link appears (/dev, /dev/serial, /dev/serial/by-id, and a path identity's
 * own directory), and looking again once a second besides, for directories that do not notify
 * (devpts) or that do not exist yet. {@link #close} from any thread ends a wait under way.
 */
final class DeviceWait implements AutoCloseable {
    static final long NO_DEADLINE = Long.MAX_VALUE;
    /** The longest the wait sleeps without looking, for what notifies nothing. */
    private static final long LOOK_AGAIN_MILLIS = 1000;

    private final DeviceIdentity identity;
    private final WatchService service;
    private final List<Path> dirs = new ArrayList<>();
    private final Map<WatchKey, Path> registered = new HashMap<>();
    private volatile boolean closed;

    DeviceWait(DeviceIdentity identity) throws IOException {
        this.identity = identity;
        this.service = FileSystems.getDefault().newWatchService();
        dirs.add(Path.of("/dev"));
        dirs.add(Path.of("/dev/serial"));
        dirs.add(Path.of("/dev/serial/by-id"));
        identity.path().map(p -> Path.of(p).toAbsolutePath().getParent()).filter(p -> !dirs.contains(p))
                .ifPresent(dirs::add);
        registerNew();
    }

    /** Watches the directories that exist now and were not watched yet. */
    private void registerNew() {
        for (Path dir : dirs) {
            if (!registered.containsValue(dir) && Files.isDirectory(dir)) {
                try {
                    registered.put(dir.register(service, ENTRY_CREATE, ENTRY_DELETE), dir);
                } catch (IOException | ClosedWatchServiceException e) {
                    // gone again, or the wait closed: the next look tries again
                }
            }
        }
    }

    /**
     * Waits until the device is there, at most until {@code deadlineNanos} ({@link
     * System#nanoTime} terms, or {@link #NO_DEADLINE}).
     *
     * @return the path to open it by; empty when the time ran out or the wait was closed
     * @throws IOException the ports cannot be listed
     * @throws InterruptedException the thread was interrupted
     */
    Optional<String> await(long deadlineNanos) throws IOException, InterruptedException {
        for (;;) {
            if (closed) {
                return Optional.empty();
            }
            Optional<String> found = identity.locate();
            if (found.isPresent()) {
                return found;
            }
            if (!pauseUntil(deadlineNanos)) {
                return Optional.empty();
            }
        }
    }

    /**
     * Sleeps until a notification, a look-again time, or {@code deadlineNanos}, whichever is
     * first; false once the deadline is past or the wait was closed.
     */
    boolean pauseUntil(long deadlineNanos) throws InterruptedException {
        long left = deadlineNanos == NO_DEADLINE ? Long.MAX_VALUE : deadlineNanos - System.nanoTime();
        if (left <= 0 || closed) {
            return false;
        }
        long millis = Math.max(1, Math.min(LOOK_AGAIN_MILLIS, TimeUnit.NANOSECONDS.toMillis(left + 999_999)));
        try {
            WatchKey key = service.poll(millis, TimeUnit.MILLISECONDS);
            // Take the whole burst, so that one burst is one look.
            while (key != null) {
                key.pollEvents();
                if (!key.reset()) {
                    registered.remove(key); // the directory went; watched again when it is back
                }
                key = service.poll();
            }
            registerNew();
        } catch (ClosedWatchServiceException e) {
            return false;
        }
        return !closed;
    }

    @Override
    public void close() {
        closed = true;
        try {
            service.close();
        } catch (IOException e) {
            // nothing more to release
        }
    }
}
