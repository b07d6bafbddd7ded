package com.corvid.comm;

/**
 * Modem status scenario for a child JVM in which a stand-in answers the modem status request:
 * prints what getStatusFlags returns, twice (the constants are read on the first call only).
 */
public final class TransmitChild {
    private TransmitChild() {}

    public static void main(String[] args) throws Exception {
        HalcyonSerial serial = new HalcyonSerial();
        int handle = serial.openNativePort(args[0]);
        if (handle <= 0) {
            System.exit(3);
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
