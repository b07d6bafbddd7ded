# SPDX-License-Identifier: Apache-2.0
# The Maven artifacts: pom, jar, sources jar and javadoc jar, with their checksums, laid out as
# a Maven repository under build/maven/ (a file: repository for Maven or Gradle, or a tree to
# deploy as it is). Coordinates com.corvid:halcyon-comm:${PROJECT_VERSION}.
set(HALCYON_MAVEN_REPO ${CMAKE_BINARY_DIR}/maven)
set(halcyon_maven_work ${CMAKE_BINARY_DIR}/java/maven)
set(halcyon_maven_pom ${halcyon_maven_work}/halcyon-comm.pom)
set(halcyon_sources_jar ${halcyon_maven_work}/halcyon-comm-sources.jar)
set(halcyon_javadoc_jar ${halcyon_maven_work}/halcyon-comm-javadoc.jar)
set(halcyon_javadoc_dir ${CMAKE_BINARY_DIR}/java/javadoc)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/maven/pom.xml.in ${halcyon_maven_pom} @ONLY)

# The API documentation of the exported packages, also browsable in build/java/javadoc/.
# doclint fails the build on any broken reference, HTML or tag and on any public or protected
# member without its comment, parameters, return value and exceptions.
add_custom_command(
  OUTPUT ${halcyon_javadoc_jar}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${halcyon_javadoc_dir}
  COMMAND ${Java_JAVADOC_EXECUTABLE} -quiet --release 17 -Xdoclint:all -Werror -notimestamp
          -d ${halcyon_javadoc_dir} --source-path ${CMAKE_CURRENT_SOURCE_DIR}/src/main/java
          --module com.corvid.comm -windowtitle "halcyon-comm ${PROJECT_VERSION}"
  COMMAND ${CMAKE_COMMAND} -E make_directory ${halcyon_javadoc_dir}/META-INF
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/LICENSE ${halcyon_javadoc_dir}/META-INF/LICENSE
  COMMAND ${Java_JAR_EXECUTABLE} --create --file ${halcyon_javadoc_jar} -C ${halcyon_javadoc_dir} .
  DEPENDS ${HALCYON_JAVA_SOURCES} ${PROJECT_SOURCE_DIR}/LICENSE
  COMMENT "Building the API documentation (javadoc)")

set(halcyon_sources_stage ${halcyon_maven_work}/sources-stage)
add_custom_command(
  OUTPUT ${halcyon_sources_jar}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${halcyon_sources_stage}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${halcyon_sources_stage}/META-INF
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/LICENSE ${halcyon_sources_stage}/META-INF/LICENSE
  COMMAND ${Java_JAR_EXECUTABLE} --create --file ${halcyon_sources_jar}
          -C ${CMAKE_CURRENT_SOURCE_DIR}/src/main/java . -C ${halcyon_sources_stage} META-INF
  DEPENDS ${HALCYON_JAVA_SOURCES} ${PROJECT_SOURCE_DIR}/LICENSE
  COMMENT "Packing the sources jar")

set(halcyon_maven_stamp ${halcyon_maven_work}/repository.stamp)
add_custom_command(
  OUTPUT ${halcyon_maven_stamp}
  COMMAND ${CMAKE_COMMAND} -DREPOSITORY=${HALCYON_MAVEN_REPO} -DGROUP=com.corvid
          -DARTIFACT=halcyon-comm -DVERSION=${PROJECT_VERSION} -DPOM=${halcyon_maven_pom}
          -DJAR=${HALCYON_JAR} -DSOURCES=${halcyon_sources_jar} -DJAVADOC=${halcyon_javadoc_jar}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/maven/repository.cmake
  COMMAND ${CMAKE_COMMAND} -E touch ${halcyon_maven_stamp}
  DEPENDS ${HALCYON_JAR} ${halcyon_sources_jar} ${halcyon_javadoc_jar} ${halcyon_maven_pom}
          ${CMAKE_CURRENT_SOURCE_DIR}/maven/repository.cmake
  COMMENT "Laying out the Maven repository in ${HALCYON_MAVEN_REPO}")
add_custom_target(halcyon-maven ALL DEPENDS ${halcyon_maven_stamp})

if(HALCYON_TESTS)
  add_test(NAME tool.maven
    COMMAND ${PROJECT_SOURCE_DIR}/tests/tool/maven_test.sh ${CMAKE_BINARY_DIR} ${PROJECT_VERSION})
  set_tests_properties(tool.maven PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
endif()
