// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import com.corvid.comm.conformance.Backend;
import com.corvid.comm.conformance.ConformanceTable;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.stream.Stream;
import org.junit.jupiter.api.DynamicNode;
import org.junit.jupiter.api.TestFactory;
import org.junit.jupiter.api.io.TempDir;

/**
 * The port contract on every backend of this machine: the conformance table's rows on a native
 * pseudo-terminal (opened by name, and followed through a link), RFC 2217 through halcyon serve
 * and ser2net, raw TCP through both, and the test kit's loopback and pure-Java null modem. A
 * backend whose server is not installed is skipped with the reason.
 */
class PortConformanceTest {
    @TempDir
    Path dir;

    @TestFactory
    Stream<DynamicNode> table() {
        List<Backend> backends = new ArrayList<>(List.of(ConformanceBackends.values()));
        backends.addAll(List.of(KitBackends.values()));
        return ConformanceTable.tests(backends, dir);
    }
}
