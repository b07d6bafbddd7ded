# SPDX-License-Identifier: Apache-2.0
# x86-64 (Debian amd64), with g++-x86-64-linux-gnu, for building on an ARM machine.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(HALCYON_CROSS_TRIPLE x86_64-linux-gnu)
set(HALCYON_CROSS_QEMU x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
