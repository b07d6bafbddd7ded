// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

/**
 * Versions of this library: the jar's, and that of the native library it loads.
 *
 * <p>The native library must be the one built with the jar. The jar carries its own copy;
 * another one is used only when named by the system property {@code halcyon.library} or found
 * on {@code java.library.path}, and loading refuses one of another version with an
 * {@link UnsatisfiedLinkError} that names both versions and the file.
 *
 * <p>On a platform the jar carries no library for (another OS or architecture), the parts that
 * need none still work: remote ports ({@code rfc2217://}, {@code socket://}) open and run,
 * {@link PortDiscovery} answers empty lists with {@link PortDiscovery#unavailableReason()}
 * saying why, and opening a local port throws an {@link java.io.IOException} that names the
 * platform found and those the jar carries.
 *
 * <p>All methods are safe to call from any thread.
 */
public final class HalcyonLibrary {
    private HalcyonLibrary() {}

    /**
     * The version of this jar, as in its manifest's {@code Implementation-Version}, for example
     * {@code "0.1.0"}. Does not load the native library.
     *
     * @return the version, or {@code "unknown"} when the classes do not come from the built jar
     */
    public static String version() {
        String version = NativeLibrary.jarVersion();
        return version == null ? "unknown" : version;
    }

    /**
     * The version the native library reports of itself, loading the library if no class has
     * yet. It equals {@link #version()} whenever the classes come from the built jar.
     *
     * @return the native library's version
     * @throws UnsatisfiedLinkError the library cannot be loaded: none for this platform, or one
     *     of another version
     */
    public static String nativeVersion() {
        NativeLibrary.load();
        return NativeLibrary.loadedVersion();
    }

    /**
     * Where the native library was loaded from, loading it if no class has yet: a file path,
     * or the library's name when the Java runtime found it by name.
     *
     * @return the library's file, or its name
     * @throws UnsatisfiedLinkError the library cannot be loaded
     */
    public static String nativeLocation() {
        NativeLibrary.load();
        return NativeLibrary.loadedFrom();
    }
}
