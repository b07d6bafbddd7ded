// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.junit;

import com.corvid.comm.SerialPort;
import com.corvid.comm.testing.VirtualNullModem;
import java.io.IOException;
import java.lang.reflect.Parameter;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.TreeMap;
import java.util.TreeSet;
import org.junit.jupiter.api.extension.AfterEachCallback;
import org.junit.jupiter.api.extension.BeforeEachCallback;
import org.junit.jupiter.api.extension.ExtensionContext;
import org.junit.jupiter.api.extension.ParameterContext;
import org.junit.jupiter.api.extension.ParameterResolutionException;
import org.junit.jupiter.api.extension.ParameterResolver;

/**
 * Hands a test method connected ports ({@link ConnectedPorts}, one per parameter annotated
 * {@link PortPair}) and, after such a test, closes them and checks that the test left nothing
 * behind: no descriptor open that was not open before it (a pseudo-terminal's slave is named as
 * such), and no thread of this library ("halcyon-" threads) still running. A leak fails the
 * test, naming what was left. The checks wait a moment for threads and descriptors that are
 * ending (and let the collector free the wake-up descriptor of a thread that waited on a native
 * port and has ended); threads the library keeps for the whole process once started ({@code halcyon-notices},
 * {@code halcyon-port-watch}, the {@code halcyon-async} pool) are no leak.
 *
 * <pre>{@code
 * @ExtendWith(PortPairExtension.class)
 * class ModemTest {
 *     @Test
 *     void dials(@PortPair ConnectedPorts ports) throws IOException { ... }
 * }
 * }</pre>
 */
public final class PortPairExtension implements ParameterResolver, BeforeEachCallback, AfterEachCallback {
    private static final ExtensionContext.Namespace NAMESPACE = ExtensionContext.Namespace.create(
            PortPairExtension.class);
    /** How long the check waits for threads and descriptors that are on their way out. */
    private static final long SETTLE_MILLIS = 3000;
    private static final ThreadLocal<Boolean> WARMED = new ThreadLocal<>();

    /** What was open and running before the test. */
    private static final class Baseline {
        final Map<Integer, String> descriptors;
        final Set<Thread> threads;
        final List<ConnectedPorts> handed = Collections.synchronizedList(new ArrayList<>());

        Baseline(Map<Integer, String> descriptors, Set<Thread> threads) {
            this.descriptors = descriptors;
            this.threads = threads;
        }
    }

    @Override
    public void beforeEach(ExtensionContext context) throws Exception {
        boolean takesPorts = false;
        for (Parameter p : context.getRequiredTestMethod().getParameters()) {
            PortPair want = p.getAnnotation(PortPair.class);
            takesPorts |= want != null;
            if (want != null && want.value() == PortPair.Kind.PTY) {
                warmUpNative();
            }
        }
        if (!takesPorts) {
            return; // the checks are for tests that take connected ports
        }
        context.getStore(NAMESPACE).put(Baseline.class, new Baseline(descriptors(), libraryThreads()));
    }

    /**
     * The first native port of the process sets up what the process keeps (the library, its
     * notice thread), and a thread's first wait on a native port what the thread keeps (its
     * wake-up descriptor): one pair opened, waited on by the test's thread and closed before the
     * baseline keeps both out of it.
     */
    private static void warmUpNative() throws IOException {
        if (WARMED.get() == Boolean.TRUE) {
            return;
        }
        try (VirtualNullModem cable = VirtualNullModem.open(); SerialPort a = SerialPort.open(cable.endA())) {
            a.read(new byte[1], 0, 1, 1);
        }
        WARMED.set(Boolean.TRUE);
    }

    @Override
    public boolean supportsParameter(ParameterContext parameter, ExtensionContext context) {
        return parameter.isAnnotated(PortPair.class)
                && parameter.getParameter().getType() == ConnectedPorts.class;
    }

