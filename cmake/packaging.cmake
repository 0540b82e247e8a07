# The Debian package of pellora-recorder: `cpack -G DEB` in a configured and built tree (or
# scripts/package for a release build). It carries the program, its modules (one per command
# family, and the decoding module), its manual page and the documentation under /usr; velmiro
# and the client ship as npm packages (npm pack in native/velmiro and native/client of the build
# tree).

# The version the program reports is the package's version. A pre-release ("0.4.0-preview.10")
# must sort before its release in dpkg's order, so its hyphen becomes a tilde.
file(STRINGS ${PROJECT_SOURCE_DIR}/recorder/cli/messages.h pellora_version_line
  REGEX "kProgramVersion = \"[^\"]+\"")
string(REGEX MATCH "\"([^\"]+)\"" pellora_version_match "${pellora_version_line}")
set(PELLORA_PROGRAM_VERSION "${CMAKE_MATCH_1}")
if(NOT PELLORA_PROGRAM_VERSION MATCHES "^${PROJECT_VERSION}($|-)")
  message(FATAL_ERROR "the program reports version \"${PELLORA_PROGRAM_VERSION}\", "
                      "which is not the project's ${PROJECT_VERSION} or a pre-release of it")
endif()
string(REPLACE "-" "~" PELLORA_DEBIAN_VERSION "${PELLORA_PROGRAM_VERSION}")

set(CPACK_PACKAGE_NAME pellora-recorder)
set(CPACK_PACKAGE_VENDOR "Brantel")
set(CPACK_PACKAGE_CONTACT "Pellora developers <pellora@brantel.id>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "meeting recorder for a desktop meeting-notes application")
# Debian shows the extended description as written: lines of at most 80 characters.
set(CPACK_PACKAGE_DESCRIPTION
  "pellora-recorder records a meeting into a WAV file through PipeWire: the
microphone on the left channel, every other program's sound on the right. It
also reports which programs use a microphone, reads a meeting program's
participants from the accessibility bus, captures its windows and converts
audio files. A desktop application starts it once per task and reads the JSON
lines it prints.")
include(${CMAKE_CURRENT_LIST_DIR}/manual_page.cmake)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_VERSION "${PELLORA_DEBIAN_VERSION}")
set(CPACK_DEBIAN_PACKAGE_RELEASE "")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends comes from the libraries the program and its modules actually link (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Recording and the microphone watch talk to a running PipeWire session, which a desktop has.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pipewire (>= 0.3.65), wireplumber")

# Every component the tree installs except the two npm packages (velmiro, client), in one package.
get_cmake_property(pellora_components COMPONENTS)
list(REMOVE_ITEM pellora_components velmiro client)
list(APPEND pellora_components debian)
set(CPACK_COMPONENTS_ALL ${pellora_components})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)

# Debian's own documentation files, only in the package (a plain `cmake --install` skips them):
# the copyright notice and a compressed changelog for this version.
string(TIMESTAMP PELLORA_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in
  ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
execute_process(COMMAND gzip -9 -n -c ${PROJECT_BINARY_DIR}/debian/changelog
  OUTPUT_FILE ${PROJECT_BINARY_DIR}/debian/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.gz
  DESTINATION share/doc/pellora-recorder COMPONENT debian EXCLUDE_FROM_ALL)

include(CPack)
