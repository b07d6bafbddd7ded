// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.testing;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;
import java.util.Objects;

/**
 * The steps a {@link ScriptedDevice} plays: what it expects to receive, what it replies, pauses,
 * breaks and modem lines. Made in code or read from text, one step a line:
 *
 * <pre>
 * # a modem that answers a dial
 * timeout 2s                  # how long later expects wait (default 5s)
 * expect "AT\r"
 * reply "OK\r\n"
 * expect "ATD5551234\r" within 10s
 * delay 50ms
 * set-lines CD on             # what the other side sees: CTS DSR CD RI; or the device's DTR RTS
 * reply "CONNECT 9600\r\n"
 * wait-lines DSR off          # the device's own input lines: the other side dropped DTR
 * set-lines CD off
 * send-break 250ms
 * </pre>
 *
 * Strings are in double quotes with the escapes {@code \r \n \t \0 \\ \" \xHH}; times are
 * {@code ms} or {@code s}; {@code #} starts a comment outside a string. An {@code expect} wants
 * exactly its bytes next: anything else fails the script, naming the step and what came.
 *
 * <p>Thread-safety: a script is immutable once built.
 */
public final class DeviceScript {
    /** The time an {@code expect} or {@code wait-lines} waits unless told otherwise. */
    public static final Duration DEFAULT_TIMEOUT = Duration.ofSeconds(5);

    /** What a step does. */
    enum Kind {
        EXPECT,
        REPLY,
        DELAY,
        SEND_BREAK,
        SET_LINES,
        WAIT_LINES
    }

    /** One step: its kind, bytes, time and lines ({@code name, on} pairs), and where it was written. */
    static final class Step {
        final Kind kind;
        final byte[] bytes;
        final Duration time;
        final List<String> lines;
        final List<Boolean> levels;
        final String source;

        Step(Kind kind, byte[] bytes, Duration time, List<String> lines, List<Boolean> levels, String source) {
            this.kind = kind;
            this.bytes = bytes;
            this.time = time;
            this.lines = lines;
            this.levels = levels;
            this.source = source;
        }

        @Override
        public String toString() {
            return source;
        }
    }

    private final List<Step> steps;

    private DeviceScript(List<Step> steps) {
        this.steps = List.copyOf(steps);
    }

    List<Step> steps() {
        return steps;
    }

    /**
     * A script made in code.
     *
     * @return an empty builder
     */
    public static Builder builder() {
        return new Builder();
    }

    /**
     * Reads a script from its text (the format in the class comment).
     *
     * @param text the script
     * @return the script
     * @throws IllegalArgumentException a line is not a step; the message names it
     */
    public static DeviceScript parse(String text) {
        Builder b = new Builder();
        String[] lines = text.split("\r?\n", -1);
        for (int i = 0; i < lines.length; i++) {
            b.lineNumber = i + 1;
            try {
                parseLine(b, lines[i]);
            } catch (IllegalArgumentException e) {
                throw new IllegalArgumentException("line " + (i + 1) + ": " + e.getMessage() + ": " + lines[i].strip(),
                        e);
            }
        }
        return b.build();
    }

    /**
     * Reads a script from a UTF-8 file.
     *
     * @param file the file
     * @return the script
     * @throws IOException the file cannot be read
     * @throws IllegalArgumentException a line is not a step
     */
    public static DeviceScript load(Path file) throws IOException {
        return parse(Files.readString(file, StandardCharsets.UTF_8));
    }

    private static void parseLine(Builder b, String line) {
        List<Object> words = words(line);
        if (words.isEmpty()) {
            return;
        }
        Object first = words.get(0);
        if (!(first instanceof String)) {
            throw new IllegalArgumentException("a step starts with its name");
        }
        String name = ((String) first).toLowerCase(Locale.ROOT);
        switch (name) {
            case "expect": {
                byte[] bytes = quoted(words, 1);
                if (words.size() == 2) {
                    b.expect(bytes, null);
                } else if (words.size() == 4 && "within".equals(words.get(2))) {
                    b.expect(bytes, time(words.get(3)));
                } else {
                    throw new IllegalArgumentException("expect \"BYTES\" [within TIME]");
                }
                break;
            }
            case "reply":
                if (words.size() != 2) {
                    throw new IllegalArgumentException("reply \"BYTES\"");
                }
                b.reply(quoted(words, 1));
                break;
            case "delay":
                if (words.size() != 2) {
                    throw new IllegalArgumentException("delay TIME");
                }
                b.delay(time(words.get(1)));
                break;
            case "send-break":
                if (words.size() > 2) {
                    throw new IllegalArgumentException("send-break [TIME]");
                }
                b.sendBreak(words.size() == 2 ? time(words.get(1)) : Duration.ofMillis(250));
                break;
            case "timeout":
                if (words.size() != 2) {
                    throw new IllegalArgumentException("timeout TIME");
                }
                b.timeout(time(words.get(1)));
                break;
            case "set-lines":
            case "wait-lines": {
                boolean wait = name.equals("wait-lines");
                int end = words.size();
                Duration within = null;
                if (wait && end >= 2 && "within".equals(words.get(end - 2))) {
                    within = time(words.get(end - 1));
                    end -= 2;
                }
                if (end < 3 || end % 2 == 0) {
                    throw new IllegalArgumentException(name + " LINE on|off ..." + (wait ? " [within TIME]" : ""));
                }
                List<String> lines = new ArrayList<>();
                List<Boolean> levels = new ArrayList<>();
                for (int i = 1; i < end; i += 2) {
                    lines.add(String.valueOf(words.get(i)));
                    levels.add(level(words.get(i + 1)));
                }
                b.lines(wait ? Kind.WAIT_LINES : Kind.SET_LINES, lines, levels, within);
                break;
            }
            default:
                throw new IllegalArgumentException("no such step: " + first);
        }
    }

