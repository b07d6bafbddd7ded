// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.attribute.PosixFileAttributes;

/**
 * Messages a user can act on, for the API's exceptions. The native library's own message (which
 * names the system call that failed) is kept as the cause.
 */
final class DeviceErrors {
    /** A call into the native library, whose entry points throw IOException undeclared. */
    interface Call<T> {
        T call() throws IOException;
    }

    private DeviceErrors() {}

    /**
     * Runs {@code call}; an {@link IOException} from the library becomes one with
     * {@code message}, the library's exception as its cause.
     */
    static <T> T translated(String message, Call<T> call) throws IOException {
        try {
            return call.call();
        } catch (IOException e) {
            throw new IOException(message, e);
        }
    }

    /**
     * "Permission denied: DEVICE (is the user in the GROUP group?)": the group that owns the
     * device, which is the one whose members may open it (dialout for serial ports, lp for
     * printers on Debian).
     */
    static String permissionDenied(String name, String usualGroup) {
        String group = usualGroup;
        try {
            Path path = Paths.get(name);
            group = Files.readAttributes(path, PosixFileAttributes.class).group().getName();
        } catch (IOException | RuntimeException e) {
            // keep the usual group
        }
        if (group.equals("root")) {
            return "Permission denied: " + name + " (only root may open it)";
        }
        return "Permission denied: " + name + " (is the user in the " + group + " group?)";
    }
}
