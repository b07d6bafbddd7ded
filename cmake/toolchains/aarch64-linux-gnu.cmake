# SPDX-License-Identifier: Apache-2.0
# 64-bit ARM (Debian arm64), with g++-aarch64-linux-gnu.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(HALCYON_CROSS_TRIPLE aarch64-linux-gnu)
set(HALCYON_CROSS_QEMU aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
