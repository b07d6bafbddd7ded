# SPDX-License-Identifier: Apache-2.0
# Cross builds of the library and the C++ tests for the Linux architectures other than this
# build's own, with Debian's cross compilers and the toolchain files in cmake/toolchains/.
# Each is a build tree of its own under cross/<arch>/ whose staged library the jar carries;
# its debug information goes into this build's native-debug/linux-<arch>/.
# An architecture whose compiler is missing is left out, with a note.
#
# Sets HALCYON_CROSS_TARGETS, HALCYON_CROSS_STAGE_DIRS, HALCYON_CROSS_STAGED_LIBRARIES and,
# for the tests, HALCYON_CROSS_BUILDS (arch:tree:triple:debian-arch:qemu-arch entries), and
# HALCYON_MISSING_PLATFORMS: the platforms of the table below this build's jar will not carry
# (no Maven layout is made for a jar that lacks any).
set(HALCYON_CROSS_TARGETS)
set(HALCYON_CROSS_STAGE_DIRS)
set(HALCYON_CROSS_STAGED_LIBRARIES)
set(HALCYON_CROSS_BUILDS)
set(HALCYON_PACKAGE_JAR "" CACHE FILEPATH "Jar that a cross build's package carries (set by the main build)")
# JVM platform arch, toolchain triple, Debian architecture, qemu-user's name for it.
set(halcyon_cross_table "amd64:x86_64-linux-gnu:amd64:x86_64" "aarch64:aarch64-linux-gnu:arm64:aarch64"
    "arm:arm-linux-gnueabihf:armhf:arm")
# Every platform of the table but this build's own is missing until its cross build is added.
set(HALCYON_MISSING_PLATFORMS)
foreach(entry IN LISTS halcyon_cross_table)
  string(REGEX REPLACE ":.*" "" arch ${entry})
  if(NOT arch STREQUAL halcyon_arch)
    list(APPEND HALCYON_MISSING_PLATFORMS linux-${arch})
  endif()
endforeach()
if(NOT HALCYON_CROSS OR NOT HALCYON_PACK_JAR OR CMAKE_CROSSCOMPILING)
  return()
endif()
include(ExternalProject)

foreach(entry IN LISTS halcyon_cross_table)
  string(REPLACE ":" ";" fields ${entry})
  list(GET fields 0 arch)
  list(GET fields 1 triple)
  list(GET fields 2 debian_arch)
  list(GET fields 3 qemu_arch)
  if(arch STREQUAL halcyon_arch)
    continue()
  endif()
  find_program(HALCYON_CROSS_CXX_${arch} ${triple}-g++)
  if(NOT HALCYON_CROSS_CXX_${arch})
    message(STATUS "Not building for linux-${arch}: ${triple}-g++ not found (scripts/setup.sh installs it)")
    continue()
  endif()
  set(tree ${CMAKE_BINARY_DIR}/cross/${arch})
  set(staged ${tree}/native-stage/linux-${arch}/${CMAKE_SHARED_LIBRARY_PREFIX}HalcyonSerialParallel${CMAKE_SHARED_LIBRARY_SUFFIX})
  # Only the JDK's headers are used (its jni_md.h serves every Linux arch); FindJNI asks for a
  # libjvm as well, which this build's own satisfies since nothing links against it.
  ExternalProject_Add(halcyon-cross-${arch}
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${tree}
    CMAKE_ARGS
      -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/toolchains/${triple}.cmake
      -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
      -DHALCYON_PACK_JAR=OFF
      -DHALCYON_CROSS=OFF
      -DHALCYON_TESTS=${HALCYON_TESTS}
      -DHALCYON_SANITIZE=
      -DHALCYON_PACKAGE_JAR=${CMAKE_BINARY_DIR}/java/halcyon-comm.jar
      -DHALCYON_NATIVE_DEBUG_DIR=${CMAKE_BINARY_DIR}/native-debug
      -DJAVA_HOME=${JAVA_HOME}
      -DJava_JAVAC_EXECUTABLE=${Java_JAVAC_EXECUTABLE}
      -DJAVA_INCLUDE_PATH=${JAVA_INCLUDE_PATH}
      -DJAVA_INCLUDE_PATH2=${JAVA_INCLUDE_PATH2}
      -DJAVA_AWT_INCLUDE_PATH=${JAVA_AWT_INCLUDE_PATH}
      -DJAVA_JVM_LIBRARY=${JAVA_JVM_LIBRARY}
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS ${staged}
    USES_TERMINAL_BUILD ON)
  list(REMOVE_ITEM HALCYON_MISSING_PLATFORMS linux-${arch})
  list(APPEND HALCYON_CROSS_TARGETS halcyon-cross-${arch})
  list(APPEND HALCYON_CROSS_STAGE_DIRS ${tree}/native-stage)
  list(APPEND HALCYON_CROSS_STAGED_LIBRARIES ${staged})
  list(APPEND HALCYON_CROSS_BUILDS ${arch}:${tree}:${triple}:${debian_arch}:${qemu_arch})
endforeach()
