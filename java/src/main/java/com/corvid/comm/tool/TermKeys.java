// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.tool;

import java.io.ByteArrayOutputStream;

/**
 * The keyboard of the interactive terminal: Ctrl-] quits; Ctrl-A makes the next key a command
 * (Ctrl-A Ctrl-A sends one Ctrl-A); every other key, Ctrl-C included, goes to the device with
 * Enter turned into the device's line end. The Ctrl-A state lasts across reads, so a Ctrl-A at
 * the end of one read commands with the first key of the next.
 */
final class TermKeys {
    static final int COMMAND_KEY = 0x01; // Ctrl-A
    static final int EXIT_KEY = 0x1D; // Ctrl-]
    static final String HELP =
            "Ctrl-] quits; Ctrl-A then: b break, d DTR, r RTS, s status, q quit, Ctrl-A send Ctrl-A";

    /** Acts on the key after Ctrl-A. */
    interface Commands {
        /** Runs the command of {@code key}; false to quit. */
        boolean run(int key);
    }

    private final TermDisplay display;
    private final Commands commands;
    private boolean command;

    TermKeys(TermDisplay display, Commands commands) {
        this.display = display;
        this.commands = commands;
    }

    /**
     * The keys of one read of the keyboard: runs their commands in order and returns the bytes
     * for the device, or null to quit (the keys before the quitting one in the same read are then
     * not sent).
     */
    byte[] feed(byte[] keys, int length) {
        ByteArrayOutputStream send = new ByteArrayOutputStream(length + 8);
        for (int i = 0; i < length; i++) {
            int key = keys[i] & 0xFF;
            if (command) {
                command = false;
                if (key == COMMAND_KEY) {
                    send.write(key);
                } else if (!commands.run(key)) {
                    return null;
                }
            } else if (key == COMMAND_KEY) {
                command = true;
            } else if (key == EXIT_KEY) {
                return null;
            } else {
                send.writeBytes(display.toDevice((byte) key, (byte) '\r'));
            }
        }
        return send.toByteArray();
    }
}
