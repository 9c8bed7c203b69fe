#!/usr/bin/env bash
# One throwaway PostgreSQL cluster for all the server's test processes (a CTest fixture), so each
# process does not make and start its own: start INITDB FOLDER | stop INITDB FOLDER.
# The tests find it through MORVO_TEST_POSTGRES=FOLDER; without it each process starts its own.
set -uo pipefail
what=$1 initdb=$2 folder=$3
bin=$(dirname "$initdb")
as() { if [ "$(id -u)" -eq 0 ]; then runuser -u nobody -- "$@"; else "$@"; fi; }
case $what in
start)
  if [ -f "$folder/data/postmaster.pid" ]; then as "$bin/pg_ctl" -D "$folder/data" -m immediate -w stop >/dev/null 2>&1; fi
  rm -rf "$folder"
  mkdir -p "$folder/s" || exit 1
  # PostgreSQL refuses to run as root.
  if [ "$(id -u)" -eq 0 ]; then chown -R nobody "$folder" || exit 1; fi
  as "$initdb" -D "$folder/data" -A trust -U morvo -E UTF8 --no-sync >"$folder/initdb.log" 2>&1 || { cat "$folder/initdb.log"; exit 1; }
  as "$bin/pg_ctl" -D "$folder/data" -l "$folder/log" -w \
    -o "-k $folder/s -c listen_addresses='' -c fsync=off -c max_connections=1000 -c shared_buffers=32MB" start >/dev/null ||
    { cat "$folder/log"; exit 1; }
  ;;
stop)
  [ -f "$folder/data/postmaster.pid" ] && as "$bin/pg_ctl" -D "$folder/data" -m immediate -w stop >/dev/null
  rm -rf "$folder"
  ;;
*) echo "usage: $0 start|stop INITDB FOLDER" >&2; exit 2 ;;
esac
