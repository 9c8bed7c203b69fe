#!/usr/bin/env bash
# Times, in one run on one generated corpus: a cold scan pinned to one core, sha256sum over the
# files that scan hashes pinned to the same core, a cold scan on all cores, a warm (snapshot) scan
# in a fresh process, and git status on the same tree; then peak memory. Prints the ratios.
#   bench/scan_timing.sh [MODELS] [BUILD_FOLDER]     MODELS: 500, 2000 (default) or 10000
# MORVO_BENCH_DIR (default /tmp/morvo-bench) keeps the corpus between runs; RUNS (default 5)
# repetitions of each timing, of which the median is reported; MORVO_BENCH_CORE picks the core.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
models=${1:-2000}
build=${2:-$here/build}
bin=$build/bin
runs=${RUNS:-5}
work=${MORVO_BENCH_DIR:-/tmp/morvo-bench}/corpus-$models
for tool in morvo-inventory morvo-bench-corpus; do
  [ -x "$bin/$tool" ] || { echo "missing $bin/$tool: build the targets $tool first" >&2; exit 2; }
done

if [ ! -f "$work/ready" ]; then
  rm -rf "$work"
  mkdir -p "$work"
  "$bin/morvo-bench-corpus" generate "$work/corpus" "$models" >/dev/null
  touch "$work/ready"
fi
roots=("$work"/corpus/Project*)
"$bin/morvo-bench-corpus" hashed "${roots[@]}" >"$work/hashed.list" 2>"$work/figures"
core=${MORVO_BENCH_CORE:-$(taskset -pc $$ | sed 's/.*: //; s/,.*//; s/-.*//')}
cache=$work/cache

# git with its own folder outside the tree, and an index written just now.
export GIT_DIR=$work/git GIT_WORK_TREE=$work/corpus
if [ ! -d "$GIT_DIR" ]; then
  git init -q
  git add -A
  git -c user.name=bench -c user.email=bench@localhost commit -q -m corpus
fi
rm -f "$GIT_DIR/index" && git read-tree HEAD && git update-index -q --refresh >/dev/null || true

# Every file read once, so all timings run on a warm page cache.
find "$work/corpus" -type f -print0 | xargs -0 cat >/dev/null

# Runs a command $runs times; prints the median wall-clock and the median processor time (user +
# system, all threads) in milliseconds. Processor time stays meaningful on a busy machine.
measure() {
  local walls=() cpus=()
  for ((i = 0; i < runs; i++)); do
    [ -n "${before:-}" ] && eval "$before"
    local start=$EPOCHREALTIME
    /usr/bin/time -o "$work/time" -f '%e %U %S' "$@" >/dev/null 2>&1 || true
    local end=$EPOCHREALTIME
    read -r wall user sys <"$work/time"
    # Wall time from the shell's clock in microseconds: /usr/bin/time counts in hundredths.
    walls+=($(awk -v a="$start" -v b="$end" 'BEGIN { printf "%d", (b - a) * 1000 + 0.5 }'))
    cpus+=($(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%d", (u + s) * 1000 }'))
  done
  echo "$(printf '%s\n' "${walls[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p") $(printf '%s\n' "${cpus[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p")"
}

load=$(cut -d' ' -f1-3 /proc/loadavg)
before="rm -rf '$cache'"
read -r cold1 cold1cpu <<<"$(measure taskset -c "$core" "$bin/morvo-inventory" --cache "$cache" "${roots[@]}")"
read -r coldN coldNcpu <<<"$(measure "$bin/morvo-inventory" --cache "$cache" "${roots[@]}")"
before=""
read -r sha1 sha1cpu <<<"$(measure taskset -c "$core" xargs -0 -a "$work/hashed.list" sha256sum)"
"$bin/morvo-inventory" --cache "$cache" "${roots[@]}" >"$work/cold.json"
read -r warm warmcpu <<<"$(measure "$bin/morvo-inventory" --cache "$cache" "${roots[@]}")"
read -r gitst gitcpu <<<"$(measure git status --porcelain)"

# The warm result and the one-core result are the cold all-core result, byte for byte.
"$bin/morvo-inventory" --cache "$cache" "${roots[@]}" >"$work/warm.json"
rm -rf "$cache"
taskset -c "$core" "$bin/morvo-inventory" --cache "$cache" "${roots[@]}" >"$work/one.json"
cmp -s "$work/cold.json" "$work/warm.json" || echo "warning: warm inventory differs from cold" >&2
cmp -s "$work/cold.json" "$work/one.json" || echo "warning: one-core inventory differs from all-core" >&2

rm -rf "$cache"
peak1=$( { /usr/bin/time -f %M taskset -c "$core" "$bin/morvo-inventory" --cache "$cache" "${roots[@]}" >/dev/null; } 2>&1)
rm -rf "$cache"
peakN=$( { /usr/bin/time -f %M "$bin/morvo-inventory" --cache "$cache" "${roots[@]}" >/dev/null; } 2>&1)
largest=$(find "$work/corpus" -type f \( -name '*.json' -o -name '*.qmodel' \) -printf '%s\n' | sort -n | tail -1)
inventorySize=$(stat -c %s "$work/cold.json")
hashedBytes=$(xargs -0 -a "$work/hashed.list" stat -c %s | awk '{s += $1} END {print s}')

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
echo "corpus: $models models, $(cat "$work/figures"), $((hashedBytes / 1000000)) MB hashed, $(nproc) cores, core $core pinned"
echo "load average before: $load"
echo "                          wall ms (cpu ms)"
echo "cold scan, one core:      $cold1 ($cold1cpu)   sha256sum, same core: $sha1 ($sha1cpu)   ratio $(ratio "$cold1" "$sha1") (cpu $(ratio "$cold1cpu" "$sha1cpu")), target <= 1.5"
echo "cold scan, all cores:     $coldN ($coldNcpu)   ratio to sha256sum $(ratio "$coldN" "$sha1"), target <= 0.5"
echo "warm scan, new process:   $warm ($warmcpu)   git status: $gitst ($gitcpu)   ratio $(ratio "$warm" "$gitst"), target <= 2"
echo "peak memory: one core $((peak1 / 1024)) MiB, all cores $((peakN / 1024)) MiB; largest file $((largest / 1048576)) MiB, inventory $((inventorySize / 1048576)) MiB"
