#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds, once, a compiler and C/C++ runtime for 32-bit hard-float ARM that run on ARMv6 with VFP
# (the baseline of Raspberry Pi OS's armhf, and so on every later ARM), and prints its directory.
# Debian's armhf compiler, C++ runtime, libgcc and C library are built for ARMv7 with Thumb-2, and
# one ARMv7 object linked into the library makes the library ARMv7. So:
#   - GCC from Debian's gcc-12-source (the release of Debian's cross compiler), with ARMv6, VFP,
#     hard-float and ARM mode as its defaults, and its libgcc, libstdc++ and libatomic (static
#     parts PIC);
#     Debian's armhf glibc (libc6-dev-armhf-cross) is the C library they are built against;
#   - glibc from glibc-source (the release of Debian's), built with it: its startup files and
#     static parts go into what is linked, and the whole of it runs the tests under qemu-user's
#     ARMv6 CPU model, as the C library of an ARMv6 system;
#   - GoogleTest and GoogleMock from /usr/src/googletest, for the tests.
# Binutils are Debian's (binutils-arm-linux-gnueabihf). The result is DIR/bin/<triple>-gcc and
# -g++, whose default sysroot is DIR/sysroot. About three minutes with 15 cores; kept in the cache,
# keyed by the versions of the packages it is made from and by this script.
#   armv6-runtime.sh           builds it if needed, prints DIR
#   armv6-runtime.sh --built   prints DIR if it is built, fails otherwise (builds nothing)
set -euo pipefail
triple=arm-linux-gnueabihf
sources=(gcc-12-source glibc-source googletest binutils-arm-linux-gnueabihf libc6-dev-armhf-cross
         linux-libc-dev-armhf-cross)
versions=$(dpkg-query -W -f='${Package} ${Version} ${Status}\n' "${sources[@]}" 2>/dev/null \
  | awk '/install ok installed/ {print $1, $2}')
if [ "$(wc -l <<<"$versions")" != "${#sources[@]}" ]; then
  echo "the ARMv6 runtime is built from ${sources[*]} (scripts/setup.sh installs them);" \
       "installed: $(tr '\n' ' ' <<<"$versions")" >&2
  exit 1
fi
cache=${XDG_CACHE_HOME:-$HOME/.cache}/halcyon-armv6
key=$( (echo "$versions"; cat "$0") | sha256sum | cut -c1-16)
dir=$cache/$key
if [ -e "$dir/.complete" ]; then
  echo "$dir"
  exit 0
fi
[ "${1:-}" != --built ] || { echo "the ARMv6 runtime is not built ($dir)" >&2; exit 1; }
mkdir -p "$cache"
# One build at a time; a second caller waits and then finds it built.
exec 9>"$cache/.lock"
flock 9
if [ -e "$dir/.complete" ]; then
  echo "$dir"
  exit 0
fi
rm -rf "$dir" "$dir.work" "$dir.log"
work=$dir.work
trap 'rm -rf "$work"' EXIT
mkdir -p "$work" "$dir"
jobs=$(nproc 2>/dev/null || echo 2)
log=$work/log
step() {
  echo "ARMv6 runtime: $1" >&2
  shift
  if ! "$@" >>"$log" 2>&1; then
    cp "$log" "$dir.log"
    tail -n 40 "$log" >&2
    echo "ARMv6 runtime: failed (the log's end is above; all of it in $dir.log)" >&2
    exit 1
  fi
}
started=$(date +%s)
sysroot=$dir/sysroot
# The C library GCC's own runtime is built against: Debian's armhf glibc and kernel headers, in
# the layout a sysroot has (its libc.so names its files by their absolute paths).
build_sysroot=$work/debian-sysroot
mkdir -p "$build_sysroot/usr"
ln -s "/usr/$triple/include" "$build_sysroot/usr/include"
ln -s "/usr/$triple/lib" "$build_sysroot/usr/lib"
ln -s "/usr/$triple" "$build_sysroot/usr/$triple"
# Debian's binutils, where GCC looks for them (and where glibc's configure asks GCC for them).
mkdir -p "$dir/$triple/bin"
for tool in ar as ld ld.bfd nm objcopy objdump ranlib readelf strip; do
  ln -s "/usr/bin/$triple-$tool" "$dir/$triple/bin/$tool"
done

