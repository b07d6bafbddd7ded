# SPDX-License-Identifier: Apache-2.0
# Shared part of the cross toolchain files: the cross compiler for HALCYON_CROSS_TRIPLE and the
# target's libraries, and qemu-user as the emulator that runs the built tests on this machine.
# Either Debian's cross compiler, with the target's libraries in /usr/<triple> and the multiarch
# directories, or, where HALCYON_CROSS_TOOLS names one, a compiler of that directory's bin/ with
# the target's libraries only in its sysroot/.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_LIBRARY_ARCHITECTURE ${HALCYON_CROSS_TRIPLE})
# Programs (javac, jar, qemu) come from the build machine.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
if(HALCYON_CROSS_TOOLS)
  set(CMAKE_C_COMPILER ${HALCYON_CROSS_TOOLS}/bin/${HALCYON_CROSS_TRIPLE}-gcc)
  set(CMAKE_CXX_COMPILER ${HALCYON_CROSS_TOOLS}/bin/${HALCYON_CROSS_TRIPLE}-g++)
  set(CMAKE_SYSROOT ${HALCYON_CROSS_TOOLS}/sysroot)
  set(CMAKE_FIND_ROOT_PATH ${CMAKE_SYSROOT})
  # Nothing of Debian's packages for the target: only the sysroot's libraries and headers.
  set(halcyon_find_mode ONLY)
else()
  set(CMAKE_C_COMPILER ${HALCYON_CROSS_TRIPLE}-gcc)
  set(CMAKE_CXX_COMPILER ${HALCYON_CROSS_TRIPLE}-g++)
  set(CMAKE_FIND_ROOT_PATH /usr/${HALCYON_CROSS_TRIPLE})
  # Libraries and headers are the target's, from /usr/<triple> or the multiarch directories.
  set(halcyon_find_mode BOTH)
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ${halcyon_find_mode})
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ${halcyon_find_mode})
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ${halcyon_find_mode})
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${HALCYON_CROSS_QEMU}-static -L ${CMAKE_FIND_ROOT_PATH})
# GCC notes that the ARM calling conventions for some aggregates changed in GCC 7.1 and 10.1;
# every part of this build uses one compiler, so the notes do not apply.
add_compile_options(-Wno-psabi)
