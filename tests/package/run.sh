#!/usr/bin/env bash
# Checks the Debian packages: lintian, the desktop entry, the AppStream metainfo and the service
# unit as shipped, one version everywhere, the recommended packages, man pages that list every key
# and option, Debian's hardening in every binary; then (as root) installs both into this machine,
# uses them (the program's command line and window icon, the published CA), purges them and checks
# that nothing of them is left.
# Usage: tests/package/run.sh [PACKAGE_DIR]   (default: build/packages, made by scripts/package)
set -uo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
dir=$(cd "${1:-$repo/build/packages}" && pwd) || exit 1
app=$(ls "$dir"/morvo-library_*.deb 2>/dev/null | head -1)
server=$(ls "$dir"/morvo-team-server_*.deb 2>/dev/null | head -1)
[ -f "$app" ] && [ -f "$server" ] || { echo "tests/package: no packages in $dir (scripts/package)"; exit 1; }
for tool in lintian desktop-file-validate appstreamcli systemd-analyze dpkg-deb curl setpriv readelf; do
  command -v "$tool" >/dev/null || { echo "tests/package: $tool is missing (scripts/setup)"; exit 1; }
done
tmp=$(mktemp -d /tmp/morvo-package.XXXXXX)
chmod 755 "$tmp"
passed=0 failed=0
ok() { passed=$((passed + 1)); }
bad() { echo "FAIL $*"; failed=$((failed + 1)); }
check() { # check DESCRIPTION -- command...
  local what=$1; shift 2
  if "$@" >"$tmp/out" 2>&1; then ok; else bad "$what"; sed 's/^/  /' "$tmp/out"; fi
}
finish() {
  echo "package checks: $passed passed, $failed failed"
  rm -rf "$tmp"
  [ $failed -eq 0 ]
  exit $?
}

echo "== lintian"
# Explained in packaging/README.md and packaging/lintian-explained.
lintian --fail-on error --tag-display-limit 0 \
  --suppress-tags "$(paste -sd, "$repo/packaging/lintian-explained")" "$app" "$server" >"$tmp/lintian" 2>&1
status=$?
sed 's/^/  /' "$tmp/lintian"
if [ $status -eq 0 ] && ! grep -q '^[EW]:' "$tmp/lintian"; then ok; else bad "lintian reports errors or warnings"; fi

echo "== shipped files"
dpkg-deb -x "$app" "$tmp/app"
dpkg-deb -x "$server" "$tmp/server"
check "desktop entry" -- desktop-file-validate "$tmp/app/usr/share/applications/app.quon.morvolibrary.desktop"
check "URL scheme in the desktop entry" -- \
  grep -qx 'MimeType=x-scheme-handler/morvolibrary;' "$tmp/app/usr/share/applications/app.quon.morvolibrary.desktop"
check "AppStream metainfo" -- appstreamcli validate --no-net --pedantic "$tmp/app/usr/share/metainfo/app.quon.morvolibrary.metainfo.xml"
for size in 16x16 22x22 24x24 32x32 48x48 64x64 128x128 256x256 512x512 scalable; do
  icon=$tmp/app/usr/share/icons/hicolor/$size/apps/app.quon.morvolibrary.$([ $size = scalable ] && echo svg || echo png)
  check "icon $size" -- test -s "$icon"
done
for page in materials.json index.html login.html; do
  check "resource $page" -- test -s "$tmp/app/usr/share/morvo-library/resources/$page"
done
for page in usr/share/man/man1/morvo-library.1.gz usr/share/man/man1/morvo-inventory.1.gz; do
  check "man page $page" -- test -s "$tmp/app/$page"
done
# Without the web process extension the pages show but cannot act.
check "web process extension" -- sh -c "ls '$tmp'/app/usr/lib/*/morvo-library/web-extensions/*.so >/dev/null 2>&1 || ls '$tmp'/app/usr/lib/morvo-library/web-extensions/*.so >/dev/null"
check "server man page" -- test -s "$tmp/server/usr/share/man/man8/morvo-team-server.8.gz"

echo "== version, dependencies, man pages, hardening"
# One version, the project's: the packages, the changelog, the metainfo and the man pages say it.
version=$(sed -n 's/^project(morvo-library VERSION \([0-9.]*\).*/\1/p' "$repo/CMakeLists.txt")
for deb in "$app" "$server"; do
  check "$(basename "$deb") is of version $version" -- bash -c "dpkg-deb -f '$deb' Version | grep -qx '$version-[0-9]*'"
done
debian_version=$(dpkg-deb -f "$app" Version)
check "changelog's latest entry is $debian_version" -- bash -c \
  "zcat '$tmp/app/usr/share/doc/morvo-library/changelog.Debian.gz' | head -1 | grep -q '^morvo-library ($debian_version) '"
check "metainfo's release is $version" -- \
  grep -q "<release version=\"$version\" date=\"[0-9-]*\"/>" "$tmp/app/usr/share/metainfo/app.quon.morvolibrary.metainfo.xml"
