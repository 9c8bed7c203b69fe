#!/usr/bin/env bash
# The demo end to end on a virtual display with a real window manager and the accessibility bus: a
# throwaway demo profile (team server on loopback, private session bus and keyring, sample
# projects), the real program, a sign-in through the team server's page in Chromium, the callback
# back into the program, the sample projects in the catalog page, and the flows after sign-in
# (preview, search, filters, copy path, engine copy shown, saved and refused, folders, imports,
# language, sharing and sign-out as each role). Native dialogs are answered through dialogs.py.
# Everything it starts ends with it, within a bounded time.
# Usage: tests/e2e/run.sh [BUILD_DIR]   (default: build; MORVO_E2E_SHOTS=DIR keeps screenshots)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$repo/build}" && pwd)

if [ "${MORVO_E2E_INSIDE:-}" != 1 ]; then
  for tool in xvfb-run WebKitWebDriver node chromium gio import dbus-daemon gnome-keyring-daemon timeout xclip secret-tool mutter xprop xdotool gdbus; do
    command -v "$tool" >/dev/null || { echo "tests/e2e: $tool is missing (scripts/setup)"; exit 1; }
  done
  for program in morvo-library morvo-team-server; do
    [ -x "$build/bin/$program" ] || { echo "tests/e2e: $build/bin/$program is missing: build first"; exit 1; }
  done
  /usr/bin/python3 -c 'import pyatspi' 2>/dev/null || { echo "tests/e2e: python3-pyatspi is missing (scripts/setup)"; exit 1; }
  [ -d "$repo/frontend/node_modules/playwright-core" ] || { echo "tests/e2e: playwright-core is missing (scripts/setup)"; exit 1; }
  MORVO_E2E_CHROMIUM=$(command -v chromium)
  export MORVO_E2E_INSIDE=1 MORVO_E2E_CHROMIUM NO_AT_BRIDGE=1 GTK_A11Y=none
  # timeout signals its whole process group, so the demo's own clean-up runs on expiry too.
  timeout -k 15 600 xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- "$0" "$build"
  status=$?
  [ $status -eq 124 ] && echo "tests/e2e: gave up after 600 seconds"
  exit $status
fi

tmp=$(mktemp -d /tmp/morvo-e2e.XXXXXX)
chmod 700 "$tmp"
# The accessibility bus and its registry start on demand from the demo's bus and do not end with
# it; a run cut short by the time limit leaves the demo's services too. Whatever still runs in
# this profile's runtime folder is ended by its process id.
leftovers() {
  local environ pid
  for environ in /proc/[0-9]*/environ; do
    pid=${environ#/proc/}; pid=${pid%/environ}
    { tr '\0' '\n' <"$environ"; } 2>/dev/null | grep -qx "XDG_RUNTIME_DIR=$tmp/profile/run" && echo "$pid"
  done
}
end_leftovers() {
  local left
  left=$(leftovers)
  [ -n "$left" ] || return 0
  kill $left 2>/dev/null
  sleep 1
  left=$(leftovers)
  [ -n "$left" ] && kill -9 $left 2>/dev/null
  return 0
}
cleanup() {
  end_leftovers
  [ -n "${wm_pid:-}" ] && kill "$wm_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
shots=${MORVO_E2E_SHOTS:-}
[ -n "$shots" ] && mkdir -p "$shots" && shots=$(cd "$shots" && pwd)

. "$repo/tests/window_manager.sh"
start_window_manager tests/e2e "$tmp/wm.log" || exit 1

echo "== demo end to end"
"$repo/scripts/demo/start" --build "$build" --profile "$tmp/profile" --app "$build/bin/morvo-library" -- \
  node "$here/e2e.mjs" "$build/bin/morvo-library" "$tmp/profile" ${shots:+"$shots"}
status=$?
end_leftovers
"$repo/scripts/demo/start" --build "$build" --profile "$tmp/profile" --app "$build/bin/morvo-library" -- node "$here/editors.mjs" "$build/bin/morvo-library" "$tmp/profile" || status=1
# Nothing of the profile may outlive the run: its bus, keyring and server have ended.
for pidfile in "$tmp/profile/bus.pid" "$tmp/profile/keyring.pid" "$tmp/profile/server/server.pid"; do
  if [ -f "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null; then
    echo "FAIL a demo service outlived the run: $pidfile"
    status=1
  fi
done
exit $status
