#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs a GoogleTest program built for another architecture under qemu-user, with that architecture's
# libraries from Debian's cross packages (/usr/<triple>). A 32-bit ARM program, built for ARMv6
# (scripts/armv6-runtime.sh), then runs again on qemu's ARM1176 (ARMv6 with VFP, a Raspberry Pi
# Zero's and 1's CPU) with the ARMv6 C library: an ARMv7 instruction anywhere in what it runs
# stops it there. Exits 77 (skip), saying why, where qemu-user is missing or cannot run programs
# here.
#   run_emulated.sh QEMU_ARCH TRIPLE PROGRAM [ARGS...]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
qemu=qemu-$1-static
arch=$1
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
[ "$arch" = arm ] || exec "$qemu" -L "$prefix" "$@"
# The ARMv6 build's sysroot exists, since the program was built with it.
tools=$("$root/scripts/armv6-runtime.sh" --built)
echo "== on qemu's default CPU, with Debian's armhf libraries"
"$qemu" -L "$prefix" "$@"
echo "== on an ARM1176 (-cpu arm1176), with the ARMv6 libraries"
again=()
if [ "${HALCYON_PRIVATE_MOUNTS:-}" = 1 ]; then
  # A test of the fixed paths in a private /opt (and /dev) gets fresh ones for this run too.
  again=(env -u HALCYON_PRIVATE_MOUNTS "$root/tests/support/run_in_private_mounts.sh")
  [ "${HALCYON_PRIVATE_DEV:-}" != 1 ] || again+=(--dev)
  again+=(--)
fi
exec "${again[@]}" "$qemu" -cpu arm1176 -L "$tools/sysroot" "$@"
