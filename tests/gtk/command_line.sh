#!/usr/bin/env bash
# The program's answers before any window: --help, --version, an unknown option and a start
# without a display (DISPLAY and WAYLAND_DISPLAY unset, or naming a display that is not there).
# Usage: tests/gtk/command_line.sh PROGRAM VERSION   (also run on the installed program)
set -uo pipefail
program=$1 version=$2
tmp=$(mktemp -d /tmp/morvo-command-line.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
failed=0
bad() { echo "FAIL $*"; sed 's/^/  /' "$tmp/out" "$tmp/err"; failed=1; }
run() { # run EXPECTED-STATUS ARGS... (environment without a display, English, own home)
  local want=$1; shift
  env -u DISPLAY -u WAYLAND_DISPLAY -u LANGUAGE -u LC_ALL LANG=C.UTF-8 HOME="$tmp" XDG_CONFIG_HOME="$tmp/config" \
    ${MORVO_DISPLAY:+DISPLAY=$MORVO_DISPLAY} "$program" "$@" >"$tmp/out" 2>"$tmp/err"
  status=$?
  [ "$status" -eq "$want" ] || { bad "$* exits $status, not $want"; return 1; }
}

if run 0 --help; then
  for option in --index --help --version; do
    grep -q -- "^  $option " "$tmp/out" || bad "--help does not list $option"
  done
  grep -q '^usage: morvo-library' "$tmp/out" || bad "--help prints no usage line"
fi
run 0 -h && { grep -q '^usage: morvo-library' "$tmp/out" || bad "-h prints no usage"; }
run 0 --version && { [ "$(cat "$tmp/out")" = "morvo-library $version" ] || bad "--version is not $version"; }
run 2 --no-such-option && { grep -q 'unknown option "--no-such-option"' "$tmp/err" || bad "an unknown option is not named"; }
run 77 --index
for display in "" ":987"; do
  MORVO_DISPLAY=$display run 1 && { grep -q 'cannot open a display' "$tmp/err" || bad "no display (${display:-unset}) is not said"; }
  MORVO_DISPLAY=$display run 1 morvolibrary://signed-in && { grep -q 'cannot open a display' "$tmp/err" || bad "a URL without a display is not refused"; }
done
# Spanish from the environment, as the program's other texts.
env -u DISPLAY -u WAYLAND_DISPLAY -u LC_ALL LANGUAGE=es LANG=C.UTF-8 HOME="$tmp" "$program" >"$tmp/out" 2>"$tmp/err"
[ $? -eq 1 ] && grep -q 'no se puede abrir la pantalla' "$tmp/err" || bad "no display in Spanish"
[ $failed -eq 0 ] && echo "command line: all answered"
exit $failed
