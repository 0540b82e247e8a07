# The PipeWire back end of the audio hardware layer.
pkg_check_modules(PIPEWIRE REQUIRED IMPORTED_TARGET libpipewire-0.3)
target_sources(PelloraCapture PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/pipewire_audio_hardware.cc
  ${CMAKE_CURRENT_LIST_DIR}/process_tree.cc
)
target_link_libraries(PelloraCapture PUBLIC PkgConfig::PIPEWIRE)
target_sources(PelloraCapture PRIVATE ${CMAKE_CURRENT_LIST_DIR}/pipewire_test_sound.cc)
