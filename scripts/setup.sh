#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs what building and testing need, from Debian's packages. As root it runs apt-get;
# otherwise it lists the packages to install.
#   setup.sh [test]   everything the test command needs (the default)
#   setup.sh demo     only what building the library, the jar and the tool and running them needs
set -euo pipefail
mode=${1:-test}
[ "$mode" = demo ] || [ "$mode" = test ] || { echo "usage: setup.sh [demo|test]" >&2; exit 2; }
# The demo's: building the library, the jar and the tool, and running them.
packages=(cmake ninja-build g++ openjdk-17-jdk-headless)
cross_arches=()
# The test command's as well: the tests' compilers, frameworks, peers, rig and packaging tools.
[ "$mode" = demo ] || packages+=(clang libclang-rt-14-dev libgtest-dev libgmock-dev
          junit5 util-linux tmux python3
          maven libmaven-compiler-plugin-java libmaven-resources-plugin-java unzip dpkg-dev
          qemu-system-x86 busybox-static
          ser2net python3-serial  # qemu, busybox: the real-driver rig (tests/rig); ser2net, pyserial: remote ports
          libfelix-framework-java)  # the OSGi test (tool.osgi)
# Cross builds for 64-bit and 32-bit hard-float ARM, and qemu-user to run their tests here.
if [ "$mode" = test ] && [ "$(dpkg --print-architecture 2>/dev/null)" = amd64 ]; then
  cross_arches=(arm64 armhf)
  packages+=(g++-aarch64-linux-gnu g++-arm-linux-gnueabihf qemu-user-static binfmt-support)
  # The ARMv6 compiler and runtime for the armhf library (scripts/armv6-runtime.sh): their
  # sources and what building GCC and glibc takes.
  packages+=(gcc-12-source glibc-source libgmp-dev libmpfr-dev libmpc-dev bison)
  # GoogleTest for arm64; the armhf build makes its own for ARMv6 (armhf stays a foreign
  # architecture for the armhf Java runtime that tests/cross/java_smoke.sh unpacks).
  packages+=(libgtest-dev:arm64 libgmock-dev:arm64)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
if [ "$(id -u)" = 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  for a in "${cross_arches[@]}"; do
    dpkg --print-foreign-architectures | grep -qx "$a" || dpkg --add-architecture "$a"
  done
  apt-get -o DPkg::Lock::Timeout=600 update -qq
  apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
else
  [ ${#cross_arches[@]} -eq 0 ] || echo "First: sudo dpkg --add-architecture ${cross_arches[*]} && sudo apt-get update" >&2
  echo "Please install: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
