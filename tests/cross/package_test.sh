#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A cross build's Debian package: cpack in its tree gives halcyon-comm_<version>_<arch>.deb
# whose Architecture field is the Debian architecture and whose library is of that machine. The
# armhf library, in the package and as the jar carries it, is checked for ARMv6 with VFP.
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
# The linker records in the build attributes the newest architecture, FPU and Thumb level that any
# object linked in asks for, so one ARMv7 object of a runtime shows there.
armv6_baseline() {
  local attrs
  attrs=$(readelf -A "$1")
  grep -qx '  Tag_CPU_arch: v6' <<<"$attrs" && grep -qx '  Tag_FP_arch: VFPv2' <<<"$attrs" \
    && grep -qx '  Tag_ABI_VFP_args: VFP registers' <<<"$attrs" && ! grep -q 'Thumb-2\|Advanced_SIMD' <<<"$attrs" \
    || { echo "$attrs"; fail "$1 is not for ARMv6 with VFP (hard-float)"; }
  echo "CPU baseline of $(basename "$(dirname "$1")")/$(basename "$1"):" \
    "$(grep -E 'Tag_CPU_arch:|Tag_FP_arch:|Tag_THUMB_ISA_use:|Tag_ABI_VFP_args:' <<<"$attrs" | sed 's/^ *//' | paste -sd ' ')"
}
if [ "$arch" = armhf ]; then
  armv6_baseline "$work/unpacked/usr/lib/libHalcyonSerialParallel.so"
  armv6_baseline "$build/native-stage/linux-arm/libHalcyonSerialParallel.so"
fi
echo "Debian package: passed ($(basename "$deb"), Depends: $(dpkg-deb -f "$deb" Depends))"
