# SPDX-License-Identifier: Apache-2.0
# 32-bit hard-float ARM (Debian armhf), with g++-arm-linux-gnueabihf.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(HALCYON_CROSS_TRIPLE arm-linux-gnueabihf)
set(HALCYON_CROSS_QEMU arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
