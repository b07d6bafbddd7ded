// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.tool;

import com.corvid.comm.SerialPortSettings;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;

/** The command line of one terminal session: the line settings and the terminal's own options. */
final class TermOptions {
    static final String USAGE = String.join("\n",
            "usage: halcyon term PORT [RATE] [LINE] [--echo] [--eol cr|lf|crlf] [--hex]",
            "                    [--raw] [--log FILE] [--dtr on|off] [--rts on|off]",
            "Keyboard to PORT, PORT to screen. Ctrl-] (or Ctrl-A q) quits; Ctrl-C and every",
            "other key go to the device. Ctrl-A then: b break, d toggle DTR, r toggle RTS,",
            "c change the rate, e toggle the local echo, v toggle the hex view, l the next",
            "line end, f send a file, s redraw the status line, h list these keys, Ctrl-A",
            "send Ctrl-A.",
            "  --echo           show typed keys locally",
            "  --eol cr|lf|crlf the device's line end: Enter sends it, and it is shown as a",
            "                   new line",
            "  --hex            show received bytes as a hex dump",
            "  --raw            pass the device's control characters to the terminal (by",
            "                   default they are shown as ^X, so the device cannot move the",
            "                   cursor or retitle the window)",
            "  --log FILE       append a raw copy of everything received to FILE",
            "  --dtr on|off     DTR when the port opens (before any byte); likewise --rts",
            "Not on a terminal (input from a pipe), it copies input to PORT and PORT to",
            "output, and ends at the end of input once the device has been quiet for "
                    + TermBridge.PIPE_QUIET_MILLIS + " ms.",
            Halcyon.LINE_HELP);

    SerialPortSettings settings = SerialPortSettings.DEFAULT;
    boolean echo;
    TermDisplay.Eol eol = TermDisplay.Eol.NONE;
    boolean hex;
    boolean raw;
    Path log;
    Boolean dtr;
    Boolean rts;

    /** The options after the port name. */
    static TermOptions parse(Arguments args) throws Halcyon.UsageException {
        TermOptions o = new TermOptions();
        List<String> line = new ArrayList<>();
        while (args.hasMore()) {
            String option = args.next();
            switch (option) {
                case "--echo":
                    o.echo = true;
                    break;
                case "--eol":
                    o.eol = TermDisplay.Eol.parse(args.value(option));
                    break;
                case "--hex":
                    o.hex = true;
                    break;
                case "--raw":
                    o.raw = true;
                    break;
                case "--log":
                    o.log = Paths.get(args.value(option));
                    break;
                case "--dtr":
                    o.dtr = onOff(option, args.value(option));
                    break;
                case "--rts":
                    o.rts = onOff(option, args.value(option));
                    break;
                case Arguments.RS485: // a line option without a value
                    line.add(option);
                    break;
                default:
                    if (Arguments.isRate(option) && !line.contains("--baud")) {
                        line.add("--baud"); // the rate as a bare number: "term PORT 115200"
                        line.add(option);
                        break;
                    }
                    if (!option.startsWith("--")) {
                        throw new Halcyon.UsageException("unexpected argument '" + option + "'");
                    }
                    line.add(option);
                    line.add(args.value(option));
            }
        }
        o.settings = new Arguments(line.toArray(new String[0]), 0).done();
        return o;
    }

    private static boolean onOff(String option, String text) throws Halcyon.UsageException {
        switch (text) {
            case "on":
            case "1":
                return true;
            case "off":
            case "0":
                return false;
            default:
                throw new Halcyon.UsageException(option + " needs on or off: " + text);
        }
    }
}
