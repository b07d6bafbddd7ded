#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Idle benchmark: wake-ups a second of a whole process with N idle ports (open, with a
# listener, with a blocked read) through the Java API, beside a bare JVM, a minimal C poll loop
# and pyserial, in one run (built as scripts/bench-receive.sh builds).
#   scripts/bench-idle.sh [build-dir] [--ports N] [--seconds S]
exec env HALCYON_BENCH=idle_bench "$(dirname "$0")/bench-receive.sh" "$@"
