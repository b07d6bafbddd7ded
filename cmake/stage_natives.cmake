# SPDX-License-Identifier: Apache-2.0
# cmake -DSTAGE=DIR -DSOURCES="A;B;..." -P stage_natives.cmake
# Copies every SOURCE/<platform>/ directory into STAGE/<platform>/ and writes STAGE/platforms,
# one platform a line, in sorted order.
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
