#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The main job: installs what it needs (no test tools), builds the library, the jar and the
# tool (no tests), walks through a port's open and close, and runs `halcyon selftest`: two
# serial ports joined by a virtual null-modem cable (pty pairs), every byte checked at several
# line settings, throughput and latency printed. No hardware needed. Other halcyon commands can
# be given instead, e.g. scripts/demo.sh list
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" demo
. "$root/scripts/env.sh"
HALCYON_TESTS=OFF "$root/scripts/build.sh" "$root/build"
jar="$root/build/java/halcyon-comm.jar"
if [ $# -eq 0 ]; then
  # A port's life first (open, a second open refused, close, open again), then the self-test.
  java -cp "$jar" com.corvid.comm.tool.OpenCloseDemo
  echo
  set -- selftest
fi
exec java -jar "$jar" "$@"
