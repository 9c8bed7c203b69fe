#!/usr/bin/env bash
# Checks the Debian packages: lintian, the desktop entry, the AppStream metainfo and the service
# unit as shipped, then (as root) installs both into this machine, uses them, purges them and
# checks that nothing of them is left.
# Usage: tests/package/run.sh [PACKAGE_DIR]   (default: build/packages, made by scripts/package)
set -uo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
dir=$(cd "${1:-$repo/build/packages}" && pwd) || exit 1
app=$(ls "$dir"/morvo-library_*.deb 2>/dev/null | head -1)
server=$(ls "$dir"/morvo-team-server_*.deb 2>/dev/null | head -1)
[ -f "$app" ] && [ -f "$server" ] || { echo "tests/package: no packages in $dir (scripts/package)"; exit 1; }
for tool in lintian desktop-file-validate appstreamcli systemd-analyze dpkg-deb curl setpriv; do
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
# Explained in packaging/README.md: the proprietary licence text, and binaries built without
# Debian's hardening flags because the package reuses the plain build.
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
# Enabled as an administrator would: the purge must take the link away again.
check "systemctl enable" -- systemctl enable morvo-team-server

# The server from its packaged configuration: by systemd where it runs, else the unit's command
# as the unit's user, on a free loopback port.
state=/var/lib/morvo-team-server
if [ -d /run/systemd/system ]; then
  check "systemctl start" -- systemctl start morvo-team-server
  port=$(sed -n 's/.*"port": \([0-9]*\).*/\1/p' $config)
  for _ in $(seq 100); do [ -s $state/tls/ca.pem ] && curl -sf --cacert $state/tls/ca.pem "https://localhost:$port/config.json" >"$tmp/config.json" && break; sleep 0.2; done
else
  command=$(sed -n 's/^ExecStart=//p' /$unit)
  # shellcheck disable=SC2086
  setpriv --reuid=morvo-team-server --regid=morvo-team-server --init-groups -- $command --port 0 >"$tmp/server.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 100); do grep -q '^Listening on' "$tmp/server.log" && break; kill -0 $server_pid 2>/dev/null || break; sleep 0.2; done
  port=$(sed -n 's|^Listening on https://localhost:\([0-9]*\)/.*|\1|p' "$tmp/server.log")
  curl -sf --cacert $state/tls/ca.pem "https://localhost:$port/config.json" >"$tmp/config.json"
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
