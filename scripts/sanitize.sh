#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the C++ logic and its tests with a sanitizer and runs them:
#   scripts/sanitize.sh address   ASan + UBSan (build-asan/)
#   scripts/sanitize.sh thread    TSan (build-tsan/)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:?usage: sanitize.sh address|thread}
case "$kind" in
  address) dir=$root/build-asan ;;
  thread) dir=$root/build-tsan ;;
  *) echo "usage: sanitize.sh address|thread" >&2; exit 2 ;;
esac
"$root/scripts/setup.sh"
. "$root/scripts/env.sh"
"$root/scripts/build.sh" "$dir" -DHALCYON_JAVA=OFF -DHALCYON_SANITIZE="$kind" -DCMAKE_BUILD_TYPE=Debug
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
(cd "$dir" && ctest --output-on-failure -j "$(nproc 2>/dev/null || echo 2)")
