// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.AtomicMoveNotSupportedException;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.nio.file.attribute.PosixFileAttributes;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.nio.file.attribute.UserPrincipal;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.util.Collections;
import java.util.EnumSet;
import java.util.HexFormat;
import java.util.List;
import java.util.Locale;
import java.util.Set;

/**
 * Loads libHalcyonSerialParallel once per class loader. In order of preference:
 *
 * <ol>
 *   <li>the file named by the system property {@code halcyon.library};
 *   <li>the library in a directory of {@code java.library.path};
 *   <li>the copy carried inside the jar (resource {@code native/<os>-<arch>/<file>}, for example
 *       {@code native/linux-aarch64/}), extracted once into a private per-user cache directory
 *       and reused while its content hash matches.
 * </ol>
 *
 * When the jar carries no library for the running platform, loading fails with an
 * {@link UnsatisfiedLinkError} that names the platform found and those the jar carries. The
 * pure-Java parts (remote ports) never load the library; discovery then answers empty lists
 * and opening a local port throws an {@link IOException} with that message.
 *
 * The cache directory is {@code $XDG_CACHE_HOME/halcyon-comm} or {@code ~/.cache/halcyon-comm}.
 * Every directory from there down is owned by the user and closed to group and others; a
 * directory that fails this check is not used, and the library is then extracted into a new
 * private temporary directory (random name, mode 0700) for this process only; so it is too
 * when the cache is on a file system mounted noexec, where the library cannot be mapped.
 */
final class NativeLibrary {
    static final String NAME = "HalcyonSerialParallel";
    static final String FILE_NAME = System.mapLibraryName(NAME);
    /** The jar's list of the platforms it carries a library for, one a line. */
    static final String PLATFORMS = "native/platforms";

    private static final Set<PosixFilePermission> PRIVATE_DIR =
            PosixFilePermissions.fromString("rwx------");
    private static final Set<PosixFilePermission> PRIVATE_FILE =
            PosixFilePermissions.fromString("rwx------");
    private static final Set<PosixFilePermission> GROUP_OR_OTHER = EnumSet.of(
            PosixFilePermission.GROUP_READ, PosixFilePermission.GROUP_WRITE,
            PosixFilePermission.GROUP_EXECUTE, PosixFilePermission.OTHERS_READ,
            PosixFilePermission.OTHERS_WRITE, PosixFilePermission.OTHERS_EXECUTE);

    /** The jar's version, written into the jar beside this class when it is packed. */
    static final String VERSION_RESOURCE = "halcyon-comm.version";

    private static boolean loaded;
    private static String loadedFrom;
    private static String nativeVersion;

    private NativeLibrary() {}

    static synchronized void load() {
        if (loaded) {
            return;
        }
        String explicit = System.getProperty("halcyon.library");
        if (explicit != null && !explicit.isEmpty()) {
            System.load(explicit);
            loadedFrom = explicit;
        } else if (onLibraryPath() != null) {
            System.loadLibrary(NAME);
            loadedFrom = onLibraryPath();
        } else if (loadThroughBundle()) {
            loadedFrom = NAME + " (Bundle-NativeCode)";
        } else {
            Path extracted;
            try {
                extracted = extractFromJar();
            } catch (IOException e) {
                UnsatisfiedLinkError error = new UnsatisfiedLinkError(
                        "cannot load " + FILE_NAME + ": " + e.getMessage());
                error.initCause(e);
                throw error;
            }
            if (extracted == null) {
                String unsupported = unsupportedPlatform();
                if (unsupported != null) {
                    throw new UnsatisfiedLinkError(unsupported);
                }
                // Not in the jar, which lists no platform either: let the VM report the library as missing.
                System.loadLibrary(NAME);
                loadedFrom = NAME;
            } else {
                loadedFrom = loadExtracted(extracted);
            }
        }
        checkVersion(explicit != null && !explicit.isEmpty());
        loaded = true;
    }

