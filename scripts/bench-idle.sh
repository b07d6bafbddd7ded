#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Idle benchmark: threads, wake-ups a second, CPU, resident and native memory and Java heap of a
# whole process with 1, 100 and 1,000 idle ports (open, with a listener, with a blocked read, on
# a platform or a virtual thread) through the Java API, beside a bare JVM, a minimal C poll loop
# and pyserial, in one run. Builds (Release) into build-bench/ (or $1); with --before TREE, also
# the earlier checkout TREE (in TREE/build), whose Java rows run beside this tree's, with the same
# benchmark class. The virtual-thread rows run on the newest JDK 21 or later (in /usr/lib/jvm, or
# $HALCYON_NEW_JDK); without one they are left out.
#   scripts/bench-idle.sh [build-dir] [--before TREE] [--ports 1,100,1000] [--seconds S] [--nmt 0|1]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/bench-builds.sh"
bench_parse "$root" "$@"
new=()
if jdk=$(bench_new_jdk); then
  new=(--java21 "$jdk/bin/java")
fi
bench_java_builds "$root" "$dir" "$JAVA_HOME" 17 "$root/java/src/test/java/com/corvid/comm/IdleBench.java"
exec "$dir/tests/idle_bench" --java "$JAVA_HOME/bin/java" "${bench_java_args[@]}" "${new[@]}" \
  --pyserial "$root/tests/bench/pyserial_peer.py" "${bench_args[@]}"
