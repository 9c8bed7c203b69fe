#!/usr/bin/env bash
# A 20-file rename under fault injection (strace): killed at every fsync, syncfs, rename and
# renameat2, given EIO at every fsync and syncfs, and ENOSPC at every fsync, renameat2 and write.
# After each fault no file is half-rewritten (each is as it was or as the rename makes it), and the
# next run mends what is left, says so, and ends exactly as a rename without faults.
set -uo pipefail
tool=$1
command -v strace >/dev/null || { echo "strace is not installed; skipped"; exit 0; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work/home XDG_DATA_HOME=$work/data LANGUAGE=en
mkdir -p "$HOME"
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

project() { # project FOLDER
    mkdir -p "$1/game/models" "$1/game/levels"
    printf '{\r\n  "assets": {"hero": "models/hero.qmodel"}\r\n}\r\n' >"$1/game/project.quon.json"
    printf '{"name": "Hero", "kind": "figure"}\n' >"$1/game/models/hero.qmodel"
    for i in $(seq -w 1 18); do
        printf '{\n  "id": %d,\n  "units": [{"name": "Hero", "model": "hero"}, {"model": "models/hero.qmodel"}]\n}\n' \
            "$((10#$i))" >"$1/game/levels/l$i.json"
    done
}
move() { "$@" "$tool" --move models/hero.qmodel models/hero_old.qmodel "$work/run/game"; }

project "$work/before"
cp -r "$work/before" "$work/run"
move >/dev/null 2>&1 || fail "rename without faults"
mv "$work/run" "$work/after"
rm -rf "$XDG_DATA_HOME"

# Every file is its old or its new self; the model is under one name at least.
whole() {
    local f rel
    for f in "$work"/run/game/levels/*.json "$work/run/game/project.quon.json"; do
        rel=${f#"$work"/run/}
        cmp -s "$f" "$work/before/$rel" || cmp -s "$f" "$work/after/$rel" || fail "$1: $rel half-rewritten"
    done
    [ -e "$work/run/game/models/hero.qmodel" ] || [ -e "$work/run/game/models/hero_old.qmodel" ] ||
        fail "$1: the model is gone"
}

# One run under a fault, then the checks, then a plain run that must end as the clean rename.
trial() { # trial NAME STRACE-INJECTION → 0 when the fault was hit
    rm -rf "$work/run" "$XDG_DATA_HOME"
    cp -r "$work/before" "$work/run"
    move strace -f -qq -o /dev/null -e trace="${2%%:*}" -e inject="$2" >"$work/out" 2>"$work/err"
    local status=$?
    if [ "$status" = 0 ] && diff -r "$work/run" "$work/after" >/dev/null; then
        # Done before the fault: nothing was hit, the trials of this kind are over.
        grep -q . "$work/err" && fail "$1: a clean run says $(cat "$work/err")"
        return 1
    fi
    whole "$1"
    local journal
    journal=$(ls "$XDG_DATA_HOME"/Morvo\ Library/Backups/*/journal.json 2>/dev/null | head -1)
    if [ -n "$journal" ]; then
        grep -o '"state":"[a-z]*"' "$journal" | cut -d'"' -f4 >"$work/journal-state"
    else
        echo none >"$work/journal-state"
    fi
    # A fault after the journal was marked done (its folder flush, the printed list) leaves it done.
    if [ "$(cat "$work/journal-state")" = done ]; then
        diff -r "$work/run" "$work/after" >/dev/null || fail "$1: the journal says done, the files differ"
        return 0
    fi
    move >"$work/out" 2>"$work/err" || fail "$1: the run after it: $(cat "$work/err")"
    diff -r "$work/run" "$work/after" >/dev/null || fail "$1: differs from the clean rename: $(diff -r "$work/run" "$work/after" | head -3)"
    # Killed after the journal was written and before it was marked done: the next run says it rolled
    # the operation back.
    if [ "$status" = 137 ] && [ "$(cat "$work/journal-state")" = writing ]; then
        grep -q "rolled back" "$work/err" || fail "$1: the user is not told: $(cat "$work/err")"
    fi
    return 0
}

faults="fsync:signal=KILL syncfs:signal=KILL rename:signal=KILL renameat2:signal=KILL"
faults="$faults fsync:error=EIO syncfs:error=EIO"
faults="$faults fsync:error=ENOSPC renameat2:error=ENOSPC"
# AddressSanitizer probes memory with write() on a pipe and stops when that fails otherwise.
grep -q AddressSanitizer "$tool" || faults="$faults write:error=ENOSPC"
runs=0
for fault in $faults; do
    n=1
    while trial "$fault at $n" "$fault:when=$n"; do
        n=$((n + 1))
        runs=$((runs + 1))
    done
    [ "$n" -gt 1 ] || fail "$fault was never hit"
done
echo "$runs faults tried"
[ "$failures" = 0 ] && echo "all passed"
exit "$failures"
