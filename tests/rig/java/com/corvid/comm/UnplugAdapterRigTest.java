// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import java.util.stream.Stream;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.params.provider.Arguments;

/**
 * The cases of {@link UnplugMoreRigTest} on the USB adapter. Here the unplug may meet a request
 * of ftdi_sio to the adapter under way (the event thread's modem-status query, TIOCMGET, or a
 * drain, which asks the adapter whether it has sent everything), which the driver holds for
 * about 5 s as the adapter goes; the close does not wait for it. Tagged known-fault (the default
 * rig run leaves it out; run it with --select-class com.corvid.comm.UnplugAdapterRigTest): now
 * and then such a request also holds up the unplug itself, so the kernel reports nothing for
 * about 5 s (the drain loop's call does not end within 1 s), and the old descriptor, held by
 * the request, makes the next open of the replugged adapter fail as in use.
 */
@Tag("known-fault")
class UnplugAdapterRigTest extends UnplugMoreRigTest {
    static Stream<Arguments> cases() {
        return casesOf(RigUsb.ADAPTER);
    }
}
