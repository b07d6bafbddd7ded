# SPDX-License-Identifier: Apache-2.0
# The target platform as the JVM names it (os.name-os.arch, lower case: linux-amd64,
# linux-aarch64, linux-arm) and as Debian names the architecture (amd64, arm64, armhf).
string(TOLOWER "${CMAKE_SYSTEM_NAME}" halcyon_os)
string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" halcyon_arch)
if(halcyon_arch MATCHES "^(x86_64|amd64)$")
  set(halcyon_arch amd64)
  set(HALCYON_DEBIAN_ARCH amd64)
elseif(halcyon_arch MATCHES "^(aarch64|arm64)$")
  set(halcyon_arch aarch64)
  set(HALCYON_DEBIAN_ARCH arm64)
elseif(halcyon_arch MATCHES "^arm")
  set(halcyon_arch arm)
  set(HALCYON_DEBIAN_ARCH armhf)
else()
  set(HALCYON_DEBIAN_ARCH ${halcyon_arch})
endif()
set(HALCYON_PLATFORM ${halcyon_os}-${halcyon_arch})
