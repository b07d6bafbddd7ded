// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Path;
import java.util.List;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** The README's snippets that need Java 21 (virtual threads) compile, for 21. */
class ReadmeSnippetsJava21Test {
    @TempDir
    Path dir;

    @Test
    void everyJava21SnippetCompiles() throws Exception {
        List<String> snippets = ReadmeSnippetsTest.snippets();
        int compiled = 0;
        for (int i = 0; i < snippets.size(); i++) {
            if (snippets.get(i).startsWith(ReadmeSnippetsTest.JAVA_21)) {
                ReadmeSnippetsTest.compile(snippets.get(i), i, "21", dir);
                compiled++;
            }
        }
        assertTrue(compiled > 0, "the README has its Java 21 examples");
    }
}
