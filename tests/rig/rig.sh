#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The real-driver rig: fetches Debian's kernel package into a cache (nothing is installed on the
# host), builds the guest's initramfs, boots the guest once under QEMU and runs every *RigTest
# class in it against the library in BUILD_DIR. Exits 77 (skip) with the reason where QEMU,
# busybox or the kernel package cannot be had.
# Usage: rig.sh BUILD_DIR [--select-class NAME ...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
build=$(cd "$1" && pwd)
shift
skip() {
  echo "SKIPPED: $*"
  exit 77
}

command -v qemu-system-x86_64 >/dev/null || skip "qemu-system-x86_64 not installed (Debian package qemu-system-x86)"
busybox=/bin/busybox
[ -x $busybox ] && ! ldd $busybox >/dev/null 2>&1 || skip "no static busybox (Debian package busybox-static)"
command -v python3 >/dev/null || skip "python3 not installed"
java=$(command -v java) || skip "java not installed"
java=$(readlink -f "$java")
junit=/usr/share/java/junit-platform-console-standalone.jar
[ -r $junit ] || skip "JUnit console launcher not installed (Debian package junit5)"
[ -d "$build/rig/classes" ] || skip "rig test classes not built ($build/rig/classes)"

# Debian's current kernel, unpacked once per version into the cache.
cache=${HALCYON_RIG_CACHE:-$HOME/.cache/halcyon-rig}
mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9
package=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '$1 == "Depends:" && $2 ~ /^linux-image-[0-9]/ { print $2; exit }') || true
if [ -z "$package" ]; then
  package=$(ls "$cache" 2>/dev/null | grep '^linux-image-.*\.tree$' | sed 's/\.tree$//' | tail -n 1) || true
  [ -n "$package" ] || skip "no kernel package known to apt (apt-cache depends linux-image-amd64) and none cached"
fi
tree=$cache/$package.tree
if [ ! -e "$tree/.unpacked" ]; then
  rm -rf "$tree" "$cache/download"
  mkdir -p "$cache/download"
  (cd "$cache/download" && apt-get download -q "$package" >/dev/null 2>&1) ||
    skip "cannot download the kernel package $package (apt-get download)"
  dpkg -x "$cache"/download/*.deb "$tree" || skip "cannot unpack $package"
  rm -rf "$cache/download"
  touch "$tree/.unpacked"
fi

# The line error injector (tests/rig/inject), built against the same kernel's headers, which
# are fetched and unpacked into the cache as the kernel is. Where it cannot be built the rig
# runs without it: the tests that need it skip and say why (the reason is in inject/missing).
inject=$build/rig/inject
rm -rf "$inject"
mkdir -p "$inject"
inject_missing() {
  echo "$*" > "$inject/missing"
  echo "rig: no line error injector: $*"
}
build_inject() {
  local release=${package#linux-image-} headers_tree
  headers_tree=$cache/linux-headers-$release.tree
  if [ ! -e "$headers_tree/.unpacked" ]; then
    local wanted
    # The headers and the packages they depend on for building modules (the compiler package
    # is only a dependency on gcc, which is looked for below).
    wanted=$(apt-cache depends "linux-headers-$release" 2>/dev/null |
      awk '$1 == "Depends:" && $2 ~ /^linux-(headers|kbuild)-/ { print $2 }') || true
    [ -n "$wanted" ] || { inject_missing "apt knows no package linux-headers-$release"; return; }
    rm -rf "$headers_tree" "$cache/download"
    mkdir -p "$cache/download"
    (cd "$cache/download" && apt-get download -q "linux-headers-$release" $wanted >/dev/null 2>&1) ||
      { rm -rf "$cache/download"; inject_missing "cannot download linux-headers-$release (apt-get download)"; return; }
    for deb in "$cache"/download/*.deb; do
      dpkg -x "$deb" "$headers_tree" || { rm -rf "$cache/download"; inject_missing "cannot unpack $deb"; return; }
    done
    rm -rf "$cache/download"
    # The flavour's Makefile includes the common headers by their installed path.
    sed -i "s|^include /usr/src/|include $headers_tree/usr/src/|" "$headers_tree/usr/src/linux-headers-$release/Makefile"
    touch "$headers_tree/.unpacked"
  fi
  command -v make >/dev/null || { inject_missing "make not installed"; return; }
  local cc
  cc=$(sed -n 's/^CC = .*(CROSS_COMPILE)//p' "$headers_tree/usr/src/linux-headers-$release/.kernelvariables")
  command -v "${cc:-gcc}" >/dev/null || { inject_missing "${cc:-gcc} not installed (the kernel's compiler)"; return; }
  cp "$here/inject/halcyon_inject.c" "$here/inject/Kbuild" "$inject/"
  make -C "$headers_tree/usr/src/linux-headers-$release" M="$inject" modules > "$inject/build.log" 2>&1 ||
    { inject_missing "the module did not build (see $inject/build.log)"; return; }
}
build_inject
flock -u 9

images=$build/rig/images
out=$build/rig/out
mkdir -p "$images" "$out"
python3 "$here/initramfs.py" "$tree" "$images" \
  virtio_pci,9pnet_virtio,9p,overlay,virtio_console,parport_pc,lp,ppdev \
  xhci_pci,usbserial,ftdi_sio,cdc_acm,dummy_hcd,usb_f_acm,g_serial

# Classes tagged known-fault show a fault not mended yet; they run when selected by name.
select="--scan-classpath $build/rig/classes --include-classname .*RigTest --exclude-tag known-fault"
[ $# -gt 0 ] && select="$*"
cat > "$out/guest.env" <<ENV
RIG_BUILD='$build'
RIG_JAVA='$java'
RIG_JUNIT='$junit'
RIG_CLASSPATH='$build/java/halcyon-comm.jar:$build/rig/classes'
RIG_SELECT='$select'
ENV
exec python3 "$here/rig.py" --images "$images" --build "$build" --source "$src" --out "$out" \
  --timeout "${HALCYON_RIG_TIMEOUT:-540}"
