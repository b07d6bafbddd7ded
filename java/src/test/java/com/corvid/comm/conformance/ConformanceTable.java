// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.conformance;

import static org.junit.jupiter.api.Assertions.fail;

import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;
import org.junit.jupiter.api.Assertions;
import org.junit.jupiter.api.DynamicContainer;
import org.junit.jupiter.api.DynamicNode;
import org.junit.jupiter.api.DynamicTest;

/**
 * The port contract as one table: each row runs on each backend as its own test, named
 * "row @ backend", on a fresh port and device. A row that a backend cannot do asserts the typed
 * refusal instead; a row whose device side cannot be played there (a UART that cannot hang up)
 * is aborted with the reason.
 */
public final class ConformanceTable {
    /** The longest a row may take, with its connect and close; a guard against a hang. */
    private static final Duration ROW_LIMIT = Duration.ofSeconds(90);

    private ConformanceTable() {}

    /** What a row does with a connection. */
    @FunctionalInterface
    public interface Body {
        /**
         * Runs the row.
         *
         * @param c the port and its device
         * @param t what the backend is expected to do
         * @throws Exception the row failed
         */
        void run(Backend.Connection c, Backend.Traits t) throws Exception;
    }

    /**
     * One row of the table.
     *
     * @param name the row's name in the test report
     * @param body what it asserts
     */
    public record Row(String name, Body body) {}

    /**
     * Every row.
     *
     * @return the rows, reads first
     */
    public static List<Row> rows() {
        List<Row> rows = new ArrayList<>();
        rows.addAll(ReadRows.ROWS);
        rows.addAll(MinimumReadRows.ROWS);
        rows.addAll(WriteRows.ROWS);
        rows.addAll(LineRows.ROWS);
        rows.addAll(EndRows.ROWS);
        return rows;
    }

    /**
     * The table: one container per backend, one test per row in it. For a run by hand, the
     * system properties {@code conformance.backend} and {@code conformance.row} keep only the
     * backends and rows whose names contain their value (or one of its parts between '|').
     *
     * @param backends the backends
     * @param dir where backends keep their logs and configuration
     * @return the tests
     */
    public static Stream<DynamicNode> tests(List<? extends Backend> backends, Path dir) {
        return backends.stream().filter(b -> wanted("conformance.backend", b.label()))
                .map(b -> DynamicContainer.dynamicContainer(b.label(), rows().stream()
                        .filter(r -> wanted("conformance.row", r.name()))
                        .map(r -> DynamicTest.dynamicTest(r.name() + " @ " + b.label(), () -> run(r, b, dir)))));
    }

    /** True when the property is unset or one of its '|'-separated parts is in {@code name}. */
    private static boolean wanted(String property, String name) {
        for (String part : System.getProperty(property, "").split("\\|", -1)) {
            if (name.contains(part)) {
                return true;
            }
        }
        return false;
    }

    private static void run(Row row, Backend backend, Path dir) {
        Assertions.assertTimeoutPreemptively(ROW_LIMIT, () -> {
            Backend.Connection c = backend.connect(dir);
            try {
                row.body().run(c, backend.traits());
            } catch (AssertionError | Exception e) {
                String log = c.device().log();
                if (!log.isEmpty()) {
                    e.addSuppressed(new Exception("server log:\n" + log));
                }
                throw e;
            } finally {
                closeBounded(c);
            }
        }, () -> row.name() + " @ " + backend.label() + " hung");
    }

    /** Closes the connection, failing if the close itself hangs. */
    private static void closeBounded(Backend.Connection c) throws InterruptedException {
        Thread closer = new Thread(c::close, "conformance close");
        closer.setDaemon(true);
        closer.start();
        closer.join(TimeUnit.MILLISECONDS.toMillis(Rows.HANG_MILLIS * 2L));
        if (closer.isAlive()) {
            fail("closing the port and its device hung");
        }
    }
}
