#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Asynchronous-API benchmark: received throughput and the 1-byte round trip of the port's
# futures and publisher beside its blocking calls, over pty pairs, in one run per JVM: on the
# build's JDK (17: the calls run on the halcyon-async pool) and, where a JDK 21 or later is
# installed ($HALCYON_NEW_JDK, or the newest in /usr/lib/jvm), on it with virtual threads and
# with them turned off. Builds (Release) into build-bench/ (or $1). Not a test: it prints figures.
#   scripts/bench-async.sh [build-dir] [--mib N] [--trips N]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/bench-builds.sh"
dir=$root/build-bench
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then
  dir=$1
  shift
fi
bench_build "$root" "$dir"
run() {
  local jdk=$1
  shift
  "$jdk/bin/java" --enable-native-access=ALL-UNNAMED -Djava.library.path="$dir/lib" "$@" \
    -cp "$dir/java/halcyon-comm.jar:$dir/java/test-classes" com.corvid.comm.AsyncBench "${args[@]}"
  echo
}
args=("$@")
run "$JAVA_HOME"
if jdk=$(bench_new_jdk); then
  run "$jdk"
  echo "(virtual threads turned off:)"
  run "$jdk" -Dcom.corvid.comm.virtualThreads=false
else
  echo "No JDK 21 or later installed: the virtual-thread run is left out."
fi
