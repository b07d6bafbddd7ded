// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.tool;

import com.corvid.comm.Rs485Settings;
import com.corvid.comm.SerialPortSettings;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;

/** The words of the command line after the command. */
final class Arguments {
    private final String[] words;
    private int next;
    private SerialPortSettings settings;

    /**
     * The words from {@code start} on, with "--opt=value" taken as "--opt value" and "-b" as
     * "--baud".
     */
    Arguments(String[] words, int start) {
        List<String> split = new ArrayList<>();
        for (int i = start; i < words.length; i++) {
            String word = words[i];
            int equals = word.indexOf('=');
            if (word.startsWith("--") && equals > 2) {
                split.add(word.substring(0, equals));
                split.add(word.substring(equals + 1));
            } else {
                split.add(word.equals("-b") ? "--baud" : word);
            }
        }
        this.words = split.toArray(new String[0]);
        this.next = 0;
    }

    /** True when {@code word} asks for help: "--help" or "-h". */
    static boolean isHelp(String word) {
        return word.equals("--help") || word.equals("-h");
    }

    /** True when any word left asks for help. */
    boolean asksForHelp() {
        return Arrays.stream(words, next, words.length).anyMatch(Arguments::isHelp);
    }

    boolean hasMore() {
        return next < words.length;
    }

    String next() {
        return words[next++];
    }

    String value(String option) throws Halcyon.UsageException {
        if (!hasMore()) {
            throw new Halcyon.UsageException(option + " needs a value");
        }
        return next();
    }

    long longValue(String option, long min) throws Halcyon.UsageException {
        return longValue(option, value(option), min);
    }

    static long longValue(String option, String text, long min) throws Halcyon.UsageException {
        try {
            long v = Long.parseLong(text);
            if (v < min) {
                throw new Halcyon.UsageException(option + " must be at least " + min + ": " + text);
            }
            return v;
        } catch (NumberFormatException e) {
            throw new Halcyon.UsageException(option + " needs a number: " + text);
        }
    }

    double doubleValue(String option) throws Halcyon.UsageException {
        return doubleValue(option, value(option));
    }

    static double doubleValue(String option, String text) throws Halcyon.UsageException {
        try {
            double v = Double.parseDouble(text);
            if (!(v >= 0) || Double.isInfinite(v)) {
                throw new Halcyon.UsageException(option + " needs a number of seconds: " + text);
            }
            return v;
        } catch (NumberFormatException e) {
            throw new Halcyon.UsageException(option + " needs a number of seconds: " + text);
        }
    }

    String port() throws Halcyon.UsageException {
        if (!hasMore() || words[next].startsWith("--")) {
            throw new Halcyon.UsageException("no port given");
        }
        return next();
    }

    Path file() throws Halcyon.UsageException {
        return Paths.get(fileName());
    }

    /** The file word as given: "-" stands for standard input or output. */
    String fileName() throws Halcyon.UsageException {
        if (!hasMore() || words[next].startsWith("--")) {
            throw new Halcyon.UsageException("no file given");
        }
        return next();
    }

    /** "-" in place of a file: standard input or output. */
    static final String STANDARD_STREAM = "-";

    /**
     * Consumes the rest of the words: the line options (and a rate given as a bare number) into
     * {@link #settings()}, and the command's own options, each with a value, into the map
     * returned (by option, in the order given). Anything else is refused.
     */
    Map<String, String> rest(String command, String... own) throws Halcyon.UsageException {
        List<String> line = new ArrayList<>();
        Map<String, String> values = new LinkedHashMap<>();
        List<String> ownOptions = Arrays.asList(own);
        while (hasMore()) {
            String word = next();
            if (ownOptions.contains(word)) {
                values.put(word, value(word));
            } else if (word.equals(RS485)) {
                line.add(word);
            } else if (isLineOption(word)) {
                line.add(word);
                line.add(value(word));
            } else if (isRate(word) && !line.contains("--baud")) {
                line.add("--baud");
                line.add(word);
            } else if (word.startsWith("-")) {
                throw new Halcyon.UsageException("unknown option '" + word + "' for " + command);
            } else {
                throw new Halcyon.UsageException("unexpected argument '" + word + "'");
            }
        }
        settings = new Arguments(line.toArray(new String[0]), 0).settings();
        return values;
    }

    /** A bare number where line options go: the rate ("term PORT 115200"). */
    static boolean isRate(String word) {
        return !word.isEmpty() && word.chars().allMatch(c -> c >= '0' && c <= '9');
    }

