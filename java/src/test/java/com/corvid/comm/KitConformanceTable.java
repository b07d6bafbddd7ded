// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import com.corvid.comm.conformance.ConformanceTable;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import org.junit.platform.engine.TestExecutionResult;
import org.junit.platform.engine.discovery.DiscoverySelectors;
import org.junit.platform.launcher.Launcher;
import org.junit.platform.launcher.TestExecutionListener;
import org.junit.platform.launcher.TestIdentifier;
import org.junit.platform.launcher.core.LauncherDiscoveryRequestBuilder;
import org.junit.platform.launcher.core.LauncherFactory;

/**
 * Prints the test kit's ports against the conformance rows (each row run on each port, as
 * PortConformanceTest runs it) and the faults each port can inject. Run by hand:
 * {@code java -cp halcyon-comm.jar:test-classes:junit-platform-console-standalone.jar
 * -Djava.library.path=lib com.corvid.comm.KitConformanceTable}.
 */
public final class KitConformanceTable {
    private KitConformanceTable() {}

    public static void main(String[] args) {
        List<String> labels = new ArrayList<>();
        for (KitBackends b : KitBackends.values()) {
            labels.add(b.label());
        }
        System.setProperty("conformance.backend", String.join("|", labels));
        Map<String, Map<String, String>> outcomes = new LinkedHashMap<>();
        for (ConformanceTable.Row row : ConformanceTable.rows()) {
            outcomes.put(row.name(), new LinkedHashMap<>());
        }
        Launcher launcher = LauncherFactory.create();
        launcher.execute(LauncherDiscoveryRequestBuilder.request()
                .selectors(DiscoverySelectors.selectClass(PortConformanceTest.class)).build(),
                new TestExecutionListener() {
                    @Override
                    public void executionFinished(TestIdentifier id, TestExecutionResult result) {
                        String name = id.getDisplayName();
                        int at = name.lastIndexOf(" @ ");
                        if (!id.isTest() || at < 0) {
                            return;
                        }
                        String outcome = result.getStatus() == TestExecutionResult.Status.SUCCESSFUL ? "pass"
                                : result.getStatus() == TestExecutionResult.Status.ABORTED ? "n/a: "
                                + result.getThrowable().map(Throwable::getMessage).orElse("") : "FAIL";
                        Map<String, String> row = outcomes.get(name.substring(0, at));
                        if (row != null) {
                            row.put(name.substring(at + 3), outcome);
                        }
                    }
                });
        StringBuilder out = new StringBuilder("| conformance row | " + String.join(" | ", labels) + " |\n|---|");
        labels.forEach(l -> out.append("---|"));
        out.append('\n');
        for (Map.Entry<String, Map<String, String>> row : outcomes.entrySet()) {
            out.append("| ").append(row.getKey());
            for (String label : labels) {
                out.append(" | ").append(row.getValue().getOrDefault(label, "not run"));
            }
            out.append(" |\n");
        }
        System.out.print(out);
    }
}
