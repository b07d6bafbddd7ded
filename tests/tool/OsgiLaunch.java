// SPDX-License-Identifier: Apache-2.0
// Starts an OSGi framework (whichever FrameworkFactory is on the class path), installs the
// bundles named on the command line, starts them in order and reports how they were wired:
// which bundle exports each package the others import, and which native library the framework
// chose for this platform from each bundle's Bundle-NativeCode. Exits 1 on any failure.
// With --foreign (the JVM started with a faked os.arch) no clause is expected to match, and
// the bundles must resolve all the same.
//   java -cp FRAMEWORK.jar OsgiLaunch.java [--foreign] STORAGE_DIR BUNDLE.jar...
// Run in source-file mode, so it needs no build step.

import java.lang.reflect.Method;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.ServiceLoader;
import java.util.StringJoiner;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import org.osgi.framework.Bundle;
import org.osgi.framework.BundleException;
import org.osgi.framework.Constants;
import org.osgi.framework.launch.Framework;
import org.osgi.framework.launch.FrameworkFactory;
import org.osgi.framework.wiring.BundleWire;
import org.osgi.framework.wiring.FrameworkWiring;
import org.osgi.framework.wiring.BundleWiring;

public class OsgiLaunch {
    private static boolean foreign;

    public static void main(String[] args) throws Exception {
        Map<String, String> config = new HashMap<>();
        if (args[0].equals("--foreign")) {
            foreign = true;
            args = Arrays.copyOfRange(args, 1, args.length);
        }
        config.put(Constants.FRAMEWORK_STORAGE, args[0]);
        config.put(Constants.FRAMEWORK_STORAGE_CLEAN, Constants.FRAMEWORK_STORAGE_CLEAN_ONFIRSTINIT);
        // Older frameworks list execution environments only up to the Java they knew; offer
        // this runtime's (JavaSE 1.0 up to its feature release) so osgi.ee requirements meet it.
        config.put(Constants.FRAMEWORK_SYSTEMCAPABILITIES_EXTRA, javaSeCapability());
        Framework framework = ServiceLoader.load(FrameworkFactory.class).iterator().next().newFramework(config);
        framework.start();
        System.out.println("framework: " + framework.getSymbolicName() + " " + framework.getVersion()
                + " on Java " + System.getProperty("java.version") + ", " + System.getProperty("os.name") + " "
                + System.getProperty("os.arch") + ", processor "
                + framework.getBundleContext().getProperty(Constants.FRAMEWORK_PROCESSOR));
        boolean ok = true;
        try {
            List<Bundle> bundles = new ArrayList<>();
            for (int i = 1; i < args.length; i++) {
                bundles.add(framework.getBundleContext().installBundle("file:" + args[i]));
            }
            for (Bundle bundle : bundles) {
                System.out.println("starting " + bundle.getSymbolicName() + " " + bundle.getVersion());
                bundle.start();
            }
            for (Bundle bundle : bundles) {
                ok &= report(bundle);
            }
            if (!foreign && bundles.size() > 1) {
                ok &= updateRound(framework, bundles);
            }
        } catch (BundleException e) {
            System.out.println("FAILED: " + e);
            for (Throwable cause = e.getCause(); cause != null; cause = cause.getCause()) {
                System.out.println("  caused by " + cause);
            }
            ok = false;
        } finally {
            framework.stop();
            framework.waitForStop(10_000);
        }
        System.exit(ok ? 0 : 1);
    }

    private static boolean report(Bundle bundle) throws Exception {
        String state = bundle.getState() == Bundle.ACTIVE ? "active" : "state " + bundle.getState();
        System.out.println(bundle.getSymbolicName() + ": " + state);
        BundleWiring wiring = bundle.adapt(BundleWiring.class);
        for (BundleWire wire : wiring.getRequiredWires("osgi.wiring.package")) {
            Object pkg = wire.getCapability().getAttributes().get("osgi.wiring.package");
            System.out.println("  imports " + pkg + " from " + wire.getProvider().getSymbolicName() + " "
                    + wire.getProvider().getVersion());
        }
        if (bundle.getHeaders().get(Constants.BUNDLE_NATIVECODE) != null) {
            // The framework's own choice among the Bundle-NativeCode clauses, as the bundle's
            // class loader would give it to System.loadLibrary.
            Method findLibrary = findLibraryMethod(wiring.getClassLoader().getClass());
            findLibrary.setAccessible(true);
            Object path = findLibrary.invoke(wiring.getClassLoader(), "HalcyonSerialParallel");
            System.out.println("  Bundle-NativeCode gives for this platform: " + path);
            if (path == null && !foreign) {
                System.out.println("FAILED: no Bundle-NativeCode clause matches this platform");
                return false;
            }
            if (path != null && foreign) {
                System.out.println("FAILED: a Bundle-NativeCode clause matches the foreign platform");
                return false;
            }
        }
        return bundle.getState() == Bundle.ACTIVE;
    }

    /**
     * Updates our bundle (the first) and refreshes it: the framework restarts it and the probe
     * in new class loaders, and the probe's activator loads the native library again in the new
     * revision, which one extracted copy shared by both revisions would not allow.
     */
    private static boolean updateRound(Framework framework, List<Bundle> bundles) throws Exception {
        Bundle ours = bundles.get(0);
        System.out.println("updating " + ours.getSymbolicName());
        ours.update();
        CountDownLatch refreshed = new CountDownLatch(1);
        framework.adapt(FrameworkWiring.class).refreshBundles(List.of(ours), event -> refreshed.countDown());
        if (!refreshed.await(20, TimeUnit.SECONDS)) {
            System.out.println("FAILED: the refresh did not finish");
            return false;
        }
        boolean ok = true;
        for (Bundle bundle : bundles) {
            boolean active = bundle.getState() == Bundle.ACTIVE;
            System.out.println("after the update " + bundle.getSymbolicName() + ": " + (active ? "active" : "state " + bundle.getState()));
            ok &= active;
        }
        return ok;
    }

    private static Method findLibraryMethod(Class<?> type) throws NoSuchMethodException {
        for (Class<?> c = type; c != null; c = c.getSuperclass()) {
            try {
                return c.getDeclaredMethod("findLibrary", String.class);
            } catch (NoSuchMethodException e) {
                // look in the superclass
            }
        }
        throw new NoSuchMethodException("findLibrary");
    }

    private static String javaSeCapability() {
        StringJoiner versions = new StringJoiner(",");
        for (int minor = 0; minor <= 8; minor++) {
            versions.add("1." + minor);
        }
        for (int feature = 9; feature <= Runtime.version().feature(); feature++) {
            versions.add(Integer.toString(feature));
        }
        return "osgi.ee; osgi.ee=\"JavaSE\"; version:List<Version>=\"" + versions + "\"";
    }
}