man_page() { zcat "$1" | sed 's/\\-/-/g'; }
man_app=$tmp/app/usr/share/man/man1/morvo-library.1.gz
man_server=$tmp/server/usr/share/man/man8/morvo-team-server.8.gz
for page in "$man_app" "$tmp/app/usr/share/man/man1/morvo-inventory.1.gz" "$man_server"; do
  check "$(basename "$page") is of version $version" -- bash -c "zcat '$page' | head -1 | grep -q '\"Morvo Library $version\"'"
done
check "Recommends a keyring and the system's authorities" -- bash -c \
  "dpkg-deb -f '$app' Recommends | tr -d ' ' | tr ',' '\n' | grep -qx gnome-keyring &&
   dpkg-deb -f '$app' Recommends | tr -d ' ' | tr ',' '\n' | grep -qx ca-certificates"
# Every key the configuration readers take, and every option, is in its man page.
server_keys=$(grep -oE '(str|whole)\("[a-zA-Z]+"|member\(j, "[a-zA-Z]+"' "$repo/tools/team-server/server_config.cpp" |
  grep -oE '"[a-zA-Z]+"' | tr -d '"' | sort -u)
app_keys=$(grep -oE 'take\("[a-zA-Z]+"' "$repo/src/base/config.cpp" | grep -oE '"[a-zA-Z]+"' | tr -d '"' | sort -u)
man_page "$man_server" >"$tmp/server.8"
man_page "$man_app" >"$tmp/library.1"
for key in $server_keys; do check "team server key $key in its man page" -- grep -Eq "^\.BR? $key( |$)" "$tmp/server.8"; done
for key in $app_keys; do check "program key $key in its man page" -- grep -Eq "^\.BR? $key( |,|$)" "$tmp/library.1"; done
for option in --config --port hash-password revoke print-ca; do
  check "team server option $option in its man page" -- grep -Eq "^\.(B|BI|BR|RB) .*$option" "$tmp/server.8"
done
for option in --index --help --version; do
  check "program option $option in its man page" -- grep -Eq "^\.(B|BR|RB) .*$option" "$tmp/library.1"
done
# Debian's hardening flags: stack protector, FORTIFY, full RELRO with BIND_NOW, PIE.
elf() { # elf DESCRIPTION FILE [executable]
  local file=$2
  check "$1: BIND_NOW" -- bash -c "readelf -dW '$file' | grep -Eq '\(FLAGS_1\).*\bNOW\b|\(BIND_NOW\)|\(FLAGS\).*BIND_NOW'"
  check "$1: RELRO" -- bash -c "readelf -lW '$file' | grep -q GNU_RELRO"
  if [ -n "${3:-}" ]; then
    check "$1: PIE" -- bash -c "readelf -hW '$file' | grep -q 'Type: *DYN'"
    check "$1: stack protector" -- bash -c "readelf --dyn-syms -W '$file' | grep -q '__stack_chk_fail'"
    check "$1: FORTIFY" -- bash -c "readelf --dyn-syms -W '$file' | grep -Eq '__[a-z_]+_chk(@| )'"
  fi
}
elf morvo-library "$tmp/app/usr/bin/morvo-library" executable
elf morvo-inventory "$tmp/app/usr/bin/morvo-inventory" executable
elf morvo-team-server "$tmp/server/usr/bin/morvo-team-server" executable
for so in "$tmp"/app/usr/lib/morvo-library/web-extensions/*.so "$tmp"/app/usr/lib/*/morvo-library/web-extensions/*.so; do
  [ -f "$so" ] && elf "web process extension" "$so"
done
check "no key built into the server package" -- grep -q '"apiKey": "@API_KEY@"' "$tmp/server/usr/share/morvo-team-server/team-server.json"

unit=lib/systemd/system/morvo-team-server.service
if [ "$(id -u)" -ne 0 ]; then
  # The unit as shipped, with its program where it was unpacked.
  sed "s|ExecStart=/usr/bin/|ExecStart=$tmp/server/usr/bin/|" "$tmp/server/$unit" >"$tmp/morvo-team-server.service"
  check "systemd unit" -- systemd-analyze verify --man=no "$tmp/morvo-team-server.service"
  echo "tests/package: not root, the install test is skipped"
  finish
fi

echo "== install"
# A run that stopped half-way leaves its packages installed: take them away first.
dpkg --purge morvo-team-server morvo-library >/dev/null 2>&1
cleanup() {
  [ -n "${server_pid:-}" ] && kill "$server_pid" 2>/dev/null
  dpkg --purge morvo-team-server morvo-library >/dev/null 2>&1
}
trap cleanup EXIT
# What the packages hold that is not on this machine yet must be gone again after the purge.
for deb in "$app" "$server"; do dpkg-deb --fsys-tarfile "$deb" | tar -t | sed 's|^\./|/|; s|/$||' | grep -v '^\.\?$'; done |
  sort -u | while read -r p; do [ -e "$p" ] || echo "$p"; done >"$tmp/new-paths"
find /etc /usr /var/lib /lib /opt -xdev -name '*morvo*' 2>/dev/null | sort >"$tmp/before"

check "dpkg -i" -- dpkg -i "$app" "$server"
/usr/bin/morvo-library --index
check "morvo-library --index exits 77" -- test $? -eq 77
check "morvo-library --help, --version, no display" -- "$repo/tests/gtk/command_line.sh" /usr/bin/morvo-library "$version"
if command -v xvfb-run >/dev/null && command -v xdotool >/dev/null && command -v xprop >/dev/null &&
  command -v dbus-run-session >/dev/null; then
  check "the window carries the icon" -- dbus-run-session -- xvfb-run -a "$repo/tests/package/window_icon.sh" "$tmp/icon-home"
else
  echo "tests/package: no xvfb-run, xdotool or xprop, the window's icon is not checked"
fi
check "installed pages beside the program" -- test -s /usr/share/morvo-library/resources/index.html
check "URL scheme registered" -- grep -q 'x-scheme-handler/morvolibrary=.*app.quon.morvolibrary.desktop' \
  /usr/share/applications/mimeinfo.cache

mkdir -p "$tmp/home" "$tmp/tree/models"
echo '{"name":"Lantern"}' >"$tmp/tree/models/lantern.qmodel"
HOME=$tmp/home XDG_CACHE_HOME=$tmp/home/.cache morvo-inventory "$tmp/tree" >"$tmp/inventory" 2>&1
check "morvo-inventory scans a tree" -- grep -q 'lantern.qmodel' "$tmp/inventory"

config=/etc/morvo-team-server/team-server.json
check "service user" -- getent passwd morvo-team-server
check "configuration readable by the service only" -- test "$(stat -c '%a %U %G' $config)" = "640 root morvo-team-server"
check "API key made at installation" -- grep -Eq '"apiKey": "[0-9a-f]{48}"' $config
check "systemd unit" -- systemd-analyze verify --man=no /$unit
# The authority published for the program's caFile, readable by every user, before any start.
ca=/etc/morvo-team-server/ca.pem
check "CA published, readable by everyone" -- test "$(stat -c '%a %U' $ca)" = "644 root"
check "CA readable by a user without rights" -- setpriv --reuid=nobody --regid=nogroup --clear-groups -- head -1 $ca
check "published CA is the server's" -- cmp $ca /var/lib/morvo-team-server/tls/ca.pem
# Enabled as an administrator would: the purge must take the link away again.
check "systemctl enable" -- systemctl enable morvo-team-server

# The server from its packaged configuration: by systemd where it runs, else the unit's command
# as the unit's user, on a free loopback port.
state=/var/lib/morvo-team-server
if [ -d /run/systemd/system ]; then
  check "systemctl start" -- systemctl start morvo-team-server
  port=$(sed -n 's/.*"port": \([0-9]*\).*/\1/p' $config)
  for _ in $(seq 100); do curl -sf --cacert $ca "https://localhost:$port/config.json" >"$tmp/config.json" && break; sleep 0.2; done
