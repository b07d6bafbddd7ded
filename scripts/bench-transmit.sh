#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Transmit benchmark: the port's writes beside minimal C poll/write loops and pyserial on pty
# pairs, in one run (built as scripts/bench-receive.sh builds).
#   scripts/bench-transmit.sh [build-dir] [--mib N] [--runs N]
exec env HALCYON_BENCH=transmit_bench "$(dirname "$0")/bench-receive.sh" "$@"
