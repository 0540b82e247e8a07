# Audio import (convert) on FFmpeg and libsndfile, and the disk-protection probe with its
# Linux environment (mountinfo, lsblk run as a child process).
pkg_check_modules(PELLORA_IMPORT_FFMPEG REQUIRED GLOBAL IMPORTED_TARGET
  libavformat libavcodec libavutil libswresample)
pkg_check_modules(PELLORA_IMPORT_SNDFILE REQUIRED GLOBAL IMPORTED_TARGET sndfile)

target_sources(PelloraCapture PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/audio_import.cc
  ${CMAKE_CURRENT_LIST_DIR}/ffmpeg/audio_decoder.cc
  ${CMAKE_CURRENT_LIST_DIR}/disk_protection.cc
  ${CMAKE_CURRENT_LIST_DIR}/linux/child_process.cc
  ${CMAKE_CURRENT_LIST_DIR}/linux/disk_protection_environment.cc
)
target_link_libraries(PelloraCapture
  PUBLIC PkgConfig::PELLORA_IMPORT_FFMPEG PkgConfig::PELLORA_IMPORT_SNDFILE
  PRIVATE nlohmann_json::nlohmann_json)
