// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.tool;

import com.corvid.comm.SerialPort;
import com.corvid.comm.UnsupportedPortOperationException;
import java.io.FileDescriptor;
import java.io.FileInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;

/**
 * The terminal with a keyboard: the keys of {@link TermKeys} to the port, with Ctrl-A b a
 * break, d and r toggling DTR and RTS, s redrawing the status line and h the help; the port to
 * the screen above the message and status lines. Standard input is in raw mode for the session,
 * and given back as it was however the session ends.
 */
final class TermInteractive extends Term {
    TermInteractive(SerialPort port, TermOptions options, TerminalMode terminal, OutputStream logFile) {
        super(port, options, new TermScreen(port, options.settings, terminal, TermKeys.HELP), true, logFile);
    }

    @Override
    int session() throws Exception {
        if (!port.isPseudoTerminal()) {
            screen.lines(port.getModemStatus());
        }
        port.addListener(screen::onEvent);
        String connected = "Connected to " + port.getName() + " at " + options.settings;
        screen.begin("[" + connected + "; Ctrl-A h: keys, Ctrl-]: quit]\r\n");
        screen.say(connected + ". " + TermKeys.HELP);
        screen.drawStatus();
        startPortToScreen();
        return endedBy("halcyon-term-keys", this::keysToPort);
    }

    /** Typed keys to the port until Ctrl-] or Ctrl-A q, or the end of the keyboard. */
    private int keysToPort() throws IOException {
        InputStream keyboard = new FileInputStream(FileDescriptor.in);
        TermKeys keys = new TermKeys(display, this::commandKey);
        byte[] typed = new byte[256];
        int n;
        while ((n = keyboard.read(typed)) > 0) {
            byte[] bytes = keys.feed(typed, n);
            if (bytes == null) {
                return 0;
            }
            if (bytes.length > 0 && !quitting) {
                port.write(bytes, 0, bytes.length);
                if (options.echo) {
                    echo(bytes);
                }
            }
        }
        return 0; // the keyboard is gone
    }

    /** Acts on the key after Ctrl-A; false to quit. */
    private boolean commandKey(int key) {
        switch (Character.toLowerCase((char) key)) {
            case 'q':
            case 'x':
                return false;
            case 'b':
                try {
                    port.sendBreak();
                    screen.say("break sent");
                } catch (UnsupportedPortOperationException e) {
                    screen.say("break not sent: " + e.getMessage());
                } catch (IOException e) {
                    screen.say("break failed: " + e.getMessage());
                }
                break;
            case 'd':
                toggle("DTR", screen.dtr(), port::setDTR, screen::dtr);
                break;
            case 'r':
                toggle("RTS", screen.rts(), port::setRTS, screen::rts);
                break;
            case 's':
                screen.say("status redrawn");
                break;
            default:
                screen.say(TermKeys.HELP);
        }
        screen.drawStatus();
        return true;
    }

    /** Sets a modem line of the device or of the status line. */
    private interface Line {
        void set(boolean on) throws IOException;
    }

    /** Turns a modem line over: on the device first, then on the status line, which tells. */
    private void toggle(String name, boolean was, Line device, Line status) {
        try {
            device.set(!was);
            status.set(!was);
            screen.say(name + " " + (was ? "lowered" : "raised"));
        } catch (IOException e) {
            screen.say(name + " not changed: " + whyNoModemLines(port, e));
        }
    }
}
