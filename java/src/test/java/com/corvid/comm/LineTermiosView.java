// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.util.concurrent.TimeUnit;

/**
 * The settings of a terminal device as a second, independent descriptor on it sees them: read
 * and changed with stty, so the check does not go through the library under test.
 */
final class LineTermiosView {
    // Linux termios bits.
    static final int PARMRK = 0x8;
    static final int INPCK = 0x10;
    static final int IXON = 0x400;
    static final int IXOFF = 0x1000;
    static final int CS8 = 0x30;
    static final int CSTOPB = 0x40;
    static final int CREAD = 0x80;
    static final int HUPCL = 0x400;
    static final int CBAUD = 0x100f;
    static final int BOTHER = 0x1000;
    static final int B9600 = 0xd;
    static final int B19200 = 0xe;
    static final int B115200 = 0x1002;
    static final int CMSPAR = 0x40000000;
    static final int CRTSCTS = 0x80000000;
    static final int VTIME = 5;
    static final int VMIN = 6;

    final int iflag;
    final int oflag;
    final int cflag;
    final int lflag;
    final int[] cc;
    final String text;

    private LineTermiosView(String text) {
        this.text = text;
        String[] f = text.trim().split(":");
        iflag = (int) Long.parseLong(f[0], 16);
        oflag = (int) Long.parseLong(f[1], 16);
        cflag = (int) Long.parseLong(f[2], 16);
        lflag = (int) Long.parseLong(f[3], 16);
        cc = new int[f.length - 4];
        for (int i = 0; i < cc.length; i++) {
            cc[i] = Integer.parseInt(f[i + 4], 16);
        }
    }

    static LineTermiosView of(String device) throws IOException {
        return new LineTermiosView(stty(device, "-g"));
    }

    /** Changes the device's settings from outside, for example its speed ("1800"). */
    static void set(String device, String... settings) throws IOException {
        String[] args = new String[settings.length + 2];
        args[0] = "-F";
        args[1] = device;
        System.arraycopy(settings, 0, args, 2, settings.length);
        run(args);
    }

    private static String stty(String device, String option) throws IOException {
        return run("-F", device, option);
    }

    private static String run(String... args) throws IOException {
        String[] command = new String[args.length + 1];
        command[0] = "stty";
        System.arraycopy(args, 0, command, 1, args.length);
        Process p = new ProcessBuilder(command).redirectErrorStream(true).start();
        p.getOutputStream().close();
        String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        try {
            if (!p.waitFor(30, TimeUnit.SECONDS) || p.exitValue() != 0) {
                throw new IOException("stty " + String.join(" ", args) + " failed: " + out);
            }
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            throw new IOException(e);
        }
        return out;
    }

    @Override
    public String toString() {
        return text.trim();
    }
}
