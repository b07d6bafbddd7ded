// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

/** Test-only natives that drive the library's JNI helpers (see tests/jni_probe). */
class JniProbe extends JniProbeBase implements JniProbeConstants {
    static {
        System.load(System.getProperty("halcyon.test.build") + "/lib/libhalcyon_jni_probe.so");
    }

    static int PROBE_A = 11;
    static int PROBE_B = 22;

    native int throwIOAfterPending(String message) throws java.io.IOException;

    native int throwNamed(String className, String message) throws Exception;

    native int staticInt(String name);

    native int groupValue(int index);
}

class JniProbeBase {
    static int BASE_CONSTANT = 5;
}

interface JniProbeConstants {
    int INTERFACE_CONSTANT = 7;
}
