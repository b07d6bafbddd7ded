// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.junit;

import java.lang.annotation.ElementType;
import java.lang.annotation.Retention;
import java.lang.annotation.RetentionPolicy;
import java.lang.annotation.Target;

/**
 * Asks {@link PortPairExtension} for a connected pair of ports as a test method's parameter of
 * type {@link ConnectedPorts}: {@code void talks(@PortPair(PortPair.Kind.PTY) ConnectedPorts ports)}.
 */
@Retention(RetentionPolicy.RUNTIME)
@Target(ElementType.PARAMETER)
public @interface PortPair {
    /** What joins the two ports. */
    enum Kind {
        /** The pure-Java null-modem pair: modem lines, breaks, errors, faults; no native code. */
        JAVA,
        /** Two pseudo-terminals joined by a relay ({@code VirtualNullModem}): real devices, bytes only. */
        PTY
    }

    /**
     * The kind of pair.
     *
     * @return the kind; {@link Kind#JAVA} by default
     */
    Kind value() default Kind.JAVA;
}
