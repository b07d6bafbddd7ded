// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.remote;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;

import com.corvid.comm.SerialPortSettings;
import java.util.HashSet;
import java.util.Set;
import java.util.function.Function;
import java.util.function.ToIntFunction;
import org.junit.jupiter.api.Test;

/**
 * Every setting the port has goes to its own COM-PORT-OPTION value and back, so a setting the
 * wire cannot name is never sent as another; values that name no setting read as none.
 */
class ComPortTest {
    private static <T> void roundTrips(T[] values, ToIntFunction<T> code, Function<Integer, T> of) {
        Set<Integer> codes = new HashSet<>();
        for (T value : values) {
            int c = code.applyAsInt(value);
            assertEquals(value, of.apply(c), value + " as " + c);
            codes.add(c);
        }
        assertEquals(values.length, codes.size(), "each value its own code");
        for (int noValue : new int[] {0, 99, -1}) {
            assertNull(of.apply(noValue), "code " + noValue);
        }
    }

    @Test
    void paritiesStopBitsAndFlowControlsRoundTripThroughTheirCodes() {
        roundTrips(SerialPortSettings.Parity.values(), ComPort::parityCode, ComPort::parityOf);
        roundTrips(SerialPortSettings.StopBits.values(), ComPort::stopSizeCode, ComPort::stopBitsOf);
        roundTrips(SerialPortSettings.FlowControl.values(), ComPort::flowControlCode, ComPort::flowControlOf);
    }
}
