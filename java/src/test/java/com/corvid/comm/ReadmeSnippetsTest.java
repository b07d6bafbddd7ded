// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import java.util.spi.ToolProvider;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * Every Java snippet of the README compiles against the jar, warning-free, as written. A
 * snippet that declares a class is compiled as it stands; any other is a sequence of
 * statements, which is compiled as the body of a method that may throw anything, with its
 * import lines put above the class.
 */
class ReadmeSnippetsTest {
    private static final Path SOURCE = Paths.get(System.getProperty("halcyon.test.source"));
    private static final Path JAR = Paths.get(System.getProperty("halcyon.test.build"), "java", "halcyon-comm.jar");
    private static final Pattern JAVA_BLOCK = Pattern.compile("(?ms)^```java\\n(.*?)^```");
    private static final Pattern DECLARES_CLASS =
            Pattern.compile("(?m)^(public |final |abstract )*(class|record|interface|enum) ");

    @TempDir
    Path dir;

    static List<String> snippets() throws IOException {
        String readme = Files.readString(SOURCE.resolve("README.md"), StandardCharsets.UTF_8);
        List<String> found = new ArrayList<>();
        Matcher m = JAVA_BLOCK.matcher(readme);
        while (m.find()) {
            found.add(m.group(1));
        }
        return found;
    }

    /**
     * The compilation unit for snippet {@code index}: itself, or its statements in a method that
     * declares only IOException (every failure of the API is one) and InterruptedException.
     */
    static String compilationUnit(String snippet, String className) {
        if (DECLARES_CLASS.matcher(snippet).find()) {
            return snippet;
        }
        StringBuilder imports = new StringBuilder();
        StringBuilder body = new StringBuilder();
        for (String line : snippet.split("\n", -1)) {
            (line.startsWith("import ") ? imports : body).append(line).append('\n');
        }
        return imports + "\nclass " + className
                + " {\n    static void snippet() throws java.io.IOException, InterruptedException {\n" + body
                + "    }\n}\n";
    }

    @Test
    void theMavenCoordinatesNameThisVersion() throws IOException {
        String readme = Files.readString(SOURCE.resolve("README.md"), StandardCharsets.UTF_8);
        assertTrue(readme.contains("<artifactId>halcyon-comm</artifactId>\n  <version>" + HalcyonLibrary.version()
                + "</version>"), "the README's dependency names version " + HalcyonLibrary.version());
        assertTrue(readme.contains("com.corvid:halcyon-comm:" + HalcyonLibrary.version()), "the Gradle line too");
    }

    /** The first line of a snippet that needs Java 21: compiled by the tests that run on one. */
    static final String JAVA_21 = "// Java 21 and later";

    @Test
    void everyJavaSnippetCompiles() throws Exception {
        List<String> snippets = snippets();
        assertTrue(snippets.size() >= 3, "the README has its Java examples: " + snippets.size());
        for (int i = 0; i < snippets.size(); i++) {
            if (!snippets.get(i).startsWith(JAVA_21)) {
                compile(snippets.get(i), i, "17", dir);
            }
        }
    }

    /** Compiles snippet {@code index} (counted from 0) for {@code release}, in a directory under {@code dir}. */
    static void compile(String snippet, int index, String release, Path dir) throws IOException {
        ToolProvider javac = ToolProvider.findFirst("javac").orElseThrow();
        Matcher declared = Pattern.compile("(?m)^(?:public |final )*class (\\w+)").matcher(snippet);
        String className = declared.find() ? declared.group(1) : "ReadmeSnippet" + index;
        Path source = Files.createDirectories(dir.resolve("s" + index)).resolve(className + ".java");
        Files.writeString(source, compilationUnit(snippet, className), StandardCharsets.UTF_8);
        ByteArrayOutputStream errors = new ByteArrayOutputStream();
        PrintStream out = new PrintStream(errors, true, StandardCharsets.UTF_8);
        int rc = javac.run(out, out, "--release", release, "-Xlint:all", "-Werror", "-proc:none", "-cp",
                JAR.toString(), "-d", dir.resolve("classes" + index).toString(), source.toString());
        assertEquals(0, rc, "README snippet " + (index + 1) + " does not compile:\n" + snippet + "\n"
                + errors.toString(StandardCharsets.UTF_8));
    }
}
