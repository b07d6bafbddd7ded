#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Frame benchmark: builds (Release) into build-bench/ (or $1) and measures the delimiter framer
# (com.corvid.comm.frame.FrameReader) beside a plain read and a plain read with a Java scan for
# the delimiter, on one pty pair in one run. Not a test: it prints figures.
#   scripts/bench-frame.sh [build-dir] [MiB per reader and round, default 32] [rounds, default 3]
#   [line length, default 64]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/env.sh"
dir=$root/build-bench
if [ $# -gt 0 ] && [ "${1#[0-9]}" = "$1" ]; then
  dir=$1
  shift
fi
mkdir -p "$dir"
"$root/scripts/build.sh" "$dir" -DCMAKE_BUILD_TYPE=Release >"$dir/build.log" 2>&1 || { cat "$dir/build.log" >&2; exit 1; }
exec "$JAVA_HOME/bin/java" -Djava.library.path="$dir/lib" \
  -cp "$dir/java/halcyon-comm.jar:$dir/java/test-classes" com.corvid.comm.frame.FrameBench "$@"
