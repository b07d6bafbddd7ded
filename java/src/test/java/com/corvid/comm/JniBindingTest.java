// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import org.junit.jupiter.api.Test;

/**
 * The library's exception and constant helpers on a real JVM with -Xcheck:jni. Each scenario
 * runs in a child JVM so that what the native code prints on standard output and error can be
 * checked.
 */
class JniBindingTest {
    @Test
    void pendingExceptionIsPrintedAndReplaced() throws Exception {
        ChildJvm.Result r = ChildJvm.builder().run(BindingChild.class, "probe-throw");
        assertEquals(0, r.exitCode, r.toString());
        assertTrue(r.jniClean(), r.toString());
        assertTrue(r.stdout.contains("caught java.io.IOException: the new one"), r.toString());
        assertTrue(r.stderr.contains("java.lang.IllegalStateException: earlier problem"), r.toString());
        assertTrue(r.stdout.contains(
                "caught tessera.comm.UnsupportedCommOperationException: Baud rate not supported"), r.toString());
        // An unknown exception class: the VM's own class-not-found error reaches Java.
        assertTrue(r.stdout.contains("caught java.lang.NoClassDefFoundError"), r.toString());
    }

    @Test
    void constantsAreFoundByNameReadOnceAndMissingOnesReported() throws Exception {
        ChildJvm.Result r = ChildJvm.builder().run(BindingChild.class, "probe-constants");
        assertEquals(0, r.exitCode, r.toString());
        assertTrue(r.jniClean(), r.toString());
        assertTrue(r.stdout.contains("inherited 5 7\n"), r.toString());
        assertTrue(r.stdout.contains("errof finding field NO_SUCH_CONSTANT\n"
                + "caught NoSuchFieldError: thrown from C code\n"), r.toString());
        // The group's missing field is reported once, on the one call that loads the group.
        assertEquals(1, r.stdout.split("errof finding field PROBE_MISSING\n", -1).length - 1, r.toString());
        assertTrue(r.stdout.contains("group caught NoSuchFieldError: thrown from C code"), r.toString());
        // Fields that exist keep their real value; a later change on the Java side is not seen.
        assertTrue(r.stdout.contains("group 11 -1 22\n"), r.toString());
    }
}