    /**
     * Inside an OSGi framework, the library of the bundle's own revision (its Bundle-NativeCode):
     * each revision's class loader gets a copy of its own, where one extracted copy would be
     * refused to the next revision after an update ("already loaded in another classloader").
     * False outside a framework, or where the framework has no library for this platform.
     */
    private static boolean loadThroughBundle() {
        if (!inBundle(NativeLibrary.class.getClassLoader())) {
            return false;
        }
        try {
            System.loadLibrary(NAME);
            return true;
        } catch (UnsatisfiedLinkError e) {
            return false;
        }
    }

    /** Whether {@code loader} is an OSGi bundle's class loader (without a compile-time tie to OSGi). */
    private static boolean inBundle(ClassLoader loader) {
        for (Class<?> c = loader == null ? null : loader.getClass(); c != null; c = c.getSuperclass()) {
            for (Class<?> i : c.getInterfaces()) {
                if (i.getName().equals("org.osgi.framework.BundleReference")) {
                    return true;
                }
            }
        }
        return false;
    }

    /**
     * Loads the library for a local port or a listing of ports, where every failure is an
     * {@link IOException}: a library that cannot be loaded gives one with the
     * {@link UnsatisfiedLinkError}'s message (which names the platform found and those the jar
     * carries, or the file and its version) and the error as its cause.
     */
    static void loadForPorts() throws IOException {
        try {
            load();
        } catch (UnsatisfiedLinkError e) {
            throw new IOException("the native library cannot be loaded: " + e.getMessage(), e);
        }
    }

    /**
     * Why no library can be loaded on this platform (another OS or architecture): the message
     * when neither {@code halcyon.library} nor {@code java.library.path} names one and the jar
     * carries libraries for other platforms only; null when a library may load. Loads nothing.
     */
    static synchronized String unsupportedPlatform() {
        String explicit = System.getProperty("halcyon.library");
        if (loaded || (explicit != null && !explicit.isEmpty()) || onLibraryPath() != null
                || NativeLibrary.class.getClassLoader().getResource(resourcePath()) != null) {
            return null;
        }
        List<String> carried = platformsInJar();
        return carried.isEmpty() ? null : unsupportedPlatformMessage(carried);
    }

    /** The version the library reports of itself; it exists from the first versioned release on. */
    private static native String nativeVersion();

    /**
     * Refuses a library that does not belong to this jar, such as an older install found on
     * {@code java.library.path}: its entry points may differ from what the classes expect.
     */
    private static void checkVersion(boolean namedByProperty) {
        String jar = jarVersion();
        String library;
        try {
            library = nativeVersion();
        } catch (UnsatisfiedLinkError e) {
            library = null;
        }
        if (jar != null && !jar.equals(library)) {
            String found = library == null ? "reports no version (an older release)" : "is version " + library;
            String remedy = namedByProperty
                    ? "name the library of version " + jar + " with -Dhalcyon.library, or drop the property to use"
                            + " the jar's own copy"
                    : "remove it from java.library.path, or name the library of version " + jar
                            + " with -Dhalcyon.library=FILE (with neither, the jar's own copy is used)";
            throw new UnsatisfiedLinkError(FILE_NAME + " at " + loadedFrom + " " + found
                    + ", but the jar halcyon-comm is version " + jar + ": " + remedy);
        }
        nativeVersion = library;
    }

    /** The version of the loaded library, null before loading. */
    static synchronized String loadedVersion() {
        return nativeVersion;
    }

    /** The jar's version (its resource {@value #VERSION_RESOURCE}), or null outside the jar. */
    static String jarVersion() {
        try (InputStream in = NativeLibrary.class.getResourceAsStream(VERSION_RESOURCE)) {
            return in == null ? null : new String(in.readAllBytes(), StandardCharsets.UTF_8).trim();
        } catch (IOException e) {
            return null;
        }
    }

    /** Where the library was loaded from (a path or the library name), null before loading. */
    static synchronized String loadedFrom() {
        return loadedFrom;
    }

    /** The resource path of the library in the jar for this platform. */
    static String resourcePath() {
        return "native/" + platform() + "/" + FILE_NAME;
    }

    static String platform() {
        String os = System.getProperty("os.name", "").toLowerCase(Locale.ROOT);
        String arch = System.getProperty("os.arch", "").toLowerCase(Locale.ROOT);
        if (arch.equals("x86_64")) {
            arch = "amd64";
        } else if (arch.equals("arm64")) {
            arch = "aarch64";
        }
        return os.replace(' ', '_') + "-" + arch;
    }

