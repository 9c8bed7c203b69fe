#!/usr/bin/env bash
# Times, in one run on one generated corpus: a cold scan pinned to one core, sha256sum over the
# files that scan hashes pinned to the same core, a cold scan on all cores, a warm (snapshot) scan
# in a fresh process, and git status on the same tree; then peak memory. Prints the ratios.
#   bench/scan_timing.sh [MODELS] [BUILD_FOLDER]     MODELS: 500, 2000 (default) or 10000
# SHAPE=repository (default) scans a game kept as one repository folder; SHAPE=projects scans
# project folders of 500 models each. CORES (a taskset list such as 0,1) pins the "all cores"
# scans to those cores. BEFORE=OTHER_BUILD_FOLDER times that build's morvo-inventory too, in the
# same rounds, on the same corpus.
# MORVO_BENCH_DIR (default /tmp/morvo-bench) keeps the corpus between runs; RUNS (default 5)
# repetitions of each timing, of which the median is reported; MORVO_BENCH_CORE picks the core.
# MACHINE=plain runs the scans as on a processor without AVX-512 (no hashing in lanes), MACHINE=bare
# also without SHA instructions (OpenSSL told not to use them; hashing in the 8 lanes of AVX2, or
# none with MORVO_SHA256_LANES=0); sha256sum is the same either way.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
models=${1:-2000}
build=${2:-$here/build}
bin=$build/bin
runs=${RUNS:-5}
shape=${SHAPE:-repository}
case $shape in
repository) work=${MORVO_BENCH_DIR:-/tmp/morvo-bench}/repository-$models ;;
projects) work=${MORVO_BENCH_DIR:-/tmp/morvo-bench}/corpus-$models ;;
*) echo "SHAPE is repository or projects" >&2; exit 2 ;;
esac
before=${BEFORE:+$(cd "$BEFORE" && pwd)/bin/morvo-inventory}
[ -z "$before" ] || [ -x "$before" ] || { echo "missing $before" >&2; exit 2; }
all=()
[ -z "${CORES:-}" ] || all=(taskset -c "$CORES")
case ${MACHINE:-native} in
native) ;;
plain) export MORVO_SHA256_LANES=0 ;;
bare) export MORVO_SHA256_LANES=${MORVO_SHA256_LANES:-8} OPENSSL_ia32cap=":~0x20000000" ;;
*) echo "MACHINE is native, plain or bare" >&2; exit 2 ;;
esac
for tool in morvo-inventory morvo-bench-corpus; do
  [ -x "$bin/$tool" ] || { echo "missing $bin/$tool: build the targets $tool first" >&2; exit 2; }
done

if [ ! -f "$work/ready" ]; then
  rm -rf "$work"
  mkdir -p "$work"
  if [ "$shape" = repository ]; then
    "$bin/morvo-bench-corpus" repository "$work/corpus" "$models" >/dev/null
  else
    "$bin/morvo-bench-corpus" generate "$work/corpus" "$models" >/dev/null
  fi
  touch "$work/ready"
fi
if [ "$shape" = repository ]; then roots=("$work/corpus/game"); else roots=("$work"/corpus/Project*); fi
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

# Times one run of a command: wall-clock (from the shell's clock, in milliseconds) and processor
# time (user + system, all threads), appended to the lists named by $1. Processor time stays
# meaningful on a busy machine.
once() {
  local kind=$1
  shift
  local start=$EPOCHREALTIME
  /usr/bin/time -o "$work/time" -f '%e %U %S' "$@" >/dev/null 2>&1 || true
  local end=$EPOCHREALTIME
  read -r _ user sys <"$work/time"
  eval "wall_$kind+=($(awk -v a="$start" -v b="$end" 'BEGIN { printf "%d", (b - a) * 1000 + 0.5 }'))"
  eval "cpu_$kind+=($(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%d", (u + s) * 1000 }'))"
}
median() { printf '%s\n' "$@" | sort -n | sed -n "$((($# + 1) / 2))p"; }

