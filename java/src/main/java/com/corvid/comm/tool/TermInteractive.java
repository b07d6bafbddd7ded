// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.tool;

import com.corvid.comm.SerialPort;
import com.corvid.comm.SerialPortSettings;
import com.corvid.comm.UnsupportedPortOperationException;
import java.io.FileDescriptor;
import java.io.FileInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.nio.file.Files;
import java.nio.file.InvalidPathException;
import java.nio.file.Path;

/**
 * The terminal with a keyboard: the keys of {@link TermKeys} to the port, with Ctrl-A b a
 * break, d and r toggling DTR and RTS, c changing the rate, e the local echo, v the hex view, l
 * the line end, f sending a file, s redrawing the status line and h listing the keys; the port to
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

    private static final String RATE = "rate";
    private static final String FILE = "file to send";
    private static final int FILE_CHUNK = 4096;
    private TermKeys keys; // the keyboard's thread only

    /** Typed keys to the port until Ctrl-] or Ctrl-A q, or the end of the keyboard. */
    private int keysToPort() throws IOException {
        InputStream keyboard = new FileInputStream(FileDescriptor.in);
        keys = new TermKeys(display, new TermKeys.Commands() {
            @Override
            public boolean run(int key) {
                return commandKey(key);
            }

            @Override
            public void typing(String question, String text) {
                screen.say(question + " (Enter: done, Esc: cancel): " + text);
            }

            @Override
            public void answered(String question, String text) {
                if (text == null || text.isBlank()) {
                    screen.say(question + ": cancelled");
                } else if (question.equals(RATE)) {
                    changeRate(text.trim());
                } else {
                    sendFile(text.trim());
                }
                screen.drawStatus();
            }
        });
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
            case 'c':
                keys.ask(RATE);
                break;
            case 'f':
                keys.ask(FILE);
                break;
            case 'e':
                options.echo = !options.echo;
                screen.say("local echo " + (options.echo ? "on" : "off"));
                break;
            case 'v':
                boolean hex = !display.hex();
                screen.show(display.hex(hex));
                screen.say(hex ? "hex view" : "text view");
                break;
            case 'l':
                TermDisplay.Eol[] ends = TermDisplay.Eol.values();
                TermDisplay.Eol next = ends[(display.eol().ordinal() + 1) % ends.length];
                lineEnd(next);
                screen.say("line end " + (next == TermDisplay.Eol.NONE ? "none: bytes as they are"
                        : next.name().toLowerCase(java.util.Locale.ROOT)));
                break;
            default:
                screen.say(TermKeys.KEYS);
        }
        screen.drawStatus();
        return true;
    }

    /** Sets the rate typed after Ctrl-A c; the device's refusal is told and changes nothing. */
    private void changeRate(String text) {
        int rate;
        try {
            rate = Integer.parseInt(text);
        } catch (NumberFormatException e) {
            screen.say("rate not changed: '" + text + "' is not a number");
            return;
        }
        try {
            SerialPortSettings wanted = options.settings.withBaudRate(rate);
            port.setSettings(wanted);
            options.settings = port.getSettings();
            screen.settings(options.settings);
            screen.say("rate " + rate);
        } catch (IOException | IllegalArgumentException e) {
            screen.say("rate not changed: " + e.getMessage());
        }
    }

    /** Sends the file named after Ctrl-A f, whole, and tells how much went. */
    private void sendFile(String name) {
        long sent = 0;
        try (InputStream in = Files.newInputStream(Path.of(name))) {
            byte[] chunk = new byte[FILE_CHUNK];
            for (int n; (n = in.read(chunk)) > 0; ) {
                port.write(chunk, 0, n);
                sent += n;
            }
            screen.say("sent " + sent + " bytes of " + name);
        } catch (IOException e) {
            screen.say(name + " not sent" + (sent > 0 ? " whole (" + sent + " bytes went)" : "") + ": "
                    + Halcyon.reason(e));
        } catch (InvalidPathException e) {
            screen.say(name + " not sent: " + e.getMessage());
        }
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
