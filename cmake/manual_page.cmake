# The manual page pellora-recorder(1): written at build time from the command reference
# docs/commands.md by lowdown (render_manual_page.cmake), so that it cannot say anything else,
# and installed with the program (gzip -9n, as Debian wants it). Building the program builds it.
# Needs PELLORA_PROGRAM_VERSION and CPACK_PACKAGE_DESCRIPTION_SUMMARY (packaging.cmake).
find_program(PELLORA_LOWDOWN lowdown)
if(NOT PELLORA_LOWDOWN)
  message(FATAL_ERROR "lowdown writes the manual page from docs/commands.md: install it "
                      "(scripts/install-deps)")
endif()
set(pellora_manual_page ${PROJECT_BINARY_DIR}/man/pellora-recorder.1.gz)
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/man)
add_custom_command(OUTPUT ${pellora_manual_page}
  COMMAND ${CMAKE_COMMAND} -DLOWDOWN=${PELLORA_LOWDOWN}
          -DSOURCE=${PROJECT_SOURCE_DIR}/docs/commands.md -DOUTPUT=${pellora_manual_page}
          -DVERSION=${PELLORA_PROGRAM_VERSION} -DSUMMARY=${CPACK_PACKAGE_DESCRIPTION_SUMMARY}
          -P ${CMAKE_CURRENT_LIST_DIR}/render_manual_page.cmake
  DEPENDS ${PROJECT_SOURCE_DIR}/docs/commands.md ${CMAKE_CURRENT_LIST_DIR}/render_manual_page.cmake
  COMMENT "Writing the manual page pellora-recorder(1) from docs/commands.md"
  VERBATIM)
add_custom_target(pellora-recorder-manual DEPENDS ${pellora_manual_page})
add_dependencies(pellora-recorder pellora-recorder-manual)
install(FILES ${pellora_manual_page} DESTINATION share/man/man1)
