# shellcheck shell=bash
# KDE Plasma for scripts/test-env-wayland: KWin's virtual back end with one 1280x800 output,
# XWayland, xdg-desktop-portal-kde. Sourced; uses its helpers.
#
# The portal's ScreenCast dialogs ("Screen Sharing — Portal") are pinned by a KWin script that
# stays loaded for the whole session: each one is moved to the top left at a fixed size
# (kDialogWidth x kDialogHeight) and kept above every other window, so that tests click its
# cards and buttons at fixed points, whatever opens after it.
export XDG_CURRENT_DESKTOP=KDE XDG_SESSION_DESKTOP=KDE
export QT_QPA_PLATFORM=wayland LIBGL_ALWAYS_SOFTWARE=1 QT_QUICK_BACKEND=software
# The test session's screenshots (tests/support) read the screen through KWin's ScreenShot2,
# which otherwise only answers programs a desktop file allows.
export KWIN_SCREENSHOT_NO_PERMISSION_CHECKS=1
kde_dialog_width=800
kde_dialog_height=600

desktop_start() {
  # /usr/bin/kwin_wayland carries the file capability cap_sys_resource; where the bounding set
  # lacks it (containers), exec fails with EPERM. A copy carries no capability and runs.
  local kwin=$root/bin/kwin_wayland
  if [ ! -x "$kwin" ]; then
    mkdir -p "$root/bin"
    cp /usr/bin/kwin_wayland "$kwin"
    chown -R "$uid:$gid" "$root/bin"
  fi
  spawn kwin "$kwin" --virtual --width 1280 --height 800 --socket "$WAYLAND_DISPLAY" \
    --no-lockscreen --no-global-shortcuts --no-kactivities --xwayland
  compositor_pid=$!
  local deadline=$((SECONDS + 60))
  while ((SECONDS < deadline)); do
    kill -0 "$compositor_pid" 2>/dev/null || return 1
    if test -S "$run/$WAYLAND_DISPLAY" && bus_has org.kde.KWin; then return 0; fi
    sleep 0.2
  done
  return 1
}

desktop_ready() {
  cat >"$root/pin-dialogs.js" <<JS
// Pins every portal dialog at 0,0 at a fixed size, above the other windows, and activates it.
function pin(client) {
  if (client.caption.indexOf("Screen Sharing") !== 0) return;
  client.frameGeometry = {x: 0, y: 0, width: $kde_dialog_width, height: $kde_dialog_height};
  client.keepAbove = true;
  workspace.activeClient = client;
}
function watch(client) {
  pin(client);
  client.captionChanged.connect(function () { pin(client); });
}
workspace.clientList().forEach(watch);
workspace.clientAdded.connect(watch);
JS
  chown "$uid:$gid" "$root/pin-dialogs.js"
  local id
  id=$(u gdbus call --session --dest org.kde.KWin --object-path /Scripting \
    --method org.kde.kwin.Scripting.loadScript "$root/pin-dialogs.js" pellora-pin-dialogs |
    sed -n 's/^(\([0-9]*\),)$/\1/p')
  [ -n "$id" ] || fail "KWin did not load the dialog script"
  u gdbus call --session --dest org.kde.KWin --object-path "/$id" --method org.kde.kwin.Script.run \
    >/dev/null || fail "KWin did not run the dialog script"

  # XWayland: KWin starts it at once on the display it reserved.
  if wait_for 20 find_xwayland; then
    export DISPLAY=$xdisplay
    unset XAUTHORITY
  else
    log "KWin reserved no X display: XWayland is not available"
  fi
}

desktop_portals() {
  spawn portal-kde /usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde
  wait_for 30 bus_has org.freedesktop.impl.portal.desktop.kde || fail "xdg-desktop-portal-kde did not start"
  start_portal_frontend kde
}
