#!/usr/bin/env bash
# Command-line behaviour of morvo-inventory: output, --check status, usage errors, --cache, and the
# reports: dangling references, unused entries, the graph around an entry, JSON and SARIF forms;
# moving and deleting entries.
set -uo pipefail
tool=$1
here=$(cd "$(dirname "$0")" && pwd)
frontend=$here/../../frontend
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
contains "$work/out" '"issues":["proj · models/ghost.qmodel · file not found"]' "issue line"
[ "$(head -c 12 "$work/out")" = '{"sources":[' ] || { echo "FAIL document start"; failures=$((failures + 1)); }

expect 1 "check with issues" -- "$tool" --check "$work/proj"
[ "$(cat "$work/out")" = "proj · models/ghost.qmodel · file not found" ] || { echo "FAIL check lines: $(cat "$work/out")"; failures=$((failures + 1)); }
expect 0 "check without issues" -- "$tool" --check "$work/clean"
[ -s "$work/out" ] && { echo "FAIL check prints nothing without issues"; failures=$((failures + 1)); }
expect 1 "missing folder is an issue" -- "$tool" --check "$work/nowhere"
contains "$work/out" "nowhere · Carpeta no disponible" "folder issue"

# The same root twice, and a project named by its game folder, are listed once.
expect 0 "duplicate roots" -- "$tool" "$work/clean" "$work/clean/" "$work/proj/game" "$work/proj"
[ "$(grep -o '"pinned"' "$work/out" | wc -l)" = 2 ] || { echo "FAIL duplicate roots listed"; failures=$((failures + 1)); }

# Snapshots only with --cache, in that folder.
expect 0 "cache" -- "$tool" --cache "$work/snap" "$work/clean"
[ "$(ls "$work/snap" | grep -cE '^[0-9a-f]{64}\.json$')" = 1 ] || { echo "FAIL snapshot written"; failures=$((failures + 1)); }
[ -e "$work/xdg-cache" ] && { echo "FAIL user cache touched"; failures=$((failures + 1)); }
cp "$work/out" "$work/first"
expect 0 "cache reused" -- "$tool" --cache "$work/snap" --force "$work/clean"
cmp -s "$work/out" "$work/first" || { echo "FAIL forced scan differs"; failures=$((failures + 1)); }

for bad in "--bogus" "--cache" "" ; do
    if [ -z "$bad" ]; then expect 2 "no folder" -- "$tool"; else expect 2 "usage $bad" -- "$tool" $bad; fi
    [ "$(wc -l <"$work/err")" = 1 ] || { echo "FAIL one-line usage message for '$bad'"; failures=$((failures + 1)); }
    [ -s "$work/out" ] && { echo "FAIL nothing on standard output for '$bad'"; failures=$((failures + 1)); }
done
expect 0 "help" -- "$tool" --help
contains "$work/out" "usage: morvo-inventory" "help gives the usage on standard output"
contains "$work/out" "--dangling" "help lists the options"
[ -s "$work/err" ] && { echo "FAIL help writes nothing on standard error"; failures=$((failures + 1)); }

# A full disk is said, not only told by the status.
expect 3 "full disk" -- sh -c '"$1" "$2" >/dev/full' sh "$tool" "$work/clean"
contains "$work/err" "cannot write the output: The disk is full." "full disk message"
expect 3 "full disk for a report" -- sh -c '"$1" --check "$2" >/dev/full' sh "$tool" "$work/proj"
contains "$work/err" "The disk is full." "full disk message for a report"

expect 0 "defaults alone" -- "$tool" --defaults
contains "$work/out" '"sources":[]' "no built-in sources in an empty home"

# A chain of models (hero → armor → armor_far), a document and a script naming some of them, an
# unused model, a listed root and dangling references in a document, a script and a model.
g=$work/graph/game
mkdir -p "$g/models" "$g/levels" "$g/client"
echo '{"assets":{"hero":"models/hero.qmodel","armor":"models/armor.qmodel","boss":"models/boss.qmodel"},"roots":["boss"]}' >"$g/project.quon.json"
printf '{\n "name": "Hero",\n "pieces": ["armor"],\n "base": "ghost"\n}\n' >"$g/models/hero.qmodel"
echo '{"name":"Armor","lod":{"far":"models/armor_far.qmodel"}}' >"$g/models/armor.qmodel"
echo '{"name":"Armor far"}' >"$g/models/armor_far.qmodel"
echo '{"name":"Boss"}' >"$g/models/boss.qmodel"
echo '{"name":"Stray"}' >"$g/models/stray.qmodel"
printf '{"units": [\n {"name": "Hero", "model": "hero"},\n {"name": "Gone", "model": "gone"}\n]}\n' >"$g/levels/a.json"
printf 'load("models/armor.qmodel");\nload("models/lost.qmodel");\n' >"$g/client/main.ts"
cd "$work"

