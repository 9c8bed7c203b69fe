#!/usr/bin/env bash
# Command-line behaviour of morvo-inventory: output, --check status, usage errors, --cache.
set -uo pipefail
tool=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
expect() { # expect STATUS DESCRIPTION -- command...
    local want=$1 what=$2; shift 3
    "$@" >"$work/out" 2>"$work/err"
    local got=$?
    if [ "$got" != "$want" ]; then echo "FAIL $what: status $got, expected $want"; failures=$((failures + 1)); fi
}
contains() { # contains FILE TEXT DESCRIPTION
    if ! grep -qF -- "$2" "$1"; then echo "FAIL $3: no '$2' in $(cat "$1")"; failures=$((failures + 1)); fi
}

export HOME=$work/home XDG_CACHE_HOME=$work/xdg-cache
mkdir -p "$HOME" "$work/proj/game/models" "$work/clean"
echo '{"assets":{"hero":"models/hero.qmodel","ghost":"models/ghost.qmodel"}}' >"$work/proj/game/project.quon.json"
echo '{"name":"Hero"}' >"$work/proj/game/models/hero.qmodel"
echo '{"name":"Tree"}' >"$work/clean/tree.qmodel"

expect 0 "inventory" -- "$tool" "$work/proj"
contains "$work/out" '"name":"proj","root":"file://' "project folder gives the project name"
contains "$work/out" '/proj/game"' "root is the game folder"
contains "$work/out" '"issues":["proj · models/ghost.qmodel"]' "issue line"
[ "$(head -c 12 "$work/out")" = '{"sources":[' ] || { echo "FAIL document start"; failures=$((failures + 1)); }

expect 1 "check with issues" -- "$tool" --check "$work/proj"
[ "$(cat "$work/out")" = "proj · models/ghost.qmodel" ] || { echo "FAIL check lines: $(cat "$work/out")"; failures=$((failures + 1)); }
expect 0 "check without issues" -- "$tool" --check "$work/clean"
[ -s "$work/out" ] && { echo "FAIL check prints nothing without issues"; failures=$((failures + 1)); }
expect 1 "missing folder is an issue" -- "$tool" --check "$work/nowhere"
contains "$work/out" "nowhere · Carpeta no disponible" "folder issue"

# The same root twice, and a project named by its game folder, are listed once.
expect 0 "duplicate roots" -- "$tool" "$work/clean" "$work/clean/" "$work/proj/game" "$work/proj"
[ "$(grep -o '"pinned"' "$work/out" | wc -l)" = 2 ] || { echo "FAIL duplicate roots listed"; failures=$((failures + 1)); }

# Snapshots only with --cache, in that folder.
expect 0 "cache" -- "$tool" --cache "$work/snap" "$work/clean"
[ "$(ls "$work/snap" | wc -l)" = 1 ] || { echo "FAIL snapshot written"; failures=$((failures + 1)); }
[ -e "$work/xdg-cache" ] && { echo "FAIL user cache touched"; failures=$((failures + 1)); }
cp "$work/out" "$work/first"
expect 0 "cache reused" -- "$tool" --cache "$work/snap" --force "$work/clean"
cmp -s "$work/out" "$work/first" || { echo "FAIL forced scan differs"; failures=$((failures + 1)); }

for bad in "--bogus" "--cache" "" ; do
    if [ -z "$bad" ]; then expect 2 "no folder" -- "$tool"; else expect 2 "usage $bad" -- "$tool" $bad; fi
    [ "$(wc -l <"$work/err")" = 1 ] || { echo "FAIL one-line usage message for '$bad'"; failures=$((failures + 1)); }
    [ -s "$work/out" ] && { echo "FAIL nothing on standard output for '$bad'"; failures=$((failures + 1)); }
done
expect 0 "defaults alone" -- "$tool" --defaults
contains "$work/out" '"sources":[]' "no built-in sources in an empty home"

[ "$failures" = 0 ] && echo "all passed"
exit "$failures"
