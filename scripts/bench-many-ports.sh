#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Many-ports benchmark: 1,000 pty ports read at once, a reader each (virtual threads on 4
# carriers, platform threads), beside one C epoll loop over all of them and pyserial, in one
# run, with the pinning events of the flight recorder. Builds (Release) into build-bench/ (or
# $1); with --before TREE, also the earlier checkout TREE (in TREE/build), whose Java rows run
# alternating with this tree's. Needs a JDK 21 or later (the newest in /usr/lib/jvm, or
# $HALCYON_NEW_JDK); without one it says SKIPPED.
#   scripts/bench-many-ports.sh [build-dir] [--before TREE] [--ports N] [--kib N] [--carriers N]
#                               [--feeders N] [--rounds N] [--deadline S] [--jfr-dir DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/bench-builds.sh"
bench_parse "$root" "$@"
jdk=$(bench_new_jdk) || { echo "SKIPPED: no JDK 21 or later is installed (set HALCYON_NEW_JDK to one)"; exit 77; }
bench_java_builds "$root" "$dir" "$jdk" 21 "$root/java/src/test21/java/com/corvid/comm/ManyPortsBench.java"
exec "$dir/tests/many_ports_bench" --java "$jdk/bin/java" "${bench_java_args[@]}" \
  --pyserial "$root/tests/bench/pyserial_peer.py" "${bench_args[@]}"
