#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The jar as a module and on the class path: `halcyon selftest` runs from the module path
# (java -p JAR -m com.corvid.comm) and from the class path; a consumer module compiles against
# the exported API and is refused the tool's package, which the module does not export.
#   module_test.sh JAVA_HOME JAR
set -euo pipefail
java_home=$1
jar=$(readlink -f "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*"; exit 1; }
export XDG_CACHE_HOME=$work/cache

selftest() {
  local how=$1
  shift
  "$java_home/bin/java" "$@" selftest --bytes 4096 >"$work/out" 2>&1 || { cat "$work/out"; fail "selftest on the $how"; }
  grep -q "selftest passed" "$work/out" || { cat "$work/out"; fail "selftest on the $how did not pass"; }
  echo "selftest on the $how: passed"
}
selftest "module path" -p "$jar" -m com.corvid.comm
selftest "module path, main class named" -p "$jar" -m com.corvid.comm/com.corvid.comm.tool.Halcyon
selftest "class path" -cp "$jar" com.corvid.comm.tool.Halcyon
selftest "class path, java -jar" -jar "$jar"

descriptor=$("$java_home/bin/jar" --describe-module --file "$jar")
exports=$(grep '^exports ' <<<"$descriptor" | sort | tr '\n' ' ')
[ "$exports" = "exports com.corvid.comm exports com.corvid.comm.frame exports com.corvid.comm.testing exports tessera.comm " ] \
  || fail "the module exports: $exports"

mkdir -p "$work/app/example"
cat >"$work/app/module-info.java" <<'JAVA'
module example.app {
    requires com.corvid.comm;
}
JAVA
cat >"$work/app/example/App.java" <<'JAVA'
package example;

import com.corvid.comm.SerialPort;
import com.corvid.comm.testing.VirtualNullModem;

public class App {
    public static void main(String[] args) throws Exception {
        try (VirtualNullModem cable = VirtualNullModem.open();
                SerialPort a = SerialPort.open(cable.endA());
                SerialPort b = SerialPort.open(cable.endB())) {
            a.write(new byte[] {42}, 0, 1);
            byte[] got = new byte[1];
            int n = b.read(got, 0, 1, 5000);
            System.out.println(n == 1 && got[0] == 42 ? "module app: byte through" : "module app: FAILED");
        }
    }
}
JAVA
"$java_home/bin/javac" -Xlint:all -Werror -p "$jar" -d "$work/app-classes" \
  "$work/app/module-info.java" "$work/app/example/App.java" || fail "a consumer module does not compile"
"$java_home/bin/java" -p "$jar:$work/app-classes" -m example.app/example.App >"$work/app.out" 2>&1 \
  || { cat "$work/app.out"; fail "the consumer module does not run"; }
grep -q "module app: byte through" "$work/app.out" || { cat "$work/app.out"; fail "the consumer module"; }
echo "consumer module: passed"

cat >"$work/app/example/App.java" <<'JAVA'
package example;

public class App {
    public static void main(String[] args) {
        com.corvid.comm.tool.Halcyon.main(args);
    }
}
JAVA
if "$java_home/bin/javac" -p "$jar" -d "$work/app-classes2" "$work/app/module-info.java" \
     "$work/app/example/App.java" >"$work/javac.out" 2>&1; then
  fail "a consumer module compiles against the tool's package, which is not exported"
fi
grep -q "is not visible\|does not export" "$work/javac.out" || { cat "$work/javac.out"; fail "unexpected javac error"; }
echo "the tool's package stays internal: passed"
