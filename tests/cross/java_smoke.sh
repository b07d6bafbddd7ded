#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The Java smoke test on a JVM of another architecture: Debian's Java runtime for DEBIAN_ARCH
# in a private sysroot (scripts/cross-sysroot.sh), run under qemu-user with -Xcheck:jni; the
# jar's own library for that platform opens a pty through SerialPort, exchanges bytes and
# closes. Exits 77 (skip), saying why, where qemu-user or the runtime's packages are missing.
#   java_smoke.sh QEMU_ARCH DEBIAN_ARCH JAR TEST_CLASSES
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
qemu=qemu-$1-static
arch=$2
jar=$3
classes=$4
if ! command -v "$qemu" >/dev/null; then
  echo "SKIPPED: $qemu not installed (qemu-user-static; scripts/setup.sh installs it)" >&2
  exit 77
fi
if ! sysroot=$("$root/scripts/cross-sysroot.sh" "$arch"); then
  echo "SKIPPED: no $arch Java runtime to run (see above)" >&2
  exit 77
fi
java=$(ls -d "$sysroot"/usr/lib/jvm/java-17-openjdk-"$arch"/bin/java)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export QEMU_LD_PREFIX=$sysroot XDG_CACHE_HOME=$work/cache
out=$work/out
status=0
"$qemu" "$java" -Xcheck:jni -cp "$jar:$classes" com.corvid.comm.EmulatedSmokeChild >"$out" 2>&1 || status=$?
cat "$out"
if grep -qE "WARNING in native method|FATAL ERROR in native method|WARNING: JNI local refs" "$out"; then
  echo "FAILED: JNI warnings on the $arch JVM"
  exit 1
fi
[ "$status" = 0 ] && grep -q "smoke passed" "$out" || { echo "FAILED: smoke test on the $arch JVM (exit $status)"; exit 1; }
