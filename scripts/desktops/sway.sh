# shellcheck shell=bash
# sway for scripts/test-env-wayland: wlroots' headless back end with one 1280x800 output
# (HEADLESS-1), drawn by pixman (no GPU needed), no XWayland, xdg-desktop-portal-wlr. Sourced;
# uses its helpers.
#
# The wlroots portal shares whole outputs only (AvailableSourceTypes 1): the session shows what
# the screen commands do where no window can be picked. Its output chooser is turned off and
# pinned to HEADLESS-1, so no ScreenCast request ever waits for a person.
export XDG_CURRENT_DESKTOP=sway XDG_SESSION_DESKTOP=sway
# sway's IPC socket at a name of the session's own (sway takes it from SWAYSOCK when nothing is
# there yet), for swaymsg in the command.
export SWAYSOCK=$run/sway-ipc.sock

sway_config=$root/sway.config
sway_portal_config=$root/xdg-desktop-portal-wlr.config

# sway 1.7 has no option for its Wayland socket's name: it takes the first free wayland-N of the
# runtime folder, and WAYLAND_DISPLAY is set to that once the socket is there.
desktop_start() {
  cat >"$sway_config" <<'EOF'
output HEADLESS-1 resolution 1280x800 position 0,0
xwayland disable
focus_follows_mouse no
EOF
  chown "$uid:$gid" "$sway_config"
  rm -f "$SWAYSOCK"
  spawn sway env -u WAYLAND_DISPLAY -u DISPLAY WLR_BACKENDS=headless WLR_HEADLESS_OUTPUTS=1 \
    WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman sway --config "$sway_config"
  compositor_pid=$!
  local deadline=$((SECONDS + 30)) socket
  while ((SECONDS < deadline)); do
    kill -0 "$compositor_pid" 2>/dev/null || return 1
    for socket in "$run"/wayland-[0-9]*; do
      [ -S "$socket" ] || continue
      if u swaymsg -t get_version >/dev/null 2>&1; then
        export WAYLAND_DISPLAY=${socket##*/}
        return 0
      fi
    done
    sleep 0.1
  done
  return 1
}

desktop_ready() {
  # The output is made by the back end before sway listens; its mode comes from the config.
  sway_output() { u swaymsg -t get_outputs 2>/dev/null | grep -q '"width": 1280'; }
  wait_for 10 sway_output || fail "sway shows no 1280x800 output"
}

desktop_portals() {
  printf '%s\n' '[screencast]' 'chooser_type=none' 'output_name=HEADLESS-1' >"$sway_portal_config"
  chown "$uid:$gid" "$sway_portal_config"
  # Started here, not by D-Bus activation: it needs WAYLAND_DISPLAY, which the bus learnt only
  # after sway came up, and its config.
  spawn portal-wlr /usr/libexec/xdg-desktop-portal-wlr --config "$sway_portal_config"
  wait_for 30 bus_has org.freedesktop.impl.portal.desktop.wlr || fail "xdg-desktop-portal-wlr did not start"
  start_portal_frontend wlr
}
