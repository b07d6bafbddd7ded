# SPDX-License-Identifier: Apache-2.0
# 32-bit hard-float ARM (Debian armhf), for ARMv6 with VFP and later (Raspberry Pi OS's armhf
# baseline; an ARMv7 runs it too). Debian's armhf compiler, C++ runtime and C library are built
# for ARMv7 with Thumb-2, so the compiler, its runtime and the C library linked against come from
# scripts/armv6-runtime.sh, which builds them for ARMv6 once and keeps them in the cache.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(HALCYON_CROSS_TRIPLE arm-linux-gnueabihf)
set(HALCYON_CROSS_QEMU arm)
# The toolchain file is read again for each compiler check; the script runs once per process.
if(NOT DEFINED ENV{HALCYON_ARMV6_TOOLS})
  execute_process(COMMAND ${CMAKE_CURRENT_LIST_DIR}/../../scripts/armv6-runtime.sh
                  OUTPUT_VARIABLE tools OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "No ARMv6 compiler and runtime for the armhf library (see above)")
  endif()
  set(ENV{HALCYON_ARMV6_TOOLS} ${tools})
endif()
set(HALCYON_CROSS_TOOLS $ENV{HALCYON_ARMV6_TOOLS})
# ARMv6 has no instructions for 8-byte atomics; GCC calls libatomic for them, which the runtime
# has as a static library only, so what uses them carries its own copy.
set(CMAKE_C_STANDARD_LIBRARIES_INIT -latomic)
set(CMAKE_CXX_STANDARD_LIBRARIES_INIT -latomic)
# This C++ runtime is not Debian's armhf libstdc++.so.6 in ABI (on ARMv6 shared_ptr counts under
# a mutex, on ARMv7 with atomics), so every program and library built here carries its own copy,
# as the JNI library does, and none loads the system's.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libstdc++ -static-libgcc")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libstdc++ -static-libgcc")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libstdc++ -static-libgcc")
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
