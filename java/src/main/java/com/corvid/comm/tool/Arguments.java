// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.tool;

import com.corvid.comm.Rs485Settings;
import com.corvid.comm.SerialPortSettings;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.Locale;

/** The words of the command line after the command. */
final class Arguments {
    private final String[] words;
    private int next;
    private SerialPortSettings settings;

    Arguments(String[] words, int start) {
        this.words = words;
        this.next = start;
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
        String text = value(option);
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
        String text = value(option);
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
        if (!hasMore() || words[next].startsWith("--")) {
            throw new Halcyon.UsageException("no file given");
        }
        return Paths.get(next());
    }

    /** Consumes the line options that follow; later calls return the same settings. */
    SerialPortSettings settings() throws Halcyon.UsageException {
        if (settings != null) {
            return settings;
        }
        SerialPortSettings s = SerialPortSettings.DEFAULT;
        while (hasMore() && isLineOption(words[next])) {
            String option = next();
            if (option.equals(RS485)) {
                s = s.withRs485(Rs485Settings.ENABLED);
                continue;
            }
            String text = value(option);
            switch (option) {
                case "--baud":
                    s = s.withBaudRate((int) Math.min(Integer.MAX_VALUE, parseNumber(option, text)));
                    break;
                case "--data":
                    s = s.withDataBits((int) Math.min(Integer.MAX_VALUE, parseNumber(option, text)));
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

    private static long parseNumber(String option, String text) throws Halcyon.UsageException {
        try {
            long v = Long.parseLong(text);
            if (v <= 0) {
                throw new Halcyon.UsageException(option + " must be positive: " + text);
            }
            return v;
        } catch (NumberFormatException e) {
            throw new Halcyon.UsageException(option + " needs a number: " + text);
        }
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
