# The power-profiles daemon on the system bus (GDBus, through PkgConfig::GLIB's gio), read
# without waiting on the main loop.
target_sources(PelloraCapture PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/background_power_profile.cc
)
