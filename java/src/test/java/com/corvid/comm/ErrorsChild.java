// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

/** Child-JVM entry point: opens the serial port named and prints the API's message. */
public final class ErrorsChild {
    private ErrorsChild() {}

    public static void main(String[] args) {
        try (SerialPort port = SerialPort.open(args[0])) {
            System.out.println("opened " + port.getName());
        } catch (Exception e) {
            System.out.println("message: " + e.getMessage());
        }
    }
}
