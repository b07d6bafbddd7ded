# SPDX-License-Identifier: Apache-2.0
# Shared part of the cross toolchain files: Debian's cross compiler for HALCYON_CROSS_TRIPLE,
# its libraries in /usr/<triple> and the multiarch directories, and qemu-user as the emulator
# that runs the built tests on this machine.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${HALCYON_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${HALCYON_CROSS_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${HALCYON_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH /usr/${HALCYON_CROSS_TRIPLE})
# Programs (javac, jar, qemu) come from the build machine; libraries and headers are the
# target's, from /usr/<triple> or the multiarch directories below /usr.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${HALCYON_CROSS_QEMU}-static -L /usr/${HALCYON_CROSS_TRIPLE})
# GCC notes that the ARM calling conventions for some aggregates changed in GCC 7.1 and 10.1;
# every part of this build uses one compiler, so the notes do not apply.
add_compile_options(-Wno-psabi)
