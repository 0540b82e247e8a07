# The microphone watch: which processes capture audio input, named after their
# applications (procfs and desktop files through GIO), and the start/stop diff.
target_sources(PelloraCapture PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/app_naming.cc
  ${CMAKE_CURRENT_LIST_DIR}/mic_activity.cc
  ${CMAKE_CURRENT_LIST_DIR}/linux/app_identity.cc
)
