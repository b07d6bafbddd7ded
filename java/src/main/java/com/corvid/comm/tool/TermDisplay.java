// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.tool;

import java.io.ByteArrayOutputStream;
import java.util.Locale;

/**
 * What the terminal does to bytes on their way: typed keys to the device (end-of-line
 * conversion) and received bytes to the screen (end-of-line conversion, then a hex view or
 * control characters made harmless). Keeps its state across chunks, so a CR LF split between two
 * reads converts as one.
 */
final class TermDisplay {
    /** End-of-line conventions, as the device expects and sends them. */
    enum Eol {
        /** Bytes pass unchanged both ways. */
        NONE,
        CR,
        LF,
        CRLF;

        static Eol parse(String text) throws Halcyon.UsageException {
            switch (text.toLowerCase(Locale.ROOT)) {
                case "cr":
                    return CR;
                case "lf":
                    return LF;
                case "crlf":
                    return CRLF;
                default:
                    throw new Halcyon.UsageException("unknown end of line '" + text + "' (cr, lf or crlf)");
            }
        }
    }

    private static final int BYTES_PER_HEX_ROW = 16;

    // The line end and the view change mid-session from the keyboard's thread; the screen's
    // thread converts: every use is under this object's lock.
    private Eol eol;
    private boolean hex;
    private final boolean raw;
    private boolean pendingCr; // a CR from the device whose LF may follow in the next chunk
    private long hexOffset;
    private final StringBuilder hexText = new StringBuilder();

    TermDisplay(Eol eol, boolean hex, boolean raw) {
        this.eol = eol;
        this.hex = hex;
        this.raw = raw;
    }

    synchronized Eol eol() {
        return eol;
    }

    /** Changes the line end from now on. */
    synchronized void eol(Eol value) {
        eol = value;
        pendingCr = false;
    }

    synchronized boolean hex() {
        return hex;
    }

    /**
     * Switches the hex view on or off from now on; returns what the old view still held back
     * (a partial hex row), for the screen before the next bytes.
     */
    synchronized byte[] hex(boolean on) {
        byte[] rest = flush();
        hex = on;
        return rest;
    }

    /**
     * A typed key as the device gets it: the line end of the input ({@code lineEnd}: CR from a
     * terminal's Enter key, LF from a pipe) becomes the device's line end.
     */
    synchronized byte[] toDevice(byte key, byte lineEnd) {
        if (eol == Eol.NONE || key != lineEnd) {
            return new byte[] {key};
        }
        switch (eol) {
            case CR:
                return new byte[] {'\r'};
            case LF:
                return new byte[] {'\n'};
            default:
                return new byte[] {'\r', '\n'};
        }
    }

    /** Received bytes as the screen shows them. */
    synchronized byte[] toScreen(byte[] data, int offset, int length) {
        ByteArrayOutputStream out = new ByteArrayOutputStream(length * 2 + 8);
        for (int i = offset; i < offset + length; i++) {
            int b = data[i] & 0xFF;
            if (hex) {
                hexByte(out, b);
                continue;
            }
            switch (eol) {
                case CR:
                    shown(out, b == '\r' ? '\n' : b);
                    break;
                case CRLF:
                    if (pendingCr) {
                        pendingCr = false;
                        if (b == '\n') {
                            shown(out, '\n');
                            break;
                        }
                        shown(out, '\r');
                    }
                    if (b == '\r') {
                        pendingCr = true;
                    } else {
                        shown(out, b);
                    }
                    break;
                default:
                    shown(out, b);
            }
        }
        return out.toByteArray();
    }

    /** What is still held back (a lone CR, a partial hex row) for the screen at the end. */
    synchronized byte[] flush() {
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        if (pendingCr) {
            pendingCr = false;
            shown(out, '\r');
        }
        if (hex && hexText.length() > 0) {
            int missing = BYTES_PER_HEX_ROW - hexText.length();
            writeAscii(out, "   ".repeat(missing) + " " + hexText + "\n");
            hexText.setLength(0);
        }
        return out.toByteArray();
    }

    /** One byte of the hex view: rows of 16 as "offset  hex bytes  text". */
    private void hexByte(ByteArrayOutputStream out, int b) {
        if (hexText.length() == 0) {
            writeAscii(out, String.format(Locale.ROOT, "%08x  ", hexOffset));
        }
        writeAscii(out, String.format(Locale.ROOT, "%02x ", b));
        hexText.append(b >= 0x20 && b < 0x7F ? (char) b : '.');
        hexOffset++;
        if (hexText.length() == BYTES_PER_HEX_ROW) {
            writeAscii(out, " " + hexText + "\n");
            hexText.setLength(0);
        }
    }

    /**
     * One byte for the screen: line ends, tab and backspace as they are; other control
     * characters (which could move the cursor, change colours or retitle the window) in caret
     * notation such as {@code ^[}, unless raw.
     */
    private void shown(ByteArrayOutputStream out, int b) {
        if (raw || b >= 0x20 && b != 0x7F || b == '\n' || b == '\r' || b == '\t' || b == '\b') {
            out.write(b);
        } else {
            out.write('^');
            out.write(b == 0x7F ? '?' : b + 0x40);
        }
    }

    private static void writeAscii(ByteArrayOutputStream out, String text) {
        for (int i = 0; i < text.length(); i++) {
            out.write(text.charAt(i));
        }
    }
}
