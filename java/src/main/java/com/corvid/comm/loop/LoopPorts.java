// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.loop;

import com.corvid.comm.NoSuchPortException;
import com.corvid.comm.PortInUseException;
import com.corvid.comm.backend.PortBackend;
import java.util.Map;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * The names of loop ports: {@code loop://} alone opens a fresh loopback (what the port writes it
 * reads back), {@code loop://NAME} the end of a test kit's cable that is registered under it
 * while the cable is in use.
 */
public final class LoopPorts {
    /** The scheme of every loop port name. */
    public static final String SCHEME = "loop://";
    private static final Map<String, LoopEnd> ENDS = new ConcurrentHashMap<>();
    private static final AtomicInteger CABLES = new AtomicInteger();

    private LoopPorts() {}

    /**
     * Whether {@code name} is a loop port's.
     *
     * @param name a port name
     * @return true for {@code loop://...}
     */
    public static boolean isLoopName(String name) {
        return name.startsWith(SCHEME);
    }

    /**
     * Opens the end {@code name} names.
     *
     * @param name {@code loop://} or a registered end's name
     * @return the end's transport, open
     * @throws NoSuchPortException no such end (or it is unplugged)
     * @throws PortInUseException a port is open on the end already
     */
    public static PortBackend open(String name) throws NoSuchPortException, PortInUseException {
        LoopEnd end = name.equals(SCHEME) ? LoopEnd.loopback(SCHEME) : ENDS.get(name);
        if (end == null) {
            throw new NoSuchPortException(name + ": no such loop port (the cable is closed, or was never made)");
        }
        end.cable.lock();
        try {
            if (!end.plugged) {
                throw new NoSuchPortException(name + ": the end is unplugged");
            }
            if (end.session != null) {
                throw new PortInUseException(name + ": a port is open on this end already");
            }
            return new LoopSession(end);
        } finally {
            end.cable.unlock();
        }
    }

    /**
     * The end registered under {@code name}.
     *
     * @param name the end's name
     * @return the end
     * @throws NoSuchPortException none is registered under it
     */
    public static LoopEnd end(String name) throws NoSuchPortException {
        LoopEnd end = ENDS.get(name);
        if (end == null) {
            throw new NoSuchPortException(name + ": no such loop port");
        }
        return end;
    }

    /**
     * A new loopback end, registered under a fresh name.
     *
     * @return the end
     */
    public static LoopEnd newLoopback() {
        LoopEnd end = LoopEnd.loopback(SCHEME + "loopback-" + CABLES.incrementAndGet());
        ENDS.put(end.name(), end);
        return end;
    }

    /**
     * A new null-modem cable, its two ends registered under fresh names.
     *
     * @return end A and end B
     */
    public static LoopEnd[] newPair() {
        String base = SCHEME + "pair-" + CABLES.incrementAndGet();
        LoopEnd[] ends = LoopEnd.pair(base + "/a", base + "/b");
        for (LoopEnd end : ends) {
            ENDS.put(end.name(), end);
        }
        return ends;
    }

    /**
     * Takes an end's name back: it opens nothing any more (ports open on it stay open).
     *
     * @param end the end
     */
    public static void unregister(LoopEnd end) {
        ENDS.remove(end.name(), end);
    }
}
