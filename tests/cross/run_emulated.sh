#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs a GoogleTest program built for another architecture under qemu-user, with that architecture's
# libraries from Debian's cross packages (/usr/<triple>). Exits 77 (skip), saying why, where
# qemu-user is missing or cannot run programs here.
#   run_emulated.sh QEMU_ARCH TRIPLE PROGRAM [ARGS...]
set -euo pipefail
qemu=qemu-$1-static
prefix=/usr/$2
shift 2
if ! command -v "$qemu" >/dev/null; then
  echo "SKIPPED: $qemu not installed (qemu-user-static; scripts/setup.sh installs it)" >&2
  exit 77
fi
if ! "$qemu" -L "$prefix" "$1" --gtest_list_tests >/dev/null 2>&1; then
  echo "SKIPPED: $qemu cannot run $(basename "$1") on this machine" >&2
  exit 77
fi
exec "$qemu" -L "$prefix" "$@"
