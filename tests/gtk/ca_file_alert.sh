#!/usr/bin/env bash
# A caFile the program cannot read is said at start: on standard error and in an alert over the
# main window. Runs inside the display and bus of tests/gtk/run.sh.
# Usage: tests/gtk/ca_file_alert.sh PROGRAM WORK_FOLDER
set -uo pipefail
program=$1 work=$2/ca-file
mkdir -p "$work/home"
closed=https://127.0.0.1:9
printf '{"caFile": "%s", "libraryServer": "%s/", "secureTokenBase": "%s", "signInOrigin": "%s", "signInFallbackOrigin": "%s"}\n' \
  "$work/tls" "$closed" "$closed" "$closed" "$closed" >"$work/config.json"
mkdir -p "$work/tls"
HOME=$work/home XDG_CONFIG_HOME=$work/home/.config MORVO_CONFIG=$work/config.json LANGUAGE=en \
  "$program" >"$work/out" 2>"$work/err" &
pid=$!
window=
for _ in $(seq 100); do
  window=$(xdotool search --name '^The certificate file \(caFile\) cannot be used$' 2>/dev/null | head -1)
  [ -n "$window" ] && break
  sleep 0.2
done
kill $pid 2>/dev/null
wait $pid 2>/dev/null
failed=0
[ -n "$window" ] || { echo "FAIL no alert about the caFile"; failed=1; }
grep -q "The caFile of config.json, $work/tls, cannot be read: it is a folder." "$work/err" ||
  { echo "FAIL the reason is not on standard error"; sed 's/^/  /' "$work/err"; failed=1; }
[ $failed -eq 0 ] && echo "ok   an unreadable caFile is said at start"
exit $failed
