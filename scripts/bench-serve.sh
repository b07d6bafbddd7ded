#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Many ports in one server, in one run on the same pseudo-terminals: halcyon serve --config with
# an owner and a raw watcher on each port, the same without watchers, and ser2net (when
# installed) with an owner on each. Every port carries MiB each way at once; every byte is
# checked at the owner, the watcher and the device. Rows: aggregate throughput each way, the
# server's threads (most seen) and peak resident memory. Needs a build (scripts/build.sh).
# SERVE_BENCH_SERVER_OPTIONS="-Xmx96m" gives the server JVM options (a heap limit, say).
#   scripts/bench-serve.sh [build-dir] [ports, default 100] [MiB per port each way, default 4]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
ports=${2:-100}
mib=${3:-4}
ser2net=$(command -v ser2net || true)
[ -n "$ser2net" ] || echo "ser2net is not installed: its row is left out" >&2
exec java -Djava.library.path="$build/lib" -cp "$build/java/halcyon-comm.jar:$build/java/test-classes" \
  com.corvid.comm.ServeBench "$build" "$ports" "$mib" ${ser2net:+"$ser2net"}