# The kinds take turns, round after round, so that each ratio compares runs made under the same
# conditions (this matters on shared machines, whose speed drifts from minute to minute).
load=$(cut -d' ' -f1-3 /proc/loadavg)
"$bin/morvo-inventory" --cache "$cache" "${roots[@]}" >"$work/cold.json"
for ((r = 0; r < runs; r++)); do
  rm -rf "$cache"
  once cold1 taskset -c "$core" "$bin/morvo-inventory" --cache "$cache" "${roots[@]}"
  once sha1 taskset -c "$core" xargs -0 -a "$work/hashed.list" sha256sum
  rm -rf "$cache"
  once coldN "${all[@]}" "$bin/morvo-inventory" --cache "$cache" "${roots[@]}"
  once warm "${all[@]}" "$bin/morvo-inventory" --cache "$cache" "${roots[@]}"
  once gitst "${all[@]}" git status --porcelain
  if [ -n "$before" ]; then
    rm -rf "$cache"
    once cold1b taskset -c "$core" "$before" --cache "$cache" "${roots[@]}"
    rm -rf "$cache"
    once coldNb "${all[@]}" "$before" --cache "$cache" "${roots[@]}"
    once warmb "${all[@]}" "$before" --cache "$cache" "${roots[@]}"
  fi
done
kinds=(cold1 sha1 coldN warm gitst)
[ -z "$before" ] || kinds+=(cold1b coldNb warmb)
for kind in "${kinds[@]}"; do
  eval "$kind=\$(median \"\${wall_$kind[@]}\"); ${kind}cpu=\$(median \"\${cpu_$kind[@]}\")"
done

# The warm result and the one-core result are the cold all-core result, byte for byte.
"$bin/morvo-inventory" --cache "$cache" "${roots[@]}" >"$work/warm.json"
rm -rf "$cache"
taskset -c "$core" "$bin/morvo-inventory" --cache "$cache" "${roots[@]}" >"$work/one.json"
cmp -s "$work/cold.json" "$work/warm.json" || echo "warning: warm inventory differs from cold" >&2
cmp -s "$work/cold.json" "$work/one.json" || echo "warning: one-core inventory differs from all-core" >&2

rm -rf "$cache"
peak1=$( { /usr/bin/time -f %M taskset -c "$core" "$bin/morvo-inventory" --cache "$cache" "${roots[@]}" >/dev/null; } 2>&1)
rm -rf "$cache"
peakN=$( { /usr/bin/time -f %M "${all[@]}" "$bin/morvo-inventory" --cache "$cache" "${roots[@]}" >/dev/null; } 2>&1)
largest=$(find "$work/corpus" -type f \( -name '*.json' -o -name '*.qmodel' \) -printf '%s\n' | sort -n | tail -1)
inventorySize=$(stat -c %s "$work/cold.json")
hashedBytes=$(xargs -0 -a "$work/hashed.list" stat -c %s | awk '{s += $1} END {print s}')

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
files=$(find "$work/corpus" -type f | wc -l)
treeBytes=$(du -sb "$work/corpus" | cut -f1)
echo "corpus: $shape, $models models, $files files, $((treeBytes / 1000000)) MB, $(cat "$work/figures"), $((hashedBytes / 1000000)) MB hashed, $(nproc) cores${CORES:+ (all-core runs on $CORES)}, core $core pinned, machine ${MACHINE:-native}"
echo "load average before: $load, after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "                          wall ms (cpu ms)"
echo "cold scan, one core:      $cold1 ($cold1cpu)   sha256sum, same core: $sha1 ($sha1cpu)   ratio $(ratio "$cold1" "$sha1") (cpu $(ratio "$cold1cpu" "$sha1cpu")), target <= 1.2"
echo "cold scan, all cores:     $coldN ($coldNcpu)   ratio to sha256sum $(ratio "$coldN" "$sha1"), target <= 0.2; all cores / one core $(ratio "$coldN" "$cold1")"
echo "warm scan, new process:   $warm ($warmcpu)   git status: $gitst ($gitstcpu)   ratio $(ratio "$warm" "$gitst"), target <= 1"
if [ -n "$before" ]; then
  echo "before ($BEFORE), same rounds:"
  echo "  cold scan, one core:    $cold1b ($cold1bcpu)   ratio to sha256sum $(ratio "$cold1b" "$sha1")"
  echo "  cold scan, all cores:   $coldNb ($coldNbcpu)   ratio to sha256sum $(ratio "$coldNb" "$sha1"); all cores / one core $(ratio "$coldNb" "$cold1b")"
  echo "  warm scan:              $warmb ($warmbcpu)   ratio to git status $(ratio "$warmb" "$gitst")"
  echo "  now / before: cold one core $(ratio "$cold1" "$cold1b"), cold all cores $(ratio "$coldN" "$coldNb"), warm $(ratio "$warm" "$warmb")"
fi
echo "peak memory: one core $((peak1 / 1024)) MiB, all cores $((peakN / 1024)) MiB; largest file $((largest / 1048576)) MiB, inventory $((inventorySize / 1048576)) MiB"
