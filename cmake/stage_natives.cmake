# SPDX-License-Identifier: Apache-2.0
# cmake -DSTAGE=DIR -DSOURCES="A;B;..." [-DMANIFEST_IN=FILE -DMANIFEST=FILE] -P stage_natives.cmake
# Copies every SOURCE/<platform>/ directory into STAGE/<platform>/ and writes STAGE/platforms,
# one platform a line, in sorted order. With MANIFEST, writes MANIFEST_IN plus the OSGi
# Bundle-NativeCode header naming each platform's library (the jar's native/<platform>/<file>).
file(REMOVE_RECURSE ${STAGE})
file(MAKE_DIRECTORY ${STAGE})
set(platforms)
foreach(source IN LISTS SOURCES)
  file(GLOB entries LIST_DIRECTORIES true ${source}/*)
  foreach(entry IN LISTS entries)
    if(IS_DIRECTORY ${entry})
      get_filename_component(platform ${entry} NAME)
      file(COPY ${entry} DESTINATION ${STAGE})
      list(APPEND platforms ${platform})
    endif()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES platforms)
list(SORT platforms)
list(JOIN platforms "\n" listing)
file(WRITE ${STAGE}/platforms "${listing}\n")

if(NOT MANIFEST)
  return()
endif()
# The processor names of the OSGi specification and the aliases frameworks know them by.
# (One string, not a CMake list, which would split the clauses at their semicolons.)
set(processor_linux-amd64 "processor=x86-64;processor=amd64")
set(processor_linux-aarch64 "processor=aarch64;processor=arm64")
set(processor_linux-arm "processor=arm_le;processor=arm")
file(READ ${MANIFEST_IN} manifest)
set(native_code)
foreach(platform IN LISTS platforms)
  if(NOT DEFINED processor_${platform})
    message(FATAL_ERROR "stage_natives.cmake: no OSGi processor name for ${platform}")
  endif()
  file(GLOB libraries RELATIVE ${STAGE}/${platform} ${STAGE}/${platform}/*)
  foreach(library IN LISTS libraries)
    string(APPEND native_code "native/${platform}/${library};\n osname=Linux;${processor_${platform}},\n ")
  endforeach()
endforeach()
# The last clause, "*", makes the native code optional: on a platform the jar carries nothing
# for the bundle still resolves and its pure-Java parts work.
file(WRITE ${MANIFEST} "${manifest}Bundle-NativeCode: ${native_code}*\n")
