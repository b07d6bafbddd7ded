#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Lays out a private sysroot with Debian's Java 17 runtime of another architecture, for running
# the Java tests under qemu-user, and prints its path. The packages are fetched with
# `apt-get download` and unpacked with `dpkg-deb -x`: nothing is installed on this machine, so
# no package of its own architecture is touched. Kept in the cache and reused.
#   cross-sysroot.sh DEBIAN_ARCH          (arm64, armhf)
set -euo pipefail
arch=$1
packages=(openjdk-17-jre-headless libc6 libgcc-s1 libstdc++6 zlib1g)
cache=${XDG_CACHE_HOME:-$HOME/.cache}/halcyon-comm-sysroots
versions=$(for p in "${packages[@]}"; do apt-cache policy "$p:$arch" | awk -v p="$p" '/Candidate:/ {print p, $2}'; done)
if [ -z "$versions" ] || grep -q "(none)" <<<"$versions"; then
  echo "no $arch packages known to apt (dpkg --add-architecture $arch; apt-get update)" >&2
  exit 1
fi
key=$(sha256sum <<<"$arch $versions" | cut -c1-16)
root=$cache/$arch-$key
if [ ! -e "$root/.complete" ]; then
  mkdir -p "$cache"
  work=$(mktemp -d "$cache/.new-$arch-XXXXXX")
  trap 'rm -rf "$work"' EXIT
  (cd "$work" && apt-get download -q "${packages[@]/%/:$arch}" >/dev/null 2>&1) \
    || { echo "apt-get download of the $arch Java runtime failed" >&2; exit 1; }
  mkdir "$work/root"
  for deb in "$work"/*.deb; do dpkg-deb -x "$deb" "$work/root"; done
  touch "$work/root/.complete"
  # Another run may have finished first; either copy will do.
  mv -T "$work/root" "$root" 2>/dev/null || [ -e "$root/.complete" ]
fi
echo "$root"
