#!/usr/bin/env bash
# The main job: installs what it needs, builds everything and runs the demo over a virtual
# serial link (pty pairs), no hardware needed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
. "$root/scripts/env.sh"
"$root/scripts/build.sh" "$root/build"
java -Djava.library.path="$root/build/lib" -cp "$root/build/java/halcyon-comm.jar" \
  com.corvid.comm.OpenCloseDemo
