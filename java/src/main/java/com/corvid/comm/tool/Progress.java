// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.tool;

import java.io.PrintStream;
import java.util.Locale;

/**
 * A progress bar with the transfer rate on one line of standard error. The bar is redrawn with
 * carriage returns only on a terminal; elsewhere (a log file, a pipe) only the final line is
 * written, once.
 */
final class Progress {
    private final PrintStream err;
    private final boolean live;
    private final String verb;
    private final long total;
    private final long start = System.nanoTime();
    private long lastDraw;

    Progress(PrintStream err, boolean live, String verb, long total) {
        this.err = err;
        this.live = live;
        this.verb = verb;
        this.total = total;
    }

    void update(long done) {
        if (!live) {
            return;
        }
        long now = System.nanoTime();
        if (now - lastDraw < 100_000_000L) {
            return;
        }
        lastDraw = now;
        err.print("\r" + line(done, now) + "   ");
        err.flush();
    }

    void finish(long done) {
        err.print(live ? "\r" + line(done, System.nanoTime()) + "   \n" : line(done, System.nanoTime()) + "\n");
        err.flush();
    }

    private String line(long done, long now) {
        double seconds = Math.max((now - start) / 1e9, 1e-6);
        String rate = size(done / seconds) + "/s";
        if (total > 0) {
            int width = 30;
            int filled = (int) Math.min(width, done * width / total);
            return "[" + "#".repeat(filled) + " ".repeat(width - filled) + "] "
                    + String.format(Locale.ROOT, "%3d%% ", done * 100 / total) + size(done) + " of "
                    + size(total) + " " + verb + ", " + rate;
        }
        return size(done) + " " + verb + String.format(Locale.ROOT, " in %.1f s, ", seconds) + rate;
    }

    /** A byte count for people: B, KiB or MiB with one decimal. */
    static String size(double bytes) {
        if (bytes < 1024) {
            return String.format(Locale.ROOT, "%.0f B", bytes);
        }
        if (bytes < 1024 * 1024) {
            return String.format(Locale.ROOT, "%.1f KiB", bytes / 1024);
        }
        return String.format(Locale.ROOT, "%.1f MiB", bytes / (1024 * 1024));
    }
}
