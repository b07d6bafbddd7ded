#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The jar as an OSGi bundle in Debian's Apache Felix: a probe bundle that imports the jar's
# exported packages lists the serial ports, reads both versions and sends a byte over a
# virtual null-modem cable from its activator, so the bundle must resolve (exports, Java 17
# capability), its Bundle-NativeCode must match this platform and the native library must load
# inside the framework; on a platform it carries nothing for, it must resolve all the same.
# Skips (77) without libfelix-framework-java.
#   osgi_test.sh JAVA_HOME JAR [FELIX_JAR]
set -euo pipefail
java_home=$1
jar=$(readlink -f "$2")
felix=${3:-/usr/share/java/org.apache.felix.framework.jar}
here=$(cd "$(dirname "$0")" && pwd)
[ -f "$felix" ] || { echo "SKIPPED: $felix not found (Debian package libfelix-framework-java)"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*"; exit 1; }
export XDG_CACHE_HOME=$work/cache

mkdir -p "$work/probe/probe"
cat >"$work/probe/probe/Activator.java" <<'JAVA'
package probe;

import com.corvid.comm.HalcyonLibrary;
import com.corvid.comm.PortDiscovery;
import com.corvid.comm.SerialPort;
import com.corvid.comm.testing.VirtualNullModem;
import org.osgi.framework.BundleActivator;
import org.osgi.framework.BundleContext;
import org.osgi.framework.FrameworkUtil;

public class Activator implements BundleActivator {
    @Override
    public void start(BundleContext context) throws Exception {
        System.out.println("probe: HalcyonLibrary from bundle "
                + FrameworkUtil.getBundle(HalcyonLibrary.class).getSymbolicName());
        System.out.println("probe: version " + HalcyonLibrary.version() + ", native version "
                + HalcyonLibrary.nativeVersion() + ", loaded from " + HalcyonLibrary.nativeLocation());
        System.out.println("probe: serial ports " + PortDiscovery.serialPorts());
        try (VirtualNullModem cable = VirtualNullModem.open();
                SerialPort a = SerialPort.open(cable.endA());
                SerialPort b = SerialPort.open(cable.endB())) {
            a.write(new byte[] {42}, 0, 1);
            byte[] got = new byte[1];
            int n = b.read(got, 0, 1, 5000);
            if (n != 1 || got[0] != 42) {
                throw new IllegalStateException("the byte sent over the cable did not arrive: " + n);
            }
            System.out.println("probe: one byte through a virtual null-modem cable");
        }
    }

    @Override
    public void stop(BundleContext context) {}
}
JAVA
cat >"$work/probe.mf" <<'MF'
Bundle-ManifestVersion: 2
Bundle-SymbolicName: example.probe
Bundle-Version: 1.0.0
Bundle-Activator: probe.Activator
Import-Package: com.corvid.comm;version="[0.1,1)",
 com.corvid.comm.testing;version="[0.1,1)",
 org.osgi.framework
MF
"$java_home/bin/javac" -Xlint:all -Werror --release 17 -cp "$jar:$felix" -d "$work/probe-classes" \
  "$work/probe/probe/Activator.java" || fail "the probe bundle does not compile"
"$java_home/bin/jar" --create --file "$work/probe.jar" --manifest "$work/probe.mf" -C "$work/probe-classes" .

# Felix 4 reaches into java.base by reflection (its URL handlers and boot delegation loader);
# Java 17 allows that only when opened. Our bundle itself needs nothing opened.
opens=(--add-opens java.base/java.net=ALL-UNNAMED --add-opens java.base/java.security=ALL-UNNAMED
       --add-opens java.base/java.lang=ALL-UNNAMED)
"$java_home/bin/java" "${opens[@]}" -cp "$felix" "$here/OsgiLaunch.java" "$work/felix-cache" "$jar" \
  "$work/probe.jar" >"$work/out" 2>&1 || { cat "$work/out"; fail "the bundles did not start in Felix"; }
cat "$work/out"
expect() { grep -qF -- "$1" "$work/out" || fail "missing from the output: $1"; }
version=$(unzip -p "$jar" com/corvid/comm/halcyon-comm.version)
expect "probe: HalcyonLibrary from bundle com.corvid.comm"
expect "probe: version $version, native version $version, loaded from "
expect "probe: serial ports ["
expect "probe: one byte through a virtual null-modem cable"
expect "imports com.corvid.comm from com.corvid.comm $version"
expect "imports com.corvid.comm.testing from com.corvid.comm $version"
expect "com.corvid.comm: active"
expect "example.probe: active"
expect "loaded from HalcyonSerialParallel (Bundle-NativeCode)"
expect "after the update com.corvid.comm: active"
expect "after the update example.probe: active"

# The framework's choice of clause on each platform (os.arch faked, the jar's bundle alone, as
# the library of another architecture cannot be loaded here): the platform's library where the
# jar carries one (native/platforms), else none, the optional last clause letting it resolve.
carried=$(unzip -p "$jar" native/platforms)
for arch in aarch64 arm mips; do
  want=none foreign=(--foreign)
  if grep -qx "linux-$arch" <<<"$carried"; then
    want=native/linux-$arch/ foreign=()
  fi
  "$java_home/bin/java" -Dos.arch="$arch" "${opens[@]}" -cp "$felix" "$here/OsgiLaunch.java" "${foreign[@]}" \
    "$work/felix-cache-$arch" "$jar" >"$work/$arch.out" 2>&1 \
    || { cat "$work/$arch.out"; fail "the bundle on linux-$arch"; }
  grep -qF "com.corvid.comm: active" "$work/$arch.out" || { cat "$work/$arch.out"; fail "not active on linux-$arch"; }
  chosen=$(sed -n 's/.*Bundle-NativeCode gives for this platform: //p' "$work/$arch.out")
  case $want in
    none) [ "$chosen" = null ] || fail "linux-$arch was given $chosen" ;;
    *) [[ $chosen == */$want* ]] || fail "linux-$arch was given $chosen, not its $want" ;;
  esac
  echo "linux-$arch: bundle active, Bundle-NativeCode gives ${chosen#"$work"/}"
done
echo "osgi: passed"
