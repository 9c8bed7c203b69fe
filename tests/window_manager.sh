# Sourced by the stages that run on a virtual display.
# start_window_manager LABEL LOG: a real window manager, as users have (decorations, size hints,
# modality, focus and stacking are its); sets wm_pid.
start_window_manager() {
  mutter --x11 --replace --sm-disable >"$2" 2>&1 &
  wm_pid=$!
  for _ in $(seq 1 100); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && return 0
    sleep 0.1
  done
  echo "$1: the window manager did not start"
  cat "$2"
  return 1
}
