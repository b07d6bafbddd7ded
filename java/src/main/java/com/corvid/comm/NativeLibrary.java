package com.corvid.comm;

/** Loads libHalcyonSerialParallel once per class loader. */
final class NativeLibrary {
    static final String NAME = "HalcyonSerialParallel";
    private static boolean loaded;

    private NativeLibrary() {}

    static synchronized void load() {
        if (loaded) {
            return;
        }
        String explicit = System.getProperty("halcyon.library");
        if (explicit != null && !explicit.isEmpty()) {
            System.load(explicit);
        } else {
            System.loadLibrary(NAME);
        }
        loaded = true;
    }
}
