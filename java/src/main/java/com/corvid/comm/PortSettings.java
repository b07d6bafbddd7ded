// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import com.corvid.comm.backend.PortBackend;
import java.io.IOException;
import java.util.ArrayList;
import java.util.List;
import tessera.comm.UnsupportedCommOperationException;

/**
 * Line settings as a transaction, once for every backend: what no device can hold is refused
 * before anything is touched; otherwise the settings are applied and read back, and unless the
 * device holds all of them, the previous settings are put back and the refusal names what the
 * device kept. A pseudo-terminal carries bytes without a frame: it takes data bits and parity
 * without holding them, so those two are not asked of it.
 */
final class PortSettings {
    /** How far a UART's rate may lie from the one asked for, as the native library allows it. */
    private static final double RATE_TOLERANCE = 0.03;

    private final String name;
    private final PortBackend backend;
    /** One change at a time, so that a restore never mixes two transactions. */
    private final Object lock = new Object();
    /** Guarded by lock: whether the settings of the open were applied (the line choices at open count only then). */
    private boolean opened;

    PortSettings(String name, PortBackend backend) {
        this.name = name;
        this.backend = backend;
    }

    /** Refuses settings that no device can hold (a character size outside 5 to 8, a speed of 0 or less). */
    static void checkHoldable(SerialPortSettings settings) throws UnsupportedPortOperationException {
        try {
            SerialPortSettingsCodes.of(settings);
        } catch (UnsupportedCommOperationException e) {
            throw new UnsupportedPortOperationException(e.getMessage(), e);
        }
    }

    void apply(SerialPortSettings wanted) throws IOException {
        checkHoldable(wanted);
        synchronized (lock) {
            SerialPortSettings previous = backend.querySettings();
            try {
                backend.applySettings(wanted);
            } catch (IOException | RuntimeException e) {
                restore(previous, wanted, e);
                throw e;
            }
            SerialPortSettings held = backend.querySettings();
            List<String> kept = differences(wanted, held);
            if (!opened) {
                // DTR and RTS at open are chosen by the open's settings; later ones ignore them.
                opened = true;
                kept.addAll(linesAtOpenDifferences(wanted, held));
            }
            if (!kept.isEmpty()) {
                UnsupportedPortOperationException refusal = new UnsupportedPortOperationException(
                        name + " did not take " + wanted + ": the device kept " + String.join(", ", kept));
                restore(previous, wanted, refusal);
                throw refusal;
            }
        }
    }

    /** Puts the previous settings back; an RS-485 mode the failed change may have turned on goes off again. */
    private void restore(SerialPortSettings previous, SerialPortSettings wanted, Exception failure) {
        SerialPortSettings back = previous;
        if (previous.rs485() == null && wanted.rs485() != null && wanted.rs485().enabled() && rs485TurnedOn()) {
            back = previous.withRs485(Rs485Settings.DISABLED);
        }
        try {
            backend.applySettings(back);
        } catch (IOException | RuntimeException e) {
            failure.addSuppressed(e);
        }
    }

    /** Whether the device holds an RS-485 mode now (the failed change may have turned it on). */
    private boolean rs485TurnedOn() {
        try {
            Rs485Settings now = backend.querySettings().rs485();
            return now != null && now.enabled();
        } catch (IOException | RuntimeException e) {
            return true; // unknown: turn it off to be sure
        }
    }

    /** The line choices at open that the backend did not make as asked. */
    private static List<String> linesAtOpenDifferences(SerialPortSettings wanted, SerialPortSettings held) {
        List<String> kept = new ArrayList<>();
        if (wanted.dtrAtOpen() != held.dtrAtOpen()) {
            kept.add("DTR " + held.dtrAtOpen().text() + " at open");
        }
        if (wanted.rtsAtOpen() != held.rtsAtOpen()) {
            kept.add("RTS " + held.rtsAtOpen().text() + " at open");
        }
        return kept;
    }

    /** What the device holds in place of what was asked, field by field. */
    private List<String> differences(SerialPortSettings wanted, SerialPortSettings held) {
        List<String> kept = new ArrayList<>();
        if (Math.abs((double) held.baudRate() - wanted.baudRate()) > RATE_TOLERANCE * wanted.baudRate()) {
            kept.add(held.baudRate() + " baud");
        }
        if (!backend.isPseudoTerminal()) {
            if (wanted.dataBits() != held.dataBits()) {
                kept.add(held.dataBits() + " data bits");
            }
            if (wanted.parity() != held.parity()) {
                kept.add("parity " + held.parity().name().toLowerCase(java.util.Locale.ROOT));
            }
        }
        // One stop bit or more than one: with 5 data bits the second stop bit is one and a half.
        if ((wanted.stopBits() == SerialPortSettings.StopBits.ONE) != (held.stopBits() == SerialPortSettings.StopBits.ONE)) {
            kept.add(held.stopBits().text() + " stop bits");
        }
        if (wanted.flowControl() != held.flowControl()) {
            kept.add("flow control " + held.flowControl().text());
        }
        if (wanted.errorMarks() != held.errorMarks()) {
            kept.add(held.errorMarks() ? "error marks" : "fast receive");
        }
        if (wanted.dropLinesOnClose() != held.dropLinesOnClose()) {
            kept.add(held.dropLinesOnClose() ? "DTR and RTS dropped at close" : "DTR and RTS kept at close");
        }
        Rs485Settings wantedRs485 = wanted.rs485() != null && wanted.rs485().enabled() ? wanted.rs485() : null;
        Rs485Settings heldRs485 = held.rs485() != null && held.rs485().enabled() ? held.rs485() : null;
        if (!java.util.Objects.equals(wantedRs485, heldRs485)) {
            kept.add(heldRs485 == null ? "RS-485 off" : "RS-485 " + heldRs485);
        }
        return kept;
    }
}
