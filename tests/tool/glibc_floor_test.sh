#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The glibc floor: every native library the jar carries needs no glibc symbol version above
# FLOOR (default 2.28), so it loads on every distribution with that glibc or a newer one.
# Reads the versions each library needs (.gnu.version_r) and prints one row per library:
# platform, size, highest GLIBC version, the symbols bound to it. Fails if any is above FLOOR
# (naming the symbols) or if the jar carries no library.
#   glibc_floor_test.sh JAR [FLOOR]
set -euo pipefail
jar=$1
floor=${2:-2.28}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*"; exit 1; }

[ -f "$jar" ] || fail "no jar at $jar"
python3 - "$jar" "$work" <<'EOF'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as jar:
    for name in jar.namelist():
        if name.startswith("native/") and name.endswith(".so"):
            jar.extract(name, sys.argv[2])
EOF
mapfile -t libraries < <(cd "$work" && find native -name '*.so' | sort)
[ "${#libraries[@]}" -gt 0 ] || fail "the jar carries no native library"

# Sorts version numbers (2.9 before 2.28) and prints the highest.
highest() { sort -t. -k1,1n -k2,2n -k3,3n | tail -n 1; }
above() { [ "$1" != "$2" ] && [ "$(printf '%s\n%s\n' "$1" "$2" | highest)" = "$1" ]; }

status=0
printf '%-16s %9s  %-8s %s\n' platform bytes glibc "symbols at that version"
for library in "${libraries[@]}"; do
  file=$work/$library
  platform=$(basename "$(dirname "$library")")
  size=$(stat -c %s "$file")
  needed=$(readelf -V -W "$file" | sed -n 's/.*Name: GLIBC_\([0-9.]*\).*/\1/p' | highest)
  [ -n "$needed" ] || fail "$library: no GLIBC version needs found (readelf -V)"
  # Undefined dynamic symbols with the version they are bound to: name@GLIBC_x.y.
  symbols=$(readelf --dyn-syms -W "$file" | awk '$7 == "UND" && $8 ~ /@GLIBC_/ {sub(/ \([0-9]+\)$/, "", $8); print $8}')
  at_highest=$(grep -F "@GLIBC_$needed" <<<"$symbols" | sed 's/@.*//' | sort -u | tr '\n' ' ')
  printf '%-16s %9s  %-8s %s\n' "$platform" "$size" "$needed" "$at_highest"
  if above "$needed" "$floor"; then
    status=1
    over=$(sed -n 's/@GLIBC_\([0-9.]*\)$/ \1/p' <<<"$symbols" | while read -r name version; do
      if above "$version" "$floor"; then echo "$name@GLIBC_$version"; fi
    done | sort -u | tr '\n' ' ')
    echo "  $platform needs glibc $needed, above the floor $floor: $over"
  fi
done
[ "$status" = 0 ] || fail "a library needs a glibc above $floor"
echo "every library loads on glibc $floor"
