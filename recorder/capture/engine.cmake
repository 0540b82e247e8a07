# The recording engine: the hardware-layer interface, readers, meters, watches, the WAV
# writer, the recorder, input devices, microphone permission and power.
target_sources(PelloraCapture PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/audio_hardware.cc
)
