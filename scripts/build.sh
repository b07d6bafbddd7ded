#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Configures and builds into build/ (or $1), passing the remaining arguments to CMake.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/env.sh"
dir=${1:-$root/build}
shift || true
# HALCYON_CROSS=ON in the environment adds the aarch64 and armhf builds (the test command sets
# it); without them the jar serves this machine and no build/maven is laid out.
# HALCYON_TESTS=OFF leaves out the tests, benchmarks and rig (the demo sets it).
cmake -S "$root" -B "$dir" -G Ninja -DHALCYON_CROSS="${HALCYON_CROSS:-OFF}" \
  -DHALCYON_TESTS="${HALCYON_TESTS:-ON}" "$@" >/dev/null
cmake --build "$dir"
