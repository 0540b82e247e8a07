# The recording engine: the hardware-layer interface, readers, meters, watches, the WAV
# writer, the recorder, input devices, microphone permission and power.
pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET sndfile)
pkg_check_modules(SOXR REQUIRED IMPORTED_TARGET soxr)

target_sources(PelloraCapture PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/audio_flow_watch.cc
  ${CMAKE_CURRENT_LIST_DIR}/audio_hardware.cc
  ${CMAKE_CURRENT_LIST_DIR}/audio_object.cc
  ${CMAKE_CURRENT_LIST_DIR}/audio_recorder.cc
  ${CMAKE_CURRENT_LIST_DIR}/input_devices.cc
  ${CMAKE_CURRENT_LIST_DIR}/level_meter.cc
  ${CMAKE_CURRENT_LIST_DIR}/mic_authorization.cc
  ${CMAKE_CURRENT_LIST_DIR}/monotonic_clock.cc
  ${CMAKE_CURRENT_LIST_DIR}/output_device.cc
  ${CMAKE_CURRENT_LIST_DIR}/wav_file.cc
  ${CMAKE_CURRENT_LIST_DIR}/wav_writer.cc
  ${CMAKE_CURRENT_LIST_DIR}/write_watch.cc
  ${CMAKE_CURRENT_LIST_DIR}/linux/logind_activity.cc
  ${CMAKE_CURRENT_LIST_DIR}/linux/system_power.cc
)
target_link_libraries(PelloraCapture PUBLIC PkgConfig::SNDFILE PkgConfig::SOXR)

# Scriptable stand-ins for the platform services, for tests only.
add_library(PelloraCaptureFakes STATIC
  ${CMAKE_CURRENT_LIST_DIR}/testing/fake_audio_hardware.cc
)
target_link_libraries(PelloraCaptureFakes PUBLIC PelloraCapture)
target_sources(PelloraCapture PRIVATE ${CMAKE_CURRENT_LIST_DIR}/system_audio_self_test.cc)
