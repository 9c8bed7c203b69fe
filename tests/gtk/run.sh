#!/usr/bin/env bash
# Runs the desktop shell's tests under a virtual display and a private session bus with a private
# keyring, with a throwaway home: the in-process shell tests, then the program end to end.
# Usage: tests/gtk/run.sh [BUILD_DIR]   (default: build)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$repo/build}" && pwd)

if [ "${MORVO_SHELL_INSIDE:-}" != 1 ]; then
  for tool in dbus-run-session xvfb-run WebKitWebDriver node import xdotool gnome-keyring-daemon mutter xprop; do
    command -v "$tool" >/dev/null || { echo "tests/gtk: $tool is missing (scripts/setup)"; exit 1; }
  done
  [ -x "$build/bin/test_gtk" ] && [ -x "$build/bin/morvo-library" ] || { echo "tests/gtk: build first"; exit 1; }
  export MORVO_SHELL_INSIDE=1 NO_AT_BRIDGE=1 GTK_A11Y=none
  exec dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" "$0" "$build"
fi

tmp=$(mktemp -d /tmp/morvo-shell.XXXXXX)
chmod 700 "$tmp"
cleanup() {
  [ -n "${keyring_pid:-}" ] && kill "$keyring_pid" 2>/dev/null
  [ -n "${wm_pid:-}" ] && kill "$wm_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
export HOME=$tmp/home XDG_RUNTIME_DIR=$tmp/run
export XDG_CONFIG_HOME=$HOME/.config XDG_DATA_HOME=$HOME/.local/share XDG_CACHE_HOME=$HOME/.cache
mkdir -p -m 700 "$HOME" "$XDG_RUNTIME_DIR"
mkdir -p "$XDG_CONFIG_HOME/morvo-library" "$XDG_DATA_HOME/applications" "$XDG_CACHE_HOME"

# A keyring of this run, so the sign-in page's session lookup never reaches the user's own.
keyring_env=$(echo -n "morvo-shell-test" | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)
keyring_pid=$(printf '%s\n' "$keyring_env" | sed -n 's/^GNOME_KEYRING_PID=//p')

# Servers on a closed loopback port: every request fails at once. The browser is a recorder.
closed=https://127.0.0.1:9
cat >"$XDG_CONFIG_HOME/morvo-library/config.json" <<JSON
{"libraryServer": "$closed/", "secureTokenBase": "$closed", "signInOrigin": "$closed",
 "signInFallbackOrigin": "$closed", "firebaseProject": "shell-test", "hkdfLabel": "shell-test-label",
 "keyringAccount": "shell-test"}
JSON
export MORVO_CONFIG=$XDG_CONFIG_HOME/morvo-library/config.json
# Stand-ins for the desktop's applications: each writes the URL it was given to a file.
cat >"$tmp/record" <<'SH'
#!/bin/sh
printf '%s\n' "$2" >"$1"
SH
chmod +x "$tmp/record"
entry() { # file name record-file mime-types
  printf '[Desktop Entry]\nType=Application\nName=%s\nExec=%s %s %%u\nMimeType=%s\nNoDisplay=true\n' \
    "$2" "$tmp/record" "$tmp/$3" "$4" >"$XDG_DATA_HOME/applications/$1"
}
entry morvo-test-browser.desktop "Recording browser" browser-url "x-scheme-handler/https;"
entry morvo-test-chrome.desktop "Recording preferred browser" preferred-url "x-scheme-handler/https;"
entry morvo-test-files.desktop "Recording file manager" folder-url "inode/directory;"
printf '[Default Applications]\nx-scheme-handler/https=morvo-test-browser.desktop\ninode/directory=morvo-test-files.desktop\n' \
  >"$XDG_CONFIG_HOME/mimeapps.list"
export MORVO_SHELL_WORK=$tmp

. "$repo/tests/window_manager.sh"
start_window_manager tests/gtk "$tmp/wm.log" || exit 1

status=0
echo "== command line and start-up"
# Help, version and a start without a display answer at once, without a window or a crash.
"$here/command_line.sh" "$build/bin/morvo-library" "$(sed -n 's/^project(morvo-library VERSION \([0-9.]*\).*/\1/p' "$repo/CMakeLists.txt")" || status=1
"$here/ca_file_alert.sh" "$build/bin/morvo-library" "$tmp" || status=1
echo "== shell tests"
"$build/bin/test_gtk" --gtest_filter=-Accessibility.* || status=1
echo "== accessibility tree"
# Read through AT-SPI as a screen reader would: the accessibility bus is on for this run only.
env -u NO_AT_BRIDGE -u GTK_A11Y "$build/bin/test_gtk" --gtest_filter=Accessibility.* || status=1
echo "== program end to end"
node "$here/e2e.mjs" "$build/bin/morvo-library" "$tmp" || status=1
exit $status
