#!/usr/bin/env bash
# The main job: installs what it needs, builds everything and runs `halcyon selftest`: two
# serial ports joined by a virtual null-modem cable (pty pairs), every byte checked at several
# line settings, throughput and latency printed. No hardware needed. Other halcyon commands can
# be given instead, e.g. scripts/demo.sh list
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
. "$root/scripts/env.sh"
"$root/scripts/build.sh" "$root/build"
if [ $# -eq 0 ]; then
  set -- selftest
fi
exec java -jar "$root/build/java/halcyon-comm.jar" "$@"
