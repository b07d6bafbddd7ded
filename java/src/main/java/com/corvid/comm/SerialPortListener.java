// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

/**
 * Receives the events of a serial port. Calls come one at a time from the port's event thread;
 * a listener that takes long delays the events after it.
 */
@FunctionalInterface
public interface SerialPortListener {
    /**
     * Called for each event of the port; whatever it throws (an exception, or an error such as
     * StackOverflowError) is logged and the next listener is called.
     *
     * @param event what happened
     */
    void serialEvent(SerialPortEvent event);
}
