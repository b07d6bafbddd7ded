#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Packaging: `cmake --install` into a prefix gives lib/, share/java/ and a working bin/halcyon;
# `cpack -G DEB` gives a Debian package holding the same files under /usr.
#   package_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*"; exit 1; }

cmake --install "$build" --prefix "$work/prefix" >/dev/null
for f in lib/libHalcyonSerialParallel.so share/java/halcyon-comm.jar; do
  [ -f "$work/prefix/$f" ] || fail "$f is not installed"
done
[ -x "$work/prefix/bin/halcyon" ] || fail "bin/halcyon is not installed as a program"
export XDG_CACHE_HOME=$work/cache
"$work/prefix/bin/halcyon" help | grep -q "usage: halcyon" || fail "the installed halcyon does not run"
"$work/prefix/bin/halcyon" selftest --bytes 65536 > "$work/selftest.out" || { cat "$work/selftest.out"; fail "installed selftest"; }
grep -q "selftest passed" "$work/selftest.out" || fail "installed selftest did not pass"
# The installed tool loads the installed library (java.library.path), not the jar's copy.
[ ! -e "$work/cache/halcyon-comm" ] || fail "the installed tool extracted the jar's library"

(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/package" >/dev/null)
deb=$(ls "$work"/package/*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || fail "cpack made no .deb"
if command -v dpkg-deb >/dev/null; then
  contents=$(dpkg-deb -c "$deb")
  for f in ./usr/bin/halcyon ./usr/lib/libHalcyonSerialParallel.so ./usr/share/java/halcyon-comm.jar; do
    grep -qF " $f" <<<"$contents" || fail "$f is not in $(basename "$deb")"
  done
  [ "$(dpkg-deb -f "$deb" Package)" = halcyon-comm ] || fail "package name"
  grep -qF " ./usr/share/doc/halcyon-comm/copyright" <<<"$contents" || fail "the package has no copyright file"

  # The library needs only glibc (libstdc++ and libgcc are linked in, their symbols kept
  # private), and the package asks for a glibc at least as new as the newest symbol it uses.
  dpkg-deb -x "$deb" "$work/unpacked"
  library=$work/unpacked/usr/lib/libHalcyonSerialParallel.so
  needed=$(readelf -d "$library" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
  for lib in $needed; do
    case "$lib" in
      libc.so.6 | ld-linux-*.so.* | libdl.so.2 | libpthread.so.0 | libm.so.6) ;;
      *) fail "the library needs $lib (only glibc is allowed): $needed" ;;
    esac
  done
  exported=$(nm -D --defined-only "$library" | awk '{print $3}' | grep -v '^Java_\|^JNI_' || true)
  [ -z "$exported" ] || fail "the library exports more than its JNI entry points: $(head -n 5 <<<"$exported")"
  newest=$(objdump -T "$library" | grep -o 'GLIBC_[0-9.]*' | sed 's/GLIBC_//' | sort -uV | tail -n 1)
  depends=$(dpkg-deb -f "$deb" Depends)
  declared=$(sed -n 's/.*libc6 (>= \([0-9.]*\)).*/\1/p' <<<"$depends")
  [ -n "$declared" ] || fail "the package declares no versioned libc6: $depends"
  [ "$(printf '%s\n%s\n' "$newest" "$declared" | sort -V | tail -n 1)" = "$declared" ] \
    || fail "the library uses GLIBC_$newest but the package asks for libc6 (>= $declared)"
  jar_entries=$(unzip -Z1 "$work/unpacked/usr/share/java/halcyon-comm.jar")
  grep -qx META-INF/LICENSE <<<"$jar_entries" || fail "the packaged jar has no META-INF/LICENSE"
  echo "package: needs $needed; Depends: $depends"
fi
echo "install and Debian package: passed ($(basename "$deb"))"
