#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A cross build's Debian package: cpack in its tree gives halcyon-comm_<version>_<arch>.deb
# whose Architecture field is the Debian architecture and whose library is of that machine.
#   package_test.sh CROSS_BUILD_DIR DEBIAN_ARCH
set -euo pipefail
build=$(cd "$1" && pwd)
arch=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*"; exit 1; }
case "$arch" in
  amd64) machine="Advanced Micro Devices X86-64" ;;
  arm64) machine=AArch64 ;;
  armhf) machine=ARM ;;
  *) fail "unknown architecture $arch" ;;
esac
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/package" >"$work/cpack.log" 2>&1) \
  || { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/package/*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || fail "cpack made no .deb"
case "$(basename "$deb")" in *_"$arch".deb) ;; *) fail "package file name $(basename "$deb")" ;; esac
[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "Architecture: $(dpkg-deb -f "$deb" Architecture)"
dpkg-deb -x "$deb" "$work/unpacked"
for f in usr/bin/halcyon usr/lib/libHalcyonSerialParallel.so usr/share/java/halcyon-comm.jar; do
  [ -e "$work/unpacked/$f" ] || fail "$f is not in $(basename "$deb")"
done
got=$(readelf -h "$work/unpacked/usr/lib/libHalcyonSerialParallel.so" | sed -n 's/^ *Machine: *//p')
[ "$got" = "$machine" ] || fail "the library is for $got, not $machine"
newest=$(readelf --dyn-syms -W "$work/unpacked/usr/lib/libHalcyonSerialParallel.so" | grep -o 'GLIBC_[0-9.]*' | sed 's/GLIBC_//' | sort -uV | tail -n 1)
declared=$(dpkg-deb -f "$deb" Depends | sed -n 's/.*libc6 (>= \([0-9.]*\)).*/\1/p')
[ -n "$declared" ] && [ "$(printf '%s\n%s\n' "$newest" "$declared" | sort -V | tail -n 1)" = "$declared" ] \
  || fail "the library uses GLIBC_$newest but the package asks for libc6 (>= $declared)"
echo "Debian package: passed ($(basename "$deb"), Depends: $(dpkg-deb -f "$deb" Depends))"