    @Override
    public Object resolveParameter(ParameterContext parameter, ExtensionContext context) {
        PortPair.Kind kind = parameter.findAnnotation(PortPair.class).map(PortPair::value).orElse(PortPair.Kind.JAVA);
        Baseline baseline = context.getStore(NAMESPACE).get(Baseline.class, Baseline.class);
        if (baseline == null) {
            throw new ParameterResolutionException("connected ports are for test methods only, not for "
                    + parameter.getDeclaringExecutable());
        }
        try {
            ConnectedPorts ports = ConnectedPorts.open(kind);
            baseline.handed.add(ports);
            return ports;
        } catch (IOException e) {
            throw new ParameterResolutionException("cannot open a " + kind + " pair: " + e.getMessage(), e);
        }
    }

    @Override
    public void afterEach(ExtensionContext context) throws Exception {
        Baseline baseline = context.getStore(NAMESPACE).remove(Baseline.class, Baseline.class);
        if (baseline == null) {
            return;
        }
        IOException closing = null;
        for (ConnectedPorts ports : baseline.handed) {
            try {
                ports.close();
            } catch (IOException e) {
                closing = e;
            }
        }
        List<String> leaks = leaks(baseline);
        long deadline = System.nanoTime() + SETTLE_MILLIS * 1_000_000L;
        boolean collected = false;
        while (!leaks.isEmpty() && System.nanoTime() - deadline < 0) {
            if (!collected) {
                // A thread that waited on a native port keeps a wake-up descriptor until the
                // collector frees it once the thread is gone.
                System.gc();
                collected = true;
            }
            Thread.sleep(20);
            leaks = leaks(baseline);
        }
        if (!leaks.isEmpty()) {
            AssertionError failure = new AssertionError(context.getDisplayName() + " left behind: "
                    + String.join("; ", leaks));
            if (closing != null) {
                failure.addSuppressed(closing);
            }
            throw failure;
        }
        if (closing != null) {
            throw closing;
        }
    }

    private static List<String> leaks(Baseline baseline) throws IOException {
        List<String> leaks = new ArrayList<>();
        for (Map.Entry<Integer, String> fd : descriptors().entrySet()) {
            if (!fd.getValue().equals(baseline.descriptors.get(fd.getKey()))) {
                String target = fd.getValue();
                leaks.add((target.startsWith("/dev/pts/") ? "pseudo-terminal slave " : "descriptor ") + fd.getKey()
                        + " -> " + target);
            }
        }
        Set<String> names = new TreeSet<>();
        for (Thread t : libraryThreads()) {
            if (!baseline.threads.contains(t) && !processWide(t.getName())) {
                names.add(t.getName());
            }
        }
        for (String name : names) {
            leaks.add("thread \"" + name + "\"");
        }
        return leaks;
    }

    private static boolean processWide(String name) {
        return name.equals("halcyon-notices") || name.equals("halcyon-port-watch") || name.startsWith("halcyon-async");
    }

    /** The process's open descriptors and what each leads to. */
    static Map<Integer, String> descriptors() throws IOException {
        Map<Integer, String> out = new TreeMap<>();
        Path dir = Paths.get("/proc/self/fd");
        try (DirectoryStream<Path> list = Files.newDirectoryStream(dir)) {
            for (Path fd : list) {
                try {
                    out.put(Integer.parseInt(fd.getFileName().toString()), Files.readSymbolicLink(fd).toString());
                } catch (IOException | NumberFormatException e) {
                    // closed meanwhile (the listing's own descriptor among them)
                }
            }
        }
        return out;
    }

    /** The live threads of this library, by their name. */
    static Set<Thread> libraryThreads() {
        Set<Thread> out = Collections.newSetFromMap(new java.util.IdentityHashMap<>());
        for (Thread t : Thread.getAllStackTraces().keySet()) {
            if (t.isAlive() && t.getName().startsWith("halcyon-")) {
                out.add(t);
            }
        }
        return out;
    }
}
