// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.tool;

import java.io.IOException;
import java.nio.charset.StandardCharsets;

/** The mode of the terminal on standard input, switched with stty. */
final class TerminalMode {
    private final String saved;
    private final int rows;
    private final int columns;

    private TerminalMode(String saved, int rows, int columns) {
        this.saved = saved;
        this.rows = rows;
        this.columns = columns;
    }

    /**
     * Keys reach the program one by one, unechoed and untranslated, Ctrl-C, Ctrl-Z and
     * Ctrl-\\ included (they raise no signal). Null when standard input is not a terminal.
     */
    static TerminalMode enterRaw() {
        String saved = stty("-g");
        // stty -g prints hex numbers and colons; anything else is not handed back to the shell.
        if (saved == null || !saved.trim().matches("[0-9A-Fa-f:]+")) {
            return null;
        }
        String size = stty("size");
        int rows = 24;
        int columns = 80;
        if (size != null) {
            String[] parts = size.trim().split("\\s+");
            try {
                rows = Integer.parseInt(parts[0]);
                columns = Integer.parseInt(parts[1]);
            } catch (RuntimeException e) {
                // keep the defaults
            }
        }
        if (rows < 4 || columns < 20) {
            rows = Math.max(rows, 24);
            columns = Math.max(columns, 80);
        }
        if (stty("-icanon -echo -icrnl -inlcr -igncr -ixon -ixoff -iexten -isig min 1 time 0") == null) {
            return null;
        }
        return new TerminalMode(saved.trim(), rows, columns);
    }

    int rows() {
        return rows;
    }

    int columns() {
        return columns;
    }

    void restore() {
        stty(saved);
    }

    /** True when standard output is a terminal (control characters then need care). */
    static boolean outputIsTerminal() {
        return isTerminal(1);
    }

    /** True when standard error is a terminal (a progress bar may then redraw itself). */
    static boolean errorIsTerminal() {
        return isTerminal(2);
    }

    /** Whether this process's descriptor 1 or 2 is a terminal, asked of a shell that inherits it. */
    private static boolean isTerminal(int fd) {
        ProcessBuilder builder = new ProcessBuilder("/bin/sh", "-c", "[ -t " + fd + " ]");
        if (fd == 1) {
            builder.redirectOutput(ProcessBuilder.Redirect.INHERIT);
        } else {
            builder.redirectError(ProcessBuilder.Redirect.INHERIT);
        }
        try {
            return builder.start().waitFor() == 0;
        } catch (IOException e) {
            return false;
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            return false;
        }
    }

    /** Runs stty on this process's standard input; its output, or null when it failed. */
    private static String stty(String arguments) {
        ProcessBuilder builder = new ProcessBuilder("/bin/sh", "-c", "stty " + arguments);
        builder.redirectInput(ProcessBuilder.Redirect.INHERIT);
        builder.redirectError(ProcessBuilder.Redirect.DISCARD);
        try {
            Process process = builder.start();
            String out = new String(process.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
            return process.waitFor() == 0 ? out : null;
        } catch (IOException e) {
            return null;
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            return null;
        }
    }
}
