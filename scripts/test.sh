#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The test command: installs what it needs, builds, runs every test (C++ and Java on a real
# JVM with -Xcheck:jni), then builds and runs the C++ tests under ASan + UBSan.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
. "$root/scripts/env.sh"
jobs=$(nproc 2>/dev/null || echo 2)
HALCYON_CROSS=ON "$root/scripts/build.sh" "$root/build"
(cd "$root/build" && ctest --output-on-failure -j "$jobs")
"$root/scripts/sanitize.sh" address