else
  command=$(sed -n 's/^ExecStart=//p' /$unit)
  # shellcheck disable=SC2086
  setpriv --reuid=morvo-team-server --regid=morvo-team-server --init-groups -- $command --port 0 >"$tmp/server.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 100); do grep -q '^Listening on' "$tmp/server.log" && break; kill -0 $server_pid 2>/dev/null || break; sleep 0.2; done
  port=$(sed -n 's|^Listening on https://localhost:\([0-9]*\)/.*|\1|p' "$tmp/server.log")
  curl -sf --cacert $ca "https://localhost:$port/config.json" >"$tmp/config.json"
fi
check "server answers /config.json" -- grep -q '"projectId":"morvo-library"' "$tmp/config.json"
[ -s "$tmp/config.json" ] || cat "$tmp/server.log" 2>/dev/null
check "certificates made in the state folder, owned by the service" -- test "$(stat -c %U $state/tls/ca.pem)" = morvo-team-server
if [ -d /run/systemd/system ]; then
  # An upgrade (here the same version again) must not leave the replaced program running.
  pid=$(systemctl show -p MainPID --value morvo-team-server)
  check "upgrade" -- dpkg -i "$server"
  check "upgrade restarts the server" -- bash -c "systemctl is-active --quiet morvo-team-server &&
    test \"\$(systemctl show -p MainPID --value morvo-team-server)\" != $pid"
fi
if [ -d /run/systemd/system ]; then systemctl stop morvo-team-server; else kill $server_pid; wait $server_pid 2>/dev/null; fi
server_pid=

echo "== purge"
check "dpkg --purge" -- dpkg --purge morvo-team-server morvo-library
while read -r p; do [ -e "$p" ] && bad "left behind: $p"; done <"$tmp/new-paths"
find /etc /usr /var/lib /lib /opt -xdev -name '*morvo*' 2>/dev/null | sort >"$tmp/after"
check "nothing of the packages left" -- diff "$tmp/before" "$tmp/after"
check "enablement link removed" -- bash -c '! ls /etc/systemd/system/*.wants/morvo-team-server.service'
check "service user removed" -- bash -c '! getent passwd morvo-team-server && ! getent group morvo-team-server'
finish