    /** Consumes the line options that follow; later calls return the same settings. */
    SerialPortSettings settings() throws Halcyon.UsageException {
        if (settings != null) {
            return settings;
        }
        SerialPortSettings s = SerialPortSettings.DEFAULT;
        boolean rateGiven = false;
        while (hasMore() && (isLineOption(words[next]) || (!rateGiven && isRate(words[next])))) {
            String option = next();
            if (isRate(option)) {
                s = s.withBaudRate(parseNumber("--baud", option));
                rateGiven = true;
                continue;
            }
            if (option.equals(RS485)) {
                s = s.withRs485(Rs485Settings.ENABLED);
                continue;
            }
            String text = value(option);
            switch (option) {
                case "--baud":
                    s = s.withBaudRate(parseNumber(option, text));
                    rateGiven = true;
                    break;
                case "--data":
                    s = s.withDataBits(parseNumber(option, text));
                    break;
                case "--parity":
                    s = s.withParity(parseParity(text));
                    break;
                case "--stop":
                    s = s.withStopBits(parseStopBits(text));
                    break;
                default:
                    s = s.withFlowControl(parseFlow(text));
            }
        }
        settings = s;
        return s;
    }

    /** Fails on anything left over. */
    SerialPortSettings done() throws Halcyon.UsageException {
        SerialPortSettings s = settings();
        if (hasMore()) {
            throw new Halcyon.UsageException("unexpected argument '" + words[next] + "'");
        }
        return s;
    }

    /** The one line option without a value: RS-485 mode with RTS raised while sending. */
    static final String RS485 = "--rs485";

    static boolean isLineOption(String word) {
        return word.equals(RS485) || word.equals("--baud") || word.equals("--data") || word.equals("--parity")
                || word.equals("--stop") || word.equals("--flow");
    }

    /** A positive number that fits the settings (an int); a larger one is refused, not cut down. */
    private static int parseNumber(String option, String text) throws Halcyon.UsageException {
        if (isRate(text)) {
            try {
                long v = Long.parseLong(text);
                if (v > Integer.MAX_VALUE) {
                    throw new Halcyon.UsageException(option + " " + text + " is too high (at most " + Integer.MAX_VALUE + ")");
                }
            } catch (NumberFormatException e) {
                throw new Halcyon.UsageException(option + " " + text + " is too high (at most " + Integer.MAX_VALUE + ")");
            }
        }
        long v = longValue(option, text, Long.MIN_VALUE);
        if (v <= 0) {
            throw new Halcyon.UsageException(option + " must be positive: " + text);
        }
        return (int) v;
    }

    private static SerialPortSettings.Parity parseParity(String text) throws Halcyon.UsageException {
        switch (text.toLowerCase(Locale.ROOT)) {
            case "none":
            case "n":
                return SerialPortSettings.Parity.NONE;
            case "even":
            case "e":
                return SerialPortSettings.Parity.EVEN;
            case "odd":
            case "o":
                return SerialPortSettings.Parity.ODD;
            case "mark":
            case "m":
                return SerialPortSettings.Parity.MARK;
            case "space":
            case "s":
                return SerialPortSettings.Parity.SPACE;
            default:
                throw new Halcyon.UsageException(
                        "unknown parity '" + text + "' (none, even, odd, mark or space)");
        }
    }

    private static SerialPortSettings.StopBits parseStopBits(String text) throws Halcyon.UsageException {
        switch (text) {
            case "1":
                return SerialPortSettings.StopBits.ONE;
            case "1.5":
                return SerialPortSettings.StopBits.ONE_POINT_FIVE;
            case "2":
                return SerialPortSettings.StopBits.TWO;
            default:
                throw new Halcyon.UsageException("unknown stop bits '" + text + "' (1, 1.5 or 2)");
        }
    }

    private static SerialPortSettings.FlowControl parseFlow(String text) throws Halcyon.UsageException {
        switch (text.toLowerCase(Locale.ROOT)) {
            case "none":
                return SerialPortSettings.FlowControl.NONE;
            case "rtscts":
                return SerialPortSettings.FlowControl.RTSCTS;
            case "xonxoff":
                return SerialPortSettings.FlowControl.XONXOFF;
            default:
                throw new Halcyon.UsageException("unknown flow control '" + text + "' (none, rtscts or xonxoff)");
        }
    }
}