    /** The platforms whose library the jar carries (its native/platforms list), or none. */
    static List<String> platformsInJar() {
        try (InputStream in = NativeLibrary.class.getClassLoader().getResourceAsStream(PLATFORMS)) {
            if (in == null) {
                return List.of();
            }
            return new String(in.readAllBytes(), StandardCharsets.UTF_8).lines()
                    .map(String::strip).filter(line -> !line.isEmpty()).toList();
        } catch (IOException e) {
            return List.of();
        }
    }

    static String unsupportedPlatformMessage(List<String> carried) {
        return "no " + FILE_NAME + " for this platform: " + platform() + " (os.name "
                + System.getProperty("os.name") + ", os.arch " + System.getProperty("os.arch")
                + "); this jar carries " + String.join(", ", carried)
                + " (set -Dhalcyon.library=FILE to load a library built for this platform)";
    }

    private static String onLibraryPath() {
        String path = System.getProperty("java.library.path", "");
        for (String dir : path.split(File.pathSeparator)) {
            if (!dir.isEmpty() && new File(dir, FILE_NAME).isFile()) {
                return new File(dir, FILE_NAME).getPath();
            }
        }
        return null;
    }

    /**
     * Loads the extracted library and returns where from. A cache on a file system mounted
     * noexec cannot map it; the library then goes into a directory of this process's own under
     * the temporary directory, and the error names both places when that fails too.
     */
    private static String loadExtracted(Path extracted) {
        try {
            System.load(extracted.toString());
            return extracted.toString();
        } catch (UnsatisfiedLinkError refused) {
            String message = refused.getMessage();
            if (message == null || !message.contains("failed to map segment")) {
                throw refused;
            }
            Path again;
            try {
                again = extractToTemporary(libraryContent());
            } catch (IOException | RuntimeException e) {
                refused.addSuppressed(e);
                throw refused;
            }
            try {
                System.load(again.toString());
            } catch (UnsatisfiedLinkError alsoRefused) {
                UnsatisfiedLinkError error = new UnsatisfiedLinkError("cannot load " + FILE_NAME + " from "
                        + extracted.getParent() + " nor from " + again.getParent() + " (" + alsoRefused.getMessage()
                        + "); set XDG_CACHE_HOME to a directory on a mount without noexec, or name a copy of the"
                        + " library with -Dhalcyon.library=FILE");
                error.initCause(alsoRefused);
                error.addSuppressed(refused);
                throw error;
            }
            return again.toString();
        }
    }

    /** The jar's copy of the library for this platform, or null when the jar has none. */
    private static byte[] libraryContent() throws IOException {
        try (InputStream in = NativeLibrary.class.getClassLoader().getResourceAsStream(resourcePath())) {
            return in == null ? null : in.readAllBytes();
        }
    }

    /** Extracts the jar's copy of the library, or returns null when the jar has none. */
    static Path extractFromJar() throws IOException {
        byte[] content = libraryContent();
        if (content == null) {
            return null;
        }
        Path cacheRoot = cacheRoot();
        if (cacheRoot != null) {
            try {
                String hash = sha256(content);
                Path dir = privateDirectory(cacheRoot.resolve("halcyon-comm").resolve(hash.substring(0, 32)));
                return install(dir, content, hash);
            } catch (IOException unsafeOrUnwritable) {
                // Fall back to a directory of this process's own below.
            }
        }
        return extractToTemporary(content);
    }

    /** Extracts into a new private directory for this process only, removed at exit. */
    private static Path extractToTemporary(byte[] content) throws IOException {
        if (content == null) {
            throw new IOException("the jar no longer carries " + resourcePath());
        }
        Path dir = Files.createTempDirectory("halcyon-comm-",
                PosixFilePermissions.asFileAttribute(PRIVATE_DIR));
        dir.toFile().deleteOnExit();
        Path file = install(dir, content, sha256(content));
        file.toFile().deleteOnExit();
        return file;
    }

