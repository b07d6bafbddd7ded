# SPDX-License-Identifier: Apache-2.0
# Puts one release into a Maven repository tree: the artifacts under
# GROUP/ARTIFACT/VERSION/ARTIFACT-VERSION[-classifier].ext, each with .sha1 and .md5 files
# holding the bare hex digest, and maven-metadata.xml listing the version.
#   cmake -DREPOSITORY=DIR -DGROUP=G -DARTIFACT=A -DVERSION=V -DPOM=F -DJAR=F -DSOURCES=F
#         -DJAVADOC=F -P repository.cmake
foreach(var REPOSITORY GROUP ARTIFACT VERSION POM JAR SOURCES JAVADOC)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "repository.cmake needs -D${var}=...")
  endif()
endforeach()

function(put_with_checksums source target)
  file(MAKE_DIRECTORY "${target_dir}")
  file(COPY_FILE "${source}" "${target}" ONLY_IF_DIFFERENT)
  foreach(algorithm SHA1 MD5)
    file(${algorithm} "${target}" digest)
    string(TOLOWER "${algorithm}" extension)
    file(CONFIGURE OUTPUT "${target}.${extension}" CONTENT "${digest}")
  endforeach()
endfunction()

string(REPLACE "." "/" group_path "${GROUP}")
set(artifact_dir "${REPOSITORY}/${group_path}/${ARTIFACT}")
set(target_dir "${artifact_dir}/${VERSION}")
set(base "${target_dir}/${ARTIFACT}-${VERSION}")
put_with_checksums("${POM}" "${base}.pom")
put_with_checksums("${JAR}" "${base}.jar")
put_with_checksums("${SOURCES}" "${base}-sources.jar")
put_with_checksums("${JAVADOC}" "${base}-javadoc.jar")

# One version per build tree; lastUpdated from SOURCE_DATE_EPOCH when set, else now.
string(TIMESTAMP updated "%Y%m%d%H%M%S" UTC)
set(metadata "${CMAKE_CURRENT_BINARY_DIR}/maven-metadata.xml.new")
file(WRITE "${metadata}" "<?xml version=\"1.0\" encoding=\"UTF-8\"?>
<metadata>
  <groupId>${GROUP}</groupId>
  <artifactId>${ARTIFACT}</artifactId>
  <versioning>
    <latest>${VERSION}</latest>
    <release>${VERSION}</release>
    <versions>
      <version>${VERSION}</version>
    </versions>
    <lastUpdated>${updated}</lastUpdated>
  </versioning>
</metadata>
")
put_with_checksums("${metadata}" "${artifact_dir}/maven-metadata.xml")
file(REMOVE "${metadata}")
