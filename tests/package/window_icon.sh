#!/usr/bin/env bash
# The installed program's window carries its icon (_NET_WM_ICON, from the hicolor theme) and its
# application id, as a window manager without the desktop entry sees them. Run inside a display
# and a session bus: dbus-run-session -- xvfb-run -a tests/package/window_icon.sh HOME_FOLDER
set -uo pipefail
home=$1
mkdir -p "$home"
HOME=$home XDG_CONFIG_HOME=$home/.config XDG_CACHE_HOME=$home/.cache NO_AT_BRIDGE=1 GTK_A11Y=none \
  /usr/bin/morvo-library >"$home/program.log" 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null' EXIT
for _ in $(seq 150); do
  for w in $(xdotool search --pid $pid 2>/dev/null); do
    if xprop -id "$w" _NET_WM_ICON 2>/dev/null | grep -q 'Icon (' &&
       xprop -id "$w" _GTK_APPLICATION_ID 2>/dev/null | grep -q '"app.quon.morvolibrary"'; then
      exit 0
    fi
  done
  kill -0 $pid 2>/dev/null || break
  sleep 0.2
done
echo "no window of the program with its icon"
cat "$home/program.log"
exit 1