    private static boolean level(Object word) {
        if ("on".equals(word)) {
            return true;
        }
        if ("off".equals(word)) {
            return false;
        }
        throw new IllegalArgumentException("a line is on or off, not " + word);
    }

    private static byte[] quoted(List<Object> words, int index) {
        if (words.size() <= index || !(words.get(index) instanceof byte[])) {
            throw new IllegalArgumentException("bytes in double quotes expected");
        }
        return (byte[]) words.get(index);
    }

    /** A time such as 50ms or 2s. */
    static Duration time(Object word) {
        String text = String.valueOf(word);
        try {
            if (text.endsWith("ms")) {
                return Duration.ofMillis(Long.parseLong(text.substring(0, text.length() - 2)));
            }
            if (text.endsWith("s")) {
                return Duration.ofMillis(Math.round(Double.parseDouble(text.substring(0, text.length() - 1)) * 1000));
            }
        } catch (NumberFormatException e) {
            // reported below
        }
        throw new IllegalArgumentException("a time is NUMBERms or NUMBERs, not " + text);
    }

    /** The words of a line: bare words as strings, quoted ones as their bytes; a comment ends it. */
    private static List<Object> words(String line) {
        List<Object> words = new ArrayList<>();
        int i = 0;
        int n = line.length();
        while (i < n) {
            char c = line.charAt(i);
            if (Character.isWhitespace(c)) {
                i++;
            } else if (c == '#') {
                break;
            } else if (c == '"') {
                ByteArrayOutputStream bytes = new ByteArrayOutputStream();
                i++;
                for (;;) {
                    if (i >= n) {
                        throw new IllegalArgumentException("the string has no closing quote");
                    }
                    char d = line.charAt(i++);
                    if (d == '"') {
                        break;
                    }
                    if (d != '\\') {
                        byte[] utf8 = String.valueOf(d).getBytes(StandardCharsets.UTF_8);
                        bytes.write(utf8, 0, utf8.length);
                        continue;
                    }
                    if (i >= n) {
                        throw new IllegalArgumentException("the string ends in a backslash");
                    }
                    char e = line.charAt(i++);
                    switch (e) {
                        case 'r': bytes.write('\r'); break;
                        case 'n': bytes.write('\n'); break;
                        case 't': bytes.write('\t'); break;
                        case '0': bytes.write(0); break;
                        case '\\': bytes.write('\\'); break;
                        case '"': bytes.write('"'); break;
                        case 'x':
                            if (i + 2 > n) {
                                throw new IllegalArgumentException("\\x takes two hex digits");
                            }
                            try {
                                bytes.write(Integer.parseInt(line.substring(i, i + 2), 16));
                            } catch (NumberFormatException ex) {
                                throw new IllegalArgumentException("\\x takes two hex digits", ex);
                            }
                            i += 2;
                            break;
                        default:
                            throw new IllegalArgumentException("no such escape: \\" + e);
                    }
                }
                words.add(bytes.toByteArray());
            } else {
                int start = i;
                while (i < n && !Character.isWhitespace(line.charAt(i)) && line.charAt(i) != '#') {
                    i++;
                }
                words.add(line.substring(start, i));
            }
        }
        return words;
    }

    /** Bytes as a script writes them, for messages. */
    static String quote(byte[] data, int length) {
        StringBuilder out = new StringBuilder("\"");
        for (int i = 0; i < length; i++) {
            int c = data[i] & 0xFF;
            switch (c) {
                case '\r': out.append("\\r"); break;
                case '\n': out.append("\\n"); break;
                case '\t': out.append("\\t"); break;
                case '\\': out.append("\\\\"); break;
                case '"': out.append("\\\""); break;
                default:
                    if (c < 0x20 || c >= 0x7F) {
                        out.append(String.format("\\x%02X", c));
                    } else {
                        out.append((char) c);
                    }
            }
        }
        return out.append('"').toString();
    }

    /** Builds a script step by step; each method adds one step. */
    public static final class Builder {
        private final List<Step> steps = new ArrayList<>();
        private Duration timeout = DEFAULT_TIMEOUT;
        private int lineNumber;

