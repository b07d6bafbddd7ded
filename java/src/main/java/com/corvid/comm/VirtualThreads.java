// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import java.lang.invoke.MethodHandle;
import java.lang.invoke.MethodHandles;
import java.lang.invoke.MethodType;
import java.util.concurrent.ThreadFactory;

/**
 * Virtual threads where the JVM has them (21 and later), reached without compiling against
 * them, since the library runs on 17 too. A port's threads that only wait in Java (its event
 * loop, asynchronous calls) run on virtual threads there, so that an idle port holds no
 * operating-system thread; {@code -Dcom.corvid.comm.virtualThreads=false} keeps them all platform
 * threads.
 */
final class VirtualThreads {
    private static final MethodHandle IS_VIRTUAL;
    private static final ThreadFactory FACTORY;

    static {
        MethodHandle isVirtual = null;
        ThreadFactory factory = null;
        try {
            MethodHandles.Lookup lookup = MethodHandles.publicLookup();
            isVirtual = lookup.findVirtual(Thread.class, "isVirtual", MethodType.methodType(boolean.class));
            if (!"false".equals(System.getProperty("com.corvid.comm.virtualThreads"))) {
                Class<?> builder = Class.forName("java.lang.Thread$Builder");
                Object ofVirtual = lookup.findStatic(Thread.class, "ofVirtual",
                        MethodType.methodType(Class.forName("java.lang.Thread$Builder$OfVirtual"))).invoke();
                factory = (ThreadFactory) lookup.findVirtual(builder, "factory",
                        MethodType.methodType(ThreadFactory.class)).invoke(ofVirtual);
            }
        } catch (Throwable e) {
            // Before 21 (or without access): platform threads only.
        }
        IS_VIRTUAL = isVirtual;
        FACTORY = factory;
    }

    private VirtualThreads() {}

    /** Whether this JVM makes virtual threads for the library (21 or later, not turned off). */
    static boolean available() {
        return FACTORY != null;
    }

    /** Whether the calling thread is a virtual thread, whose waits park rather than block in native code. */
    static boolean onVirtualThread() {
        if (IS_VIRTUAL == null) {
            return false;
        }
        try {
            return (boolean) IS_VIRTUAL.invokeExact(Thread.currentThread());
        } catch (Throwable e) {
            return false;
        }
    }

    /**
     * A new, unstarted thread named {@code name} for {@code task}: virtual where {@link
     * #available}, else a daemon platform thread.
     */
    static Thread newThread(String name, Runnable task) {
        Thread thread;
        if (FACTORY != null) {
            thread = FACTORY.newThread(task);
        } else {
            thread = new Thread(task);
            thread.setDaemon(true);
        }
        thread.setName(name);
        return thread;
    }
}