    private static Path cacheRoot() {
        String xdg = System.getenv("XDG_CACHE_HOME");
        if (xdg != null && xdg.startsWith("/")) {
            return Paths.get(xdg);
        }
        String home = System.getProperty("user.home");
        if (home == null || !home.startsWith("/")) {
            return null;
        }
        return Paths.get(home, ".cache");
    }

    /**
     * Creates {@code dir} and its missing parents with mode 0700 and checks that the last two
     * levels (the per-library directory and halcyon-comm) are real directories of this user,
     * closed to group and others. The cache root itself must be this user's and not writable
     * by others.
     */
    private static Path privateDirectory(Path dir) throws IOException {
        Files.createDirectories(dir.getParent().getParent(), PosixFilePermissions.asFileAttribute(PRIVATE_DIR));
        // The cache root may be a link (a moved ~/.cache); the two levels below it may not.
        Path root = dir.getParent().getParent().toRealPath();
        dir = root.resolve(dir.getParent().getFileName()).resolve(dir.getFileName());
        UserPrincipal me = ownerOfNewFile(root);
        PosixFileAttributes rootAttrs = attributes(root);
        if (!rootAttrs.isDirectory() || !rootAttrs.owner().equals(me)
                || rootAttrs.permissions().contains(PosixFilePermission.GROUP_WRITE)
                || rootAttrs.permissions().contains(PosixFilePermission.OTHERS_WRITE)) {
            throw new IOException(root + " is not a private directory");
        }
        for (Path level : new Path[] {dir.getParent(), dir}) {
            try {
                Files.createDirectory(level, PosixFilePermissions.asFileAttribute(PRIVATE_DIR));
            } catch (FileAlreadyExistsException existing) {
                // checked below
            }
            PosixFileAttributes attrs = attributes(level);
            if (!attrs.isDirectory() || !attrs.owner().equals(me)
                    || !Collections.disjoint(attrs.permissions(), GROUP_OR_OTHER)) {
                throw new IOException(level + " is not a private directory");
            }
        }
        return dir;
    }

    /** The user that owns the files this process creates, learnt from a probe in {@code dir}. */
    private static UserPrincipal ownerOfNewFile(Path dir) throws IOException {
        Path probe = Files.createTempFile(dir, ".owner-", ".tmp",
                PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rw-------")));
        try {
            return Files.getOwner(probe, LinkOption.NOFOLLOW_LINKS);
        } finally {
            Files.deleteIfExists(probe);
        }
    }

    private static PosixFileAttributes attributes(Path path) throws IOException {
        return Files.readAttributes(path, PosixFileAttributes.class, LinkOption.NOFOLLOW_LINKS);
    }

    /** Puts the library into {@code dir} unless a copy with the same hash is there already. */
    private static Path install(Path dir, byte[] content, String hash) throws IOException {
        Path target = dir.resolve(FILE_NAME);
        if (Files.isRegularFile(target, LinkOption.NOFOLLOW_LINKS)) {
            if (hash.equals(sha256(Files.readAllBytes(target)))) {
                return target;
            }
        }
        Path temp = Files.createTempFile(dir, ".extract-", ".tmp",
                PosixFilePermissions.asFileAttribute(PRIVATE_FILE));
        try {
            try (OutputStream out = Files.newOutputStream(temp)) {
                out.write(content);
            }
            try {
                Files.move(temp, target, StandardCopyOption.ATOMIC_MOVE, StandardCopyOption.REPLACE_EXISTING);
            } catch (AtomicMoveNotSupportedException e) {
                Files.move(temp, target, StandardCopyOption.REPLACE_EXISTING);
            }
        } finally {
            Files.deleteIfExists(temp);
        }
        if (!hash.equals(sha256(Files.readAllBytes(target)))) {
            throw new IOException("extracted library " + target + " does not match the jar's copy");
        }
        return target;
    }

    static String sha256(byte[] content) {
        try {
            return HexFormat.of().formatHex(MessageDigest.getInstance("SHA-256").digest(content));
        } catch (NoSuchAlgorithmException e) {
            throw new IllegalStateException("SHA-256 is missing from this Java runtime", e);
        }
    }
}
