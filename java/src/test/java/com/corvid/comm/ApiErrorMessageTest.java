// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import com.corvid.comm.testing.PtyPair;
import java.io.IOException;
import java.nio.file.FileSystems;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.attribute.GroupPrincipal;
import java.nio.file.attribute.PosixFileAttributeView;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.regex.Pattern;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.function.Executable;
import org.junit.jupiter.api.io.TempDir;

/**
 * The API's exceptions say what went wrong and what to do, in words: no JNI or system-call
 * names. The native library's exact message stays reachable as the cause.
 */
class ApiErrorMessageTest {
    private static final Pattern LIBRARY_WORDS = Pattern.compile("JNI|ioctl|TIOC|TCSBRK|term info");

    @TempDir
    Path dir;

    /** The API's message, checked for library words; returns the exception. */
    private static IOException apiFailure(String expected, String libraryMessage, Executable call) {
        IOException e = assertThrows(IOException.class, call);
        assertEquals(expected, e.getMessage());
        assertFalse(LIBRARY_WORDS.matcher(e.getMessage()).find(), e.getMessage());
        assertNotNull(e.getCause(), "the library's exception is the cause of: " + e.getMessage());
        assertEquals(libraryMessage, e.getCause().getMessage());
        return e;
    }

    @Test
    void modemLinesOnAPseudoTerminal() throws Exception {
        try (PtyPair pty = PtyPair.open(); SerialPort port = SerialPort.open(pty.slavePath())) {
            String name = pty.slavePath();
            apiFailure("Cannot set DTR on " + name + ": a pseudo-terminal has no modem control lines",
                    "Error setting DTR (TIOCMBIS) in ioctl call(JNI)", () -> port.setDTR(true));
            apiFailure("Cannot set RTS on " + name + ": a pseudo-terminal has no modem control lines",
                    "Error setting RTS (TIOCMBIS) in ioctl call(JNI)", () -> port.setRTS(false));
        }
    }

    @Test
    void printerStatusOnADeviceWithoutThePrinterDriver() throws Exception {
        Path device = ParallelFixture.fifo(dir, "lp0");
        try (ParallelPort port = ParallelPort.open(device.toString())) {
            apiFailure("Cannot read the printer status of " + device, "Cannot get error", port::isBusy);
        }
    }

    /**
     * A device the user may not open: the message names the group that owns it. Runs the
     * opening JVM as user nobody, so it needs root (setpriv drops the rights).
     */
    @Test
    void permissionDeniedNamesTheDevicesGroup() throws Exception {
        assumeTrue("root".equals(System.getProperty("user.name")), "needs root to run a JVM as another user");
        assumeTrue(Files.isExecutable(Paths.get("/usr/bin/setpriv")), "needs setpriv (util-linux)");
        GroupPrincipal dialout;
        try {
            dialout = FileSystems.getDefault().getUserPrincipalLookupService().lookupPrincipalByGroupName("dialout");
        } catch (IOException e) {
            dialout = null;
        }
        assumeTrue(dialout != null, "needs a dialout group");
        try (PtyPair pty = PtyPair.open()) {
            Path device = Paths.get(pty.slavePath());
            Files.getFileAttributeView(device, PosixFileAttributeView.class).setGroup(dialout);
            Files.setPosixFilePermissions(device, PosixFilePermissions.fromString("rw-rw----"));
            ChildJvm.Result run = ChildJvm.builder()
                    .launcher("/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--")
                    .run(ErrorsChild.class, device.toString());
            assertEquals(0, run.exitCode, run.toString());
            assertTrue(run.jniClean(), run.toString());
            assertEquals("message: Permission denied: " + device + " (is the user in the dialout group?)\n",
                    run.stdout, run.toString());
        }
    }
}
