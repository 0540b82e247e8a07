# shellcheck shell=bash
# GNOME for scripts/test-env-wayland: gnome-shell --headless with one 1280x720 virtual monitor,
# XWayland started on demand, xdg-desktop-portal-gnome. Sourced; uses its helpers.
export XDG_CURRENT_DESKTOP=GNOME XDG_SESSION_DESKTOP=gnome
export GSETTINGS_BACKEND=memory

# Fails when the shell does not answer in time: now and then (about one start in five on a
# loaded machine) gnome-shell stalls early in its start for minutes, and a fresh start is
# quicker than waiting it out.
desktop_start() {
  spawn gnome-shell gnome-shell --headless --wayland --wayland-display="$WAYLAND_DISPLAY" \
    --virtual-monitor 1280x720
  compositor_pid=$!
  local deadline=$((SECONDS + 75))
  while ((SECONDS < deadline)); do
    kill -0 "$compositor_pid" 2>/dev/null || return 1
    if u gdbus call --session --dest org.gnome.Mutter.ScreenCast --object-path /org/gnome/Mutter/ScreenCast \
      --method org.freedesktop.DBus.Properties.Get org.gnome.Mutter.ScreenCast Version >/dev/null 2>&1 &&
      u gdbus call --session --dest org.gnome.Shell --object-path /org/gnome/Shell \
        --method org.freedesktop.DBus.Properties.Get org.gnome.Shell ShellVersion >/dev/null 2>&1; then
      return 0
    fi
    sleep 0.2
  done
  return 1
}

desktop_ready() {
  # The shell opens its overview once its start-up animation is over; tests begin on the plain
  # desktop, so the overview is closed until it stays closed.
  overview() {
    u gdbus call --session --dest org.gnome.Shell --object-path /org/gnome/Shell \
      --method org.freedesktop.DBus.Properties."$@" 2>/dev/null
  }
  leave_overview() {
    overview Get org.gnome.Shell OverviewActive | grep -q true &&
      overview Set org.gnome.Shell OverviewActive '<false>' >/dev/null
    sleep 1
    overview Get org.gnome.Shell OverviewActive | grep -q false
  }
  wait_for 20 leave_overview || log "the shell's overview may still be open"

  # XWayland: mutter reserves two displays, the lower the public one (the other is for the
  # shell's own services); clients need it and mutter's authority file.
  local f
  if wait_for 10 find_xwayland; then
    export DISPLAY=$xdisplay XAUTHORITY=
    for f in "$run"/.mutter-Xwaylandauth.*; do [ -e "$f" ] && XAUTHORITY=$f; done
  else
    log "gnome-shell reserved no X display: XWayland is not available"
  fi
}

desktop_portals() {
  spawn portal-gnome /usr/libexec/xdg-desktop-portal-gnome
  wait_for 30 bus_has org.freedesktop.impl.portal.desktop.gnome || fail "xdg-desktop-portal-gnome did not start"
  start_portal_frontend
}
