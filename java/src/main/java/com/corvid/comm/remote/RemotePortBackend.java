// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.remote;

import java.io.IOException;

/**
 * PLACEHOLDER written by the lead so the tree compiles while the remote backend moves here from
 * com.corvid.comm.RemotePortBackend onto com.corvid.comm.backend.PortBackend. The remote helper
 * replaces this whole file with the real class (and then deletes the old one and the old
 * com.corvid.comm.PortBackend interface).
 */
public abstract class RemotePortBackend implements com.corvid.comm.backend.PortBackend {
    /** True when {@code name} has the form of a URL (a scheme, then "://"). */
    public static boolean isUrl(String name) {
        return name.matches("[A-Za-z][A-Za-z0-9+.-]*://.*");
    }

    /** Not yet: the move is under way. */
    public static RemotePortBackend open(String name) throws IOException {
        throw new IOException("remote ports are being moved: " + name);
    }
}
