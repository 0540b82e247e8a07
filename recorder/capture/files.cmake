# Audio import (convert) on FFmpeg and libsndfile, and the disk-protection probe with its
# Linux environment (mountinfo, lsblk run as a child process).
include(GNUInstallDirs)
pkg_check_modules(PELLORA_IMPORT_FFMPEG REQUIRED GLOBAL IMPORTED_TARGET
  libavformat libavcodec libavutil libswresample)
pkg_check_modules(PELLORA_IMPORT_SNDFILE REQUIRED GLOBAL IMPORTED_TARGET sndfile)

# FFmpeg's libraries would cost every command some twenty megabytes of memory at start, so
# they live in a module that only a conversion loads. It exports one C entry point; hidden
# visibility keeps FFmpeg and the C++ inside from clashing with the program. It is written
# beside pellora-recorder, where the loader looks first, and installed where it looks next.
set(PELLORA_MODULE_DIR ${CMAKE_INSTALL_FULL_LIBDIR}/pellora)
add_library(pellora-ffmpeg MODULE ${CMAKE_CURRENT_LIST_DIR}/ffmpeg/decoder_module.cc)
set_target_properties(pellora-ffmpeg PROPERTIES
  PREFIX ""
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON
  LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/recorder/cli)
target_include_directories(pellora-ffmpeg PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(pellora-ffmpeg PRIVATE PkgConfig::PELLORA_IMPORT_FFMPEG)
# Every symbol resolved at link time, so that a load can only fail on a missing library.
# Not with clang's sanitizers: their runtime lives in the program that loads the module.
if(NOT (CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND PELLORA_SANITIZE))
  target_link_options(pellora-ffmpeg PRIVATE LINKER:--no-undefined)
endif()
install(TARGETS pellora-ffmpeg LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/pellora)

target_sources(PelloraCapture PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/audio_import.cc
  ${CMAKE_CURRENT_LIST_DIR}/ffmpeg/audio_decoder.cc
  ${CMAKE_CURRENT_LIST_DIR}/disk_protection.cc
  ${CMAKE_CURRENT_LIST_DIR}/linux/child_process.cc
  ${CMAKE_CURRENT_LIST_DIR}/linux/disk_protection_environment.cc
)
target_compile_definitions(PelloraCapture PRIVATE PELLORA_MODULE_DIR="${PELLORA_MODULE_DIR}")
target_link_libraries(PelloraCapture
  PUBLIC PkgConfig::PELLORA_IMPORT_SNDFILE ${CMAKE_DL_LIBS}
  PRIVATE nlohmann_json::nlohmann_json)
# Whatever converts needs the module built.
add_dependencies(PelloraCapture pellora-ffmpeg)