        private Builder() {}

        private String source(String text) {
            return (lineNumber > 0 ? "line " + lineNumber + ": " : "") + text;
        }

        private Builder add(Kind kind, byte[] bytes, Duration time, List<String> lines, List<Boolean> levels,
                String text) {
            steps.add(new Step(kind, bytes, time, lines, levels, "step " + (steps.size() + 1) + " (" + source(text)
                    + ")"));
            return this;
        }

        /**
         * Sets how long the later {@code expect} and {@code wait-lines} steps wait unless told
         * otherwise ({@link DeviceScript#DEFAULT_TIMEOUT} to begin with).
         *
         * @param time the time
         * @return this builder
         */
        public Builder timeout(Duration time) {
            timeout = Objects.requireNonNull(time, "time");
            return this;
        }

        /**
         * Expects exactly these bytes next, within the script's timeout.
         *
         * @param text the bytes, as ISO-8859-1 characters
         * @return this builder
         */
        public Builder expect(String text) {
            return expect(text.getBytes(StandardCharsets.ISO_8859_1), null);
        }

        /**
         * Expects exactly these bytes next, within {@code within} (null: the script's timeout).
         *
         * @param bytes the bytes
         * @param within how long the device waits for them
         * @return this builder
         */
        public Builder expect(byte[] bytes, Duration within) {
            Duration time = within == null ? timeout : within;
            return add(Kind.EXPECT, bytes.clone(), time, List.of(), List.of(), "expect " + quote(bytes, bytes.length)
                    + (within == null ? "" : " within " + within.toMillis() + "ms"));
        }

        /**
         * Sends these bytes.
         *
         * @param text the bytes, as ISO-8859-1 characters
         * @return this builder
         */
        public Builder reply(String text) {
            return reply(text.getBytes(StandardCharsets.ISO_8859_1));
        }

        /**
         * Sends these bytes.
         *
         * @param bytes the bytes
         * @return this builder
         */
        public Builder reply(byte[] bytes) {
            return add(Kind.REPLY, bytes.clone(), null, List.of(), List.of(), "reply " + quote(bytes, bytes.length));
        }

        /**
         * Pauses.
         *
         * @param time how long
         * @return this builder
         */
        public Builder delay(Duration time) {
            return add(Kind.DELAY, null, Objects.requireNonNull(time), List.of(), List.of(),
                    "delay " + time.toMillis() + "ms");
        }

        /**
         * Sends a break.
         *
         * @param time how long the line is held in the break
         * @return this builder
         */
        public Builder sendBreak(Duration time) {
            return add(Kind.SEND_BREAK, null, Objects.requireNonNull(time), List.of(), List.of(),
                    "send-break " + time.toMillis() + "ms");
        }

        /**
         * Sets one line: DTR or RTS of the device's port, or, for a device on a kit's end, an
         * input line of the other side (CTS, DSR, CD, RI) forced to the level, as a modem drives
         * the lines its host sees.
         *
         * @param line the line's name
         * @param on its level
         * @return this builder
         */
        public Builder setLine(String line, boolean on) {
            return lines(Kind.SET_LINES, List.of(line), List.of(on), null);
        }

        /**
         * Waits until an input line of the device's port (CTS, DSR, CD, RI) has the level.
         *
         * @param line the line's name
         * @param on the level waited for
         * @param within how long (null: the script's timeout)
         * @return this builder
         */
        public Builder waitLine(String line, boolean on, Duration within) {
            return lines(Kind.WAIT_LINES, List.of(line), List.of(on), within);
        }

        private Builder lines(Kind kind, List<String> lines, List<Boolean> levels, Duration within) {
            StringBuilder text = new StringBuilder(kind == Kind.SET_LINES ? "set-lines" : "wait-lines");
            List<String> names = new ArrayList<>();
            for (int i = 0; i < lines.size(); i++) {
                String line = lines.get(i).toUpperCase(Locale.ROOT);
                boolean output = line.equals("DTR") || line.equals("RTS");
                boolean input = line.equals("CTS") || line.equals("DSR") || line.equals("CD") || line.equals("RI");
                if (!input && !(output && kind == Kind.SET_LINES)) {
                    String verb = kind == Kind.SET_LINES ? "set" : "wait for";
                    throw new IllegalArgumentException("no such line to " + verb + ": " + lines.get(i));
                }
                names.add(line);
                text.append(' ').append(line).append(levels.get(i) ? " on" : " off");
            }
            Duration time = kind == Kind.WAIT_LINES ? within == null ? timeout : within : null;
            if (within != null) {
                text.append(" within ").append(within.toMillis()).append("ms");
            }
            return add(kind, null, time, List.copyOf(names), List.copyOf(levels), text.toString());
        }

        /**
         * The script.
         *
         * @return the steps so far
         */
        public DeviceScript build() {
            return new DeviceScript(steps);
        }
    }
}
