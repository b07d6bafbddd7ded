// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.tool;

import java.io.ByteArrayOutputStream;

/**
 * The keyboard of the interactive terminal: Ctrl-] quits; Ctrl-A makes the next key a command
 * (Ctrl-A Ctrl-A sends one Ctrl-A); every other key, Ctrl-C included, goes to the device with
 * Enter turned into the device's line end. A command may ask for a line of text (a rate, a file
 * name): the keys then edit it on the message line until Enter gives it or Escape or Ctrl-C
 * drops it, and none of them goes to the device. The Ctrl-A state lasts across reads, so a
 * Ctrl-A at the end of one read commands with the first key of the next.
 */
final class TermKeys {
    static final int COMMAND_KEY = 0x01; // Ctrl-A
    static final int EXIT_KEY = 0x1D; // Ctrl-]
    private static final int ESCAPE = 0x1B;
    private static final int CTRL_C = 0x03;
    /** The first message of a session. */
    static final String HELP = "Ctrl-] quits; Ctrl-A h lists the keys";
    /** The keys after Ctrl-A, on one line of an 80-column terminal. */
    static final String KEYS = "Ctrl-A then: b break, d DTR, r RTS, c rate, e echo, v hex, l EOL, f file, q quit";

    /** Acts on the key after Ctrl-A, and on the lines it asks for. */
    interface Commands {
        /** Runs the command of {@code key}; false to quit. */
        boolean run(int key);

        /** The line asked for with {@link #ask} as typed so far, to show. */
        void typing(String question, String text);

        /** The line asked for: the text, or null when it was dropped. */
        void answered(String question, String text);
    }

    private final TermDisplay display;
    private final Commands commands;
    private boolean command;
    private String question; // the line being asked for, or null
    private final StringBuilder answer = new StringBuilder();

    TermKeys(TermDisplay display, Commands commands) {
        this.display = display;
        this.commands = commands;
    }

    /** Takes the next keys as a line of text for {@code what} (called by a command). */
    void ask(String what) {
        question = what;
        answer.setLength(0);
        commands.typing(what, "");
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
            if (question != null) {
                edit(key);
            } else if (command) {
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

    /** One key of a line being asked for. */
    private void edit(int key) {
        String asked = question;
        if (key == '\r' || key == '\n' || key == ESCAPE || key == CTRL_C || key == EXIT_KEY) {
            question = null;
            commands.answered(asked, key == '\r' || key == '\n' ? answer.toString() : null);
            return;
        }
        if (key == 0x7F || key == '\b') {
            if (answer.length() > 0) {
                answer.setLength(answer.length() - 1);
            }
        } else if (key >= 0x20 && key < 0x7F) {
            answer.append((char) key);
        }
        commands.typing(asked, answer.toString());
    }
}
