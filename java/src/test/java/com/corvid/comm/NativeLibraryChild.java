// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

/** Child-JVM entry point: loads the library and prints where it came from. */
public final class NativeLibraryChild {
    private NativeLibraryChild() {}

    public static void main(String[] args) {
        NativeLibrary.load();
        System.out.println("loaded from " + NativeLibrary.loadedFrom());
        // A native call, so a library that loaded but does not work fails here.
        System.out.println("open of a missing device: " + new HalcyonSerial().openNativePort("/nonexistent/tty"));
    }
}
