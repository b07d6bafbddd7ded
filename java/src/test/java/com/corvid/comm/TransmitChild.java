// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

/**
 * Modem line scenarios for a child JVM in which a stand-in plays a device with modem lines:
 * prints what getStatusFlags returns, twice (the constants are read on the first call only), or
 * with "dtr-rts" after each change of DTR and RTS.
 */
public final class TransmitChild {
    private TransmitChild() {}

    public static void main(String[] args) throws Exception {
        HalcyonSerial serial = new HalcyonSerial();
        int handle = serial.openNativePort(args[0]);
        if (handle <= 0) {
            System.exit(3);
        }
        if (args.length > 1 && args[1].equals("dtr-rts")) {
            // Lines set through the port show in its status; lowering a low line is silent.
            serial.nativeSetDTR(handle, false);
            System.out.println("after DTR off " + serial.getStatusFlags(handle));
            serial.nativeSetDTR(handle, true);
            System.out.println("after DTR on " + serial.getStatusFlags(handle));
            serial.nativeSetRTS(handle, true);
            System.out.println("after RTS on " + serial.getStatusFlags(handle));
            serial.nativeSetDTR(handle, false);
            serial.nativeSetRTS(handle, false);
            System.out.println("after both off " + serial.getStatusFlags(handle));
            System.out.flush();
            serial.closeNativePort(handle);
            System.exit(0);
        }
        for (int call = 1; call <= 2; call++) {
            try {
                System.out.println("status " + serial.getStatusFlags(handle));
            } catch (NoSuchFieldError e) {
                System.out.println("caught NoSuchFieldError: " + e.getMessage());
            }
            System.out.flush();
        }
        serial.closeNativePort(handle);
        System.exit(0);
    }
}
