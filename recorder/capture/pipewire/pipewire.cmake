# The PipeWire back end of the audio hardware layer.
pkg_check_modules(PIPEWIRE REQUIRED IMPORTED_TARGET libpipewire-0.3)
target_sources(PelloraCapture PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/cycle_timing.cc
  ${CMAKE_CURRENT_LIST_DIR}/pipewire_aggregate.cc
  ${CMAKE_CURRENT_LIST_DIR}/pipewire_filter_process.cc
  ${CMAKE_CURRENT_LIST_DIR}/pipewire_graph.cc
  ${CMAKE_CURRENT_LIST_DIR}/pipewire_listeners.cc
  ${CMAKE_CURRENT_LIST_DIR}/pipewire_loop.cc
  ${CMAKE_CURRENT_LIST_DIR}/pipewire_property_reads.cc
  ${CMAKE_CURRENT_LIST_DIR}/pipewire_props.cc
  ${CMAKE_CURRENT_LIST_DIR}/process_tree.cc
)
target_link_libraries(PelloraCapture PUBLIC PkgConfig::PIPEWIRE)
target_sources(PelloraCapture PRIVATE ${CMAKE_CURRENT_LIST_DIR}/pipewire_test_sound.cc)
