// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import java.util.stream.Stream;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.params.provider.Arguments;

/**
 * The cases of {@link UnplugMoreRigTest} on the USB adapter. Tagged known-fault (the default rig
 * run leaves it out; run it with --select-class com.corvid.comm.UnplugAdapterRigTest): now and
 * then the port's close after the unplug takes about 4 s instead of under 100 ms (seen with a
 * blocked read and with the drain loop): the event thread's modem-status query (TIOCMGET) was
 * under way as the adapter went, ftdi_sio holds it for about 5 s, and close joins that thread
 * (a thread dump taken during such a close shows both).
 */
@Tag("known-fault")
class UnplugAdapterRigTest extends UnplugMoreRigTest {
    static Stream<Arguments> cases() {
        return casesOf(RigUsb.ADAPTER);
    }
}
