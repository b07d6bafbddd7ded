#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The Maven repository under build/maven/: pom, jar, sources and javadoc jars with checksums
# and metadata; then a tiny consumer project resolved and compiled against it by Maven offline,
# with its plugins taken from Debian's local Maven repository (/usr/share/maven-repo).
#   maven_test.sh BUILD_DIR VERSION
set -euo pipefail
build=$(cd "$1" && pwd)
version=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*"; exit 1; }

repo=$build/maven
dir=$repo/com/corvid/halcyon-comm/$version
base=$dir/halcyon-comm-$version
for f in "$base.pom" "$base.jar" "$base-sources.jar" "$base-javadoc.jar" "$repo/com/corvid/halcyon-comm/maven-metadata.xml"; do
  [ -s "$f" ] || fail "${f#$repo/} is missing"
  [ "$(cat "$f.sha1")" = "$(sha1sum "$f" | cut -d' ' -f1)" ] || fail "${f#$repo/}.sha1 does not match"
  [ "$(cat "$f.md5")" = "$(md5sum "$f" | cut -d' ' -f1)" ] || fail "${f#$repo/}.md5 does not match"
done

pom=$(cat "$base.pom")
for want in "<groupId>com.corvid</groupId>" "<artifactId>halcyon-comm</artifactId>" \
            "<version>$version</version>" "<description>" "<name>Apache License, Version 2.0</name>"; do
  grep -qF "$want" <<<"$pom" || fail "the pom lacks $want"
done
grep -q "<dependency>" <<<"$pom" && fail "the pom declares a dependency"
grep -qF "<version>$version</version>" "$repo/com/corvid/halcyon-comm/maven-metadata.xml" \
  || fail "maven-metadata.xml does not list $version"

# The whole listing first: grep -q would stop reading early and fail the pipe.
has_entry() { local entries; entries=$(unzip -Z1 "$1"); grep -qx "$2" <<<"$entries"; }
for jar in "$base.jar" "$base-sources.jar" "$base-javadoc.jar"; do
  has_entry "$jar" META-INF/LICENSE || fail "$(basename "$jar") has no META-INF/LICENSE"
done
cmp -s "$base.jar" "$build/java/halcyon-comm.jar" || fail "the repository's jar is not the built jar"
has_entry "$base.jar" module-info.class || fail "the jar has no module-info.class"
has_entry "$base-sources.jar" com/corvid/comm/SerialPort.java || fail "the sources jar lacks SerialPort.java"
has_entry "$base-javadoc.jar" "com.corvid.comm/com/corvid/comm/SerialPort.html" || fail "the javadoc jar lacks SerialPort.html"
echo "repository layout: passed"

# The consumer: a pom that depends on the artifact and a class that uses it.
debian_repo=/usr/share/maven-repo
plugins=$debian_repo/org/apache/maven/plugins
if ! command -v mvn >/dev/null; then
  echo "SKIPPED consumer build: no mvn (Debian package maven)"
  exit 77
fi
if [ ! -d "$plugins/maven-compiler-plugin/3.10.1" ] || [ ! -d "$plugins/maven-resources-plugin/3.3.0" ]; then
  echo "SKIPPED consumer build: $debian_repo lacks the compiler and resources plugins" \
       "(Debian packages libmaven-compiler-plugin-java, libmaven-resources-plugin-java)"
  exit 77
fi
mkdir -p "$work/consumer/src/main/java/example" "$work/local"
cat >"$work/consumer/pom.xml" <<POM
<project xmlns="http://maven.apache.org/POM/4.0.0">
  <modelVersion>4.0.0</modelVersion>
  <groupId>example</groupId>
  <artifactId>consumer</artifactId>
  <version>1</version>
  <properties>
    <maven.compiler.release>17</maven.compiler.release>
    <project.build.sourceEncoding>UTF-8</project.build.sourceEncoding>
  </properties>
  <repositories>
    <repository><id>halcyon</id><url>file://$repo</url></repository>
  </repositories>
  <dependencies>
    <dependency>
      <groupId>com.corvid</groupId><artifactId>halcyon-comm</artifactId><version>$version</version>
    </dependency>
  </dependencies>
  <build>
    <plugins>
      <plugin><groupId>org.apache.maven.plugins</groupId><artifactId>maven-resources-plugin</artifactId><version>3.3.0</version></plugin>
      <plugin><groupId>org.apache.maven.plugins</groupId><artifactId>maven-compiler-plugin</artifactId><version>3.10.1</version></plugin>
    </plugins>
  </build>
</project>
POM
cat >"$work/consumer/src/main/java/example/Consumer.java" <<'JAVA'
package example;

import com.corvid.comm.PortDiscovery;
import com.corvid.comm.SerialPort;
import com.corvid.comm.SerialPortSettings;

public class Consumer {
    public static void main(String[] args) throws Exception {
        System.out.println("ports: " + PortDiscovery.serialPorts(null));
        SerialPortSettings settings = SerialPortSettings.DEFAULT.withBaudRate(115200);
        if (args.length > 0) {
            try (SerialPort port = SerialPort.open(args[0], settings)) {
                System.out.println("opened " + port.getName());
            }
        }
    }
}
JAVA
# Every repository, central included, is mirrored by Debian's local repository: nothing is
# fetched from a network, and the artifact comes from build/maven/ as declared in the pom.
cat >"$work/settings.xml" <<SETTINGS
<settings>
  <localRepository>$work/local</localRepository>
  <mirrors>
    <mirror><id>debian</id><mirrorOf>*,!halcyon</mirrorOf><url>file://$debian_repo</url></mirror>
  </mirrors>
</settings>
SETTINGS
(cd "$work/consumer" && mvn -B -q -s "$work/settings.xml" compile) >"$work/mvn.log" 2>&1 \
  || { cat "$work/mvn.log"; fail "mvn compile of the consumer"; }
[ -f "$work/consumer/target/classes/example/Consumer.class" ] || fail "the consumer was not compiled"
[ -f "$work/local/com/corvid/halcyon-comm/$version/halcyon-comm-$version.jar" ] \
  || fail "Maven did not resolve halcyon-comm from build/maven"
java -cp "$work/consumer/target/classes:$work/local/com/corvid/halcyon-comm/$version/halcyon-comm-$version.jar" \
  example.Consumer >"$work/run.out" 2>&1 || { cat "$work/run.out"; fail "the consumer does not run"; }
grep -q "^ports: " "$work/run.out" || fail "the consumer printed no port list"
echo "consumer resolved, compiled and ran offline: passed"
