#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Formats the C++ sources with clang-format; with --check, only reports files that differ.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mapfile -t files < <(cd "$root" && git ls-files '*.cpp' '*.h' '*.c')
cd "$root"
if [ "${1:-}" = --check ]; then
  clang-format --dry-run --Werror "${files[@]}"
else
  clang-format -i "${files[@]}"
fi
