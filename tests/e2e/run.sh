#!/usr/bin/env bash
# The demo end to end on a virtual display: a throwaway demo profile (team server on loopback,
# private session bus and keyring, sample projects), the real program, a sign-in through the team
# server's page in Chromium, the callback back into the program, the sample projects in the catalog
# page, and the flows after sign-in (preview, search, filters, copy path, engine copy, language,
# sign-out).
# Everything it starts ends with it, within a bounded time.
# Usage: tests/e2e/run.sh [BUILD_DIR]   (default: build; MORVO_E2E_SHOTS=DIR keeps screenshots)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$repo/build}" && pwd)

if [ "${MORVO_E2E_INSIDE:-}" != 1 ]; then
  for tool in xvfb-run WebKitWebDriver node chromium gio import dbus-daemon gnome-keyring-daemon timeout xclip secret-tool gdbus xdotool; do
    command -v "$tool" >/dev/null || { echo "tests/e2e: $tool is missing (scripts/setup)"; exit 1; }
  done
  for program in morvo-library morvo-team-server; do
    [ -x "$build/bin/$program" ] || { echo "tests/e2e: $build/bin/$program is missing: build first"; exit 1; }
  done
  [ -d "$repo/frontend/node_modules/playwright-core" ] || { echo "tests/e2e: playwright-core is missing (scripts/setup)"; exit 1; }
  MORVO_E2E_CHROMIUM=$(command -v chromium)
  export MORVO_E2E_INSIDE=1 MORVO_E2E_CHROMIUM NO_AT_BRIDGE=1 GTK_A11Y=none
  # timeout signals its whole process group, so the demo's own clean-up runs on expiry too.
  timeout -k 15 400 xvfb-run -a -s "-screen 0 1600x1000x24" "$0" "$build"
  status=$?
  [ $status -eq 124 ] && echo "tests/e2e: gave up after 400 seconds"
  exit $status
fi

tmp=$(mktemp -d /tmp/morvo-e2e.XXXXXX)
chmod 700 "$tmp"
trap 'rm -rf "$tmp"' EXIT
shots=${MORVO_E2E_SHOTS:-}
[ -n "$shots" ] && mkdir -p "$shots" && shots=$(cd "$shots" && pwd)

echo "== demo end to end"
"$repo/scripts/demo/start" --build "$build" --profile "$tmp/profile" --app "$build/bin/morvo-library" -- \
  node "$here/e2e.mjs" "$build/bin/morvo-library" "$tmp/profile" ${shots:+"$shots"}
status=$?
# Nothing of the profile may outlive the run: its bus, keyring and server have ended.
for pidfile in "$tmp/profile/bus.pid" "$tmp/profile/keyring.pid" "$tmp/profile/server/server.pid"; do
  if [ -f "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null; then
    echo "FAIL a demo service outlived the run: $pidfile"
    status=1
  fi
done
exit $status
