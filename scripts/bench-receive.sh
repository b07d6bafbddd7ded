#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Receive benchmark: builds (Release) into build-bench/ (or $1) and measures the receive path
# beside minimal C poll/read loops and pyserial on pty pairs, in one run. Not a test: it prints
# figures. HALCYON_BENCH=transmit_bench or idle_bench runs the transmit or idle benchmark
# instead (scripts/bench-transmit.sh, scripts/bench-idle.sh).
#   scripts/bench-receive.sh [build-dir] [--mib N] [--runs N] [--ports N] [--sections speed|all]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/env.sh"
dir=$root/build-bench
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then
  dir=$1
  shift
fi
mkdir -p "$dir"
"$root/scripts/build.sh" "$dir" -DCMAKE_BUILD_TYPE=Release >"$dir/build.log" 2>&1 || { cat "$dir/build.log" >&2; exit 1; }
exec "$dir/tests/${HALCYON_BENCH:-receive_bench}" \
  --java "$JAVA_HOME/bin/java" \
  --classpath "$dir/java/halcyon-comm.jar:$dir/java/test-classes" \
  --libpath "$dir/lib" \
  --pyserial "$root/tests/bench/pyserial_peer.py" "$@"
