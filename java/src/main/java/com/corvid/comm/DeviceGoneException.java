// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import java.io.IOException;

/**
 * A call on a port that follows its device ({@link SerialPort#openFollowing}) met the gap
 * between the device going and coming back: nothing was done. The port stays open; once the
 * device is back ({@link SerialPortEvent.Type#DEVICE_BACK}) the same call works again. Bytes
 * received before the device went are read before this is thrown.
 */
public class DeviceGoneException extends IOException {
    private static final long serialVersionUID = 1L;

    /**
     * An exception with a message.
     *
     * @param message what failed, and that the device is gone
     */
    public DeviceGoneException(String message) {
        super(message);
    }

    /**
     * An exception with a message and the failure that showed the device had gone.
     *
     * @param message what failed, and that the device is gone
     * @param cause the failure of the call under way as the device went
     */
    public DeviceGoneException(String message, Throwable cause) {
        super(message, cause);
    }
}