step "unpacking GCC" tar -xf /usr/src/gcc-12/gcc-12.*.tar.xz -C "$work"
gcc_src=$(ls -d "$work"/gcc-12.*)
# The source package leaves out the documentation; Debian's change builds without it.
step "preparing GCC" patch -d "$gcc_src" -p2 -i /usr/src/gcc-12/debian/patches/gcc-gfdl-build.diff
mkdir "$work/gcc"
cd "$work/gcc"
step "configuring GCC" "$gcc_src/configure" --target=$triple --prefix="$dir" \
  --with-sysroot="$sysroot" --with-build-sysroot="$build_sysroot" \
  --with-arch=armv6 --with-fpu=vfp --with-float=hard --with-mode=arm \
  --enable-languages=c,c++ --disable-multilib --disable-bootstrap --disable-nls \
  --disable-libsanitizer --disable-libgomp --disable-libquadmath --disable-libssp --disable-libitm \
  --disable-libvtv \
  --enable-threads=posix --enable-__cxa_atexit --enable-clocale=gnu --enable-libstdcxx-time=yes \
  --enable-linker-build-id --with-linker-hash-style=gnu \
  CFLAGS="-O2 -g0" CXXFLAGS="-O2 -g0" \
  CFLAGS_FOR_TARGET="-O2 -g -fPIC" CXXFLAGS_FOR_TARGET="-O2 -g -fPIC"
step "building GCC" make -j"$jobs" all-gcc
step "building libgcc" make -j"$jobs" all-target-libgcc
step "building libstdc++" make -j"$jobs" all-target-libstdc++-v3
# libatomic, for the atomics ARMv6 has no instructions for (8 bytes), static only, so what is
# linked with -latomic carries its own copy like the rest of the runtime; without the variants
# for ARMv7 it would otherwise add, chosen at run time.
step "building libatomic" env libat_cv_have_ifunc=no make -j"$jobs" all-target-libatomic
step "installing GCC" make install-gcc install-target-libgcc install-target-libstdc++-v3 \
  install-target-libatomic
rm -f "$dir/$triple/lib/"libatomic.so* "$dir/$triple/lib/libatomic.la"
# GCC's fixincludes kept copies of Debian's glibc headers it amended (pthread.h) in its own
# include directory, ahead of the sysroot's; the sysroot's glibc below brings its own.
find "$dir/lib/gcc/$triple" -path '*/include-fixed/*' -type f ! -name limits.h ! -name syslimits.h \
  ! -name README -delete

# glibc, into the sysroot, over the kernel headers it is built with.
mkdir -p "$sysroot/usr/include"
for d in asm asm-generic drm linux misc mtd rdma scsi sound video xen; do
  cp -a "/usr/$triple/include/$d" "$sysroot/usr/include/"
done
step "unpacking glibc" tar -xf /usr/src/glibc/glibc-2.*.tar.xz -C "$work"
glibc_src=$(ls -d "$work"/glibc-2.*)
mkdir "$work/glibc"
cd "$work/glibc"
export PATH=$dir/bin:$PATH
step "configuring glibc" "$glibc_src/configure" --host=$triple --build="$(gcc -dumpmachine)" \
  --prefix=/usr --with-headers="$sysroot/usr/include" --enable-kernel=3.2 --disable-werror \
  --disable-profile --without-selinux --disable-nscd --disable-build-nscd --disable-timezone-tools \
  --disable-crypt CC="$triple-gcc --sysroot=$build_sysroot" CXX="$triple-g++ --sysroot=$build_sysroot" \
  CFLAGS="-O2 -g"
step "building glibc" make -j"$jobs"
step "installing glibc" make install DESTDIR="$sysroot"
# The shared C++ runtime beside the C library, as on the target system, for programs that use it.
cp -a "$dir/$triple/lib/"libstdc++.so.6* "$dir/$triple/lib/"libgcc_s.so* "$sysroot/lib/"

mkdir "$work/gtest"
step "building GoogleTest" cmake -S /usr/src/googletest -B "$work/gtest" -G Ninja \
  -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR=arm -DCMAKE_SYSROOT="$sysroot" \
  -DCMAKE_C_COMPILER="$dir/bin/$triple-gcc" -DCMAKE_CXX_COMPILER="$dir/bin/$triple-g++" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_POSITION_INDEPENDENT_CODE=ON
step "installing GoogleTest" env DESTDIR="$sysroot" cmake --build "$work/gtest" --target install
touch "$dir/.complete"
echo "ARMv6 runtime: built in $(($(date +%s) - started)) s, in $dir" >&2
echo "$dir"
