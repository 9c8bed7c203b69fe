#!/usr/bin/env bash
# The catalog in the real program at studio scale: a generated corpus added as a folder, the
# program started by WebKitWebDriver on a virtual display in a throwaway demo profile, and the
# command-line scan of the same folder as the reference, in the same run.
# Usage: bench/app/run.sh [BUILD_DIR]      (default: build)
#   MODELS  corpus sizes, in turn (default "10000 100000")
#   RUNS    repetitions of each timing, the median reported (default 5)
#   LAYOUT  "projects" (default): each generated project added as a folder; "folder": the corpus
#           folder added as one folder
#   ONLY    "save": one sign-in, then only the outside saves (RUNS of them); "editors": one
#           sign-in, then an editor opened and closed RUNS times, with the memory after each
#   MORVO_BENCH_DIR keeps the corpora between runs (default /tmp/morvo-bench, as scan_timing.sh)
#   RESCANS rescans between the two PSS figures (default 20); PSS_EVERY=N prints the PSS of each
#           process every N rescans as well
#   SKIP    parts left out: any of "save keys index"
#   STEPS=1 prints the program's and the page's marks from the sign-in callback to the first rows
#   DRIVER_LOG a file for the messages of the driver, the program and its WebKit processes
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$repo/build}" && pwd)
bin=$build/bin

if [ "${MORVO_BENCH_INSIDE:-}" != 1 ]; then
  for tool in xvfb-run WebKitWebDriver node gio dbus-daemon gnome-keyring-daemon timeout xdotool; do
    command -v "$tool" >/dev/null || { echo "bench/app: $tool is missing (scripts/setup)"; exit 2; }
  done
  for program in morvo-library morvo-team-server morvo-inventory morvo-bench-corpus; do
    [ -x "$bin/$program" ] || { echo "bench/app: $bin/$program is missing: build first"; exit 2; }
  done
  # The corpora are written before the clock of any timing starts.
  for models in ${MODELS:-10000 100000}; do
    work=${MORVO_BENCH_DIR:-/tmp/morvo-bench}/corpus-$models
    if [ ! -f "$work/ready" ]; then
      echo "== generating $models models in $work"
      rm -rf "$work" && mkdir -p "$work"
      "$bin/morvo-bench-corpus" generate "$work/corpus" "$models" >/dev/null || exit 1
      touch "$work/ready"
    fi
  done
  export MORVO_BENCH_INSIDE=1 NO_AT_BRIDGE=1 GTK_A11Y=none
  timeout -k 15 "${MORVO_BENCH_TIMEOUT:-5400}" xvfb-run -a -s "-screen 0 1600x1000x24" "$0" "$build"
  exit $?
fi

tmp=$(mktemp -d /tmp/morvo-bench-app.XXXXXX)
chmod 700 "$tmp"
trap 'rm -rf "$tmp"' EXIT
echo "load: $(cut -d' ' -f1-3 /proc/loadavg), cores: $(nproc)"
"$repo/scripts/demo/start" --build "$build" --profile "$tmp/profile" --app "$bin/morvo-library" -- \
  node "$here/app.mjs" "$build" "$tmp/profile" "${MORVO_BENCH_DIR:-/tmp/morvo-bench}" ${MODELS:-10000 100000}
