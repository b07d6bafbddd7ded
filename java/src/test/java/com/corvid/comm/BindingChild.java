// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

/** Scenarios run in a child JVM by {@link ChildJvm}. Exit code 255 means "refused". */
public final class BindingChild {
    private BindingChild() {}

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
            case "probe-throw": {
                JniProbe probe = new JniProbe();
                try {
                    probe.throwIOAfterPending("the new one");
                    System.out.println("no exception");
                } catch (java.io.IOException e) {
                    System.out.println("caught " + e.getClass().getName() + ": " + e.getMessage());
                }
                try {
                    probe.throwNamed("tessera/comm/UnsupportedCommOperationException", "Baud rate not supported");
                } catch (Exception e) {
                    System.out.println("caught " + e.getClass().getName() + ": " + e.getMessage());
                }
                try {
                    probe.throwNamed("no/such/ExceptionClass", "lost");
                } catch (Throwable e) {
                    System.out.println("caught " + e.getClass().getName());
                }
                System.out.flush();
                System.exit(0);
                break;
            }
            case "probe-constants": {
                JniProbe probe = new JniProbe();
                System.out.println("inherited " + probe.staticInt("BASE_CONSTANT") + " " + probe.staticInt("INTERFACE_CONSTANT"));
                System.out.flush();
                try {
                    probe.staticInt("NO_SUCH_CONSTANT");
                    System.out.println("no exception");
                } catch (NoSuchFieldError e) {
                    System.out.println("caught NoSuchFieldError: " + e.getMessage());
                }
                System.out.flush();
                try {
                    probe.groupValue(0);
                    System.out.println("no exception");
                } catch (NoSuchFieldError e) {
                    System.out.println("group caught NoSuchFieldError: " + e.getMessage());
                }
                JniProbe.PROBE_A = 99;
                System.out.println("group " + probe.groupValue(0) + " " + probe.groupValue(1) + " " + probe.groupValue(2));
                System.out.flush();
                System.exit(0);
                break;
            }
            default:
                System.err.println("unknown scenario " + args[0]);
                System.exit(2);
        }
    }
}
