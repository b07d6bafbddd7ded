package com.corvid.comm;

/** Scenarios run in a child JVM by {@link ChildJvm}. Exit code 255 means "refused". */
public final class ChildMain {
    private ChildMain() {}

    public static void main(String[] args) throws Exception {
        switch (args[0]) {
            case "open": {
                HalcyonSerial serial = new HalcyonSerial();
                int handle = serial.openNativePort(args[1]);
                if (handle <= 0) {
                    System.exit(255);
                }
                serial.closeNativePort(handle);
                System.exit(0);
                break;
            }
            default:
                System.err.println("unknown scenario " + args[0]);
                System.exit(2);
        }
    }
}
