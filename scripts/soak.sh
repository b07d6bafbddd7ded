#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Soak through the Java API on pty pairs (not part of the test command): rounds of open,
# concurrent write and read with every byte checked, closes and hang-ups, for SECONDS
# (default 3600); prints bytes checked and the descriptors, threads and memory at the end.
#   scripts/soak.sh [SECONDS] [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-3600}
build=${2:-$root/build}
jar=$build/java/halcyon-comm.jar
[ -f "$jar" ] || { echo "build first: scripts/build.sh $build" >&2; exit 2; }
classes=$(mktemp -d)
trap 'rm -rf "$classes"' EXIT
javac -Xlint:all -Werror --release 17 -cp "$jar" -d "$classes" "$root/scripts/soak/Soak.java"
# The receive loop's exit line ("in bail:") comes once per round: left out.
java -Xcheck:jni -Djava.library.path="$build/lib" -cp "$jar:$classes" Soak "$seconds" | grep -v '^in bail:$'