expect 0 "check keeps its lines without issues" -- "$tool" --check graph
[ -s "$work/out" ] && { echo "FAIL text check lists only issue lines: $(cat "$work/out")"; failures=$((failures + 1)); }

expect 1 "dangling references" -- "$tool" --dangling graph
[ "$(cat "$work/out")" = "graph · levels/a.json:3 · units[1].model · “gone” names no asset in the catalog
graph · client/main.ts:2 · Line 2 · “models/lost.qmodel” names no asset in the catalog
graph · models/hero.qmodel:4 · base · “ghost” names no asset in the catalog" ] || { echo "FAIL dangling lines: $(cat "$work/out")"; failures=$((failures + 1)); }
LANGUAGE=es expect 1 "dangling references in Spanish" -- "$tool" --dangling graph
contains "$work/out" "«gone» no es ningún recurso del catálogo" "Spanish message"
contains "$work/out" "client/main.ts:2 · Línea 2 ·" "Spanish script line"

expect 1 "unused" -- "$tool" --unused graph
[ "$(cat "$work/out")" = "graph · models/stray.qmodel · No game data, script or model uses it" ] || { echo "FAIL unused lines: $(cat "$work/out")"; failures=$((failures + 1)); }

expect 1 "check as JSON" -- "$tool" --check --unused --format json graph
cp "$work/out" "$work/report.json"
node "$here/report_check.mjs" "$frontend" json "$work/report.json" || { echo "FAIL JSON report shape"; failures=$((failures + 1)); }
[ "$(grep -c '"kind":"dangling"' "$work/report.json")" = 3 ] || { echo "FAIL JSON dangling objects"; failures=$((failures + 1)); }
contains "$work/report.json" '{"kind":"dangling","source":"graph","file":"models/hero.qmodel","line":4,"field":"base","message":"“ghost” names no asset in the catalog","target":"ghost"}' "JSON dangling object"
contains "$work/report.json" '{"kind":"unused","source":"graph","file":"models/stray.qmodel","line":null,"field":null,' "JSON unused object"
expect 1 "check as JSON with an issue" -- "$tool" --check --format json "$work/proj"
contains "$work/out" '{"kind":"issue","source":"proj","file":"models/ghost.qmodel","line":null,"field":null,"message":"file not found"}' "JSON issue object"
expect 0 "clean check as JSON" -- "$tool" --check --format json "$work/clean"
[ "$(tr -d '\n' <"$work/out")" = "[]" ] || { echo "FAIL empty JSON report: $(cat "$work/out")"; failures=$((failures + 1)); }

expect 1 "check as SARIF" -- "$tool" --check --unused --format sarif graph "$work/proj"
cp "$work/out" "$work/report.sarif"
node "$here/report_check.mjs" "$frontend" sarif "$work/report.sarif" || { echo "FAIL SARIF schema"; failures=$((failures + 1)); }
contains "$work/report.sarif" '"artifactLocation":{"uri":"graph/game/models/hero.qmodel","uriBaseId":"%SRCROOT%"},"region":{"startLine":4}' "SARIF location relative to the working folder"
contains "$work/report.sarif" '"ruleId":"issue","ruleIndex":0,"level":"error"' "SARIF issue result"

expect 0 "graph as text" -- "$tool" --graph armor graph
[ "$(cat "$work/out")" = "Armor · 0/models/armor.qmodel (Object)
Uses:
  Armor far · 0/models/armor_far.qmodel (Object) — lod.far (Armor, Detail)
Used by:
  0/client/main.ts — Line 1 (models/armor.qmodel, SDK)
  Hero · 0/models/hero.qmodel (Object) — pieces[0] (Hero, Figure)
    0/levels/a.json — units[0].model (Hero, Game)" ] || { echo "FAIL graph text: $(cat "$work/out")"; failures=$((failures + 1)); }
LANGUAGE=es expect 0 "graph as text in Spanish" -- "$tool" --graph armor graph
contains "$work/out" "0/client/main.ts — Línea 1 (models/armor.qmodel, SDK)" "Spanish graph field"
contains "$work/out" "Armor · 0/models/armor.qmodel (Objeto)" "Spanish graph type"
expect 0 "graph one step deep" -- "$tool" --graph 0/models/armor.qmodel --depth 1 graph
grep -q "levels/a.json" "$work/out" && { echo "FAIL --depth 1 stops after one step"; failures=$((failures + 1)); }
expect 0 "graph as JSON" -- "$tool" --graph Hero --format json graph
contains "$work/out" '"uses":[{"node":{"key":"0/models/armor.qmodel","source":0,"path":"models/armor.qmodel","kind":"entry","name":"Armor","type":"Objeto"},"depth":1,' "JSON graph"
contains "$work/out" '{"node":{"key":"0/models/armor_far.qmodel","source":0,"path":"models/armor_far.qmodel","kind":"entry","name":"Armor far","type":"Objeto"},"depth":2,"path":[{"from":"0/models/hero.qmodel","to":"0/models/armor.qmodel"' "JSON graph path"
expect 0 "graph as DOT" -- "$tool" --graph hero --format dot graph
contains "$work/out" '"0/models/hero.qmodel" -> "0/models/armor.qmodel" [label="pieces[0]"];' "DOT edge down"
contains "$work/out" '"0/levels/a.json" -> "0/models/hero.qmodel" [label="units[0].model"];' "DOT edge up"
contains "$work/out" '"0/models/hero.qmodel" [label="Hero\nmodels/hero.qmodel", shape=box, style=bold];' "DOT start node"
expect 1 "graph of nothing" -- "$tool" --graph nowhere graph
contains "$work/err" "no entry is named nowhere" "graph of nothing message"

for bad in "--format sarif" "--check --format dot" "--graph hero --unused" "--graph hero --format sarif" "--depth 2 --check" "--graph hero --depth 0" "--check --format yaml" "--graph"; do
    expect 2 "usage $bad" -- "$tool" $bad graph
    [ "$(wc -l <"$work/err")" = 1 ] || { echo "FAIL one-line usage message for '$bad'"; failures=$((failures + 1)); }
    [ -s "$work/out" ] && { echo "FAIL nothing on standard output for '$bad'"; failures=$((failures + 1)); }
done

# --move and --delete: the plan listed, written only without --dry-run, refusals in the status.
export XDG_DATA_HOME=$work/xdg-data
r=$work/reorg/game
mkdir -p "$r/models" "$r/levels" "$r/client"
printf '{\r\n  "assets": {"hero": "models/hero.qmodel"}\r\n}\r\n' >"$r/project.quon.json"
echo '{"name":"Hero"}' >"$r/models/hero.qmodel"
echo '{"name":"Stray"}' >"$r/models/stray.qmodel"
printf '{"units": [\n {"model": "hero", "hp": 1.50}\n]}\n' >"$r/levels/a.json"
printf "load('models/hero.qmodel');\n" >"$r/client/main.ts"
cp -r "$work/reorg" "$work/reorg-before"
expect 0 "move dry run" -- "$tool" --move models/hero.qmodel models/hero_old.qmodel --dry-run reorg
contains "$work/out" "levels/a.json · units[0].model: hero → hero_old" "dry run lists a document change"
contains "$work/out" "client/main.ts · line 1: models/hero.qmodel → models/hero_old.qmodel" "dry run lists a script change"
diff -r "$work/reorg" "$work/reorg-before" >/dev/null || { echo "FAIL dry run wrote nothing"; failures=$((failures + 1)); }
expect 0 "move" -- "$tool" --move models/hero.qmodel models/hero_old.qmodel --format json reorg
contains "$work/out" '"applied":true' "move applied"
contains "$work/out" '"summary":"Renamed hero to hero_old: 2 references in 4 files updated"' "move summary"
[ "$(cat "$r/levels/a.json")" = '{"units": [
 {"model": "hero_old", "hp": 1.50}
]}' ] || { echo "FAIL minimal document edit: $(cat "$r/levels/a.json")"; failures=$((failures + 1)); }
[ "$(cat "$r/client/main.ts")" = "load('models/hero_old.qmodel');" ] || { echo "FAIL script edit keeps its quotes"; failures=$((failures + 1)); }
grep -q $'"hero_old": "models/hero_old.qmodel"}\r$' "$r/project.quon.json" || { echo "FAIL registry keeps CRLF"; failures=$((failures + 1)); }
expect 1 "move out of the source" -- "$tool" --move models/hero_old.qmodel ../x.qmodel reorg
contains "$work/err" "lies outside the source" "move out of the source says why"
expect 1 "delete in use" -- "$tool" --delete models/hero_old.qmodel --format json reorg
contains "$work/out" '"users":[{"file":"client/main.ts","field":"Línea 1"},' "delete lists the users"
expect 0 "delete unused" -- "$tool" --delete models/stray.qmodel reorg
[ -e "$r/models/stray.qmodel" ] && { echo "FAIL deleted file gone from the source"; failures=$((failures + 1)); }
[ -e "$XDG_DATA_HOME/Trash/files/stray.qmodel" ] || { echo "FAIL deleted file in the trash"; failures=$((failures + 1)); }
[ "$(ls "$XDG_DATA_HOME/Morvo Library/Backups" | wc -l)" = 2 ] || { echo "FAIL one backup folder per operation"; failures=$((failures + 1)); }
for bad in "--dry-run" "--move a" "--delete x --graph hero" "--delete x --format sarif" "--delete x --move a b"; do
    expect 2 "usage $bad" -- "$tool" $bad reorg
    [ "$(wc -l <"$work/err")" = 1 ] || { echo "FAIL one-line usage message for '$bad'"; failures=$((failures + 1)); }
done

[ "$failures" = 0 ] && echo "all passed"
exit "$failures"
