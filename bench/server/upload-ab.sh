#!/usr/bin/env bash
# Uploads of a 20 MiB copy to two builds of the server (e.g. main and a branch) and downloads of the
# same bytes from nginx, alternating in one run, so the builds are compared under the same load.
# usage: bench/server/upload-ab.sh BASE_BUILD_DIR NEW_BUILD_DIR [ROUNDS]   (each round: 5 of each)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/nginx.sh"
rounds=${3:-3}
work=$(mktemp -d /tmp/morvo-upload-ab-XXXXXX); chmod 755 "$work"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
api=AIzaBenchKey_0123456789abcdef
js() { node "$here/clients.mjs" "$@"; }
declare -A port bearer
for v in base new; do
  bin=$1/bin/morvo-team-server; [ $v = new ] && bin=$2/bin/morvo-team-server
  mkdir -p "$work/$v"
  hash=$(echo "bench password" | "$bin" hash-password)
  cat > "$work/$v/team-server.json" <<JSON
{"dataFolder": "data", "projectId": "bench", "apiKey": "$api", "hkdfLabel": "morvo-auth-v2-k1", "port": 0,
 "accounts": [{"account": "pub@bench.invalid", "author": "Bench", "role": "publisher", "password": "$hash"}]}
JSON
  "$bin" --config "$work/$v/team-server.json" > "$work/$v/server.out" 2> "$work/$v/server.log" & pids+=($!)
  while ! grep -q Listening "$work/$v/server.out" 2>/dev/null; do sleep 0.1; done
  port[$v]=$(sed -n 's/.*:\([0-9]*\)\/ .*/\1/p' "$work/$v/server.out")
  bearer[$v]=$(js token "${port[$v]}" "$work/$v/data/tls/ca.pem" pub@bench.invalid "bench password" "$api")
done
mkdir -p "$work/www"
node -e 'const fs=require("fs");
fs.writeFileSync(process.argv[1]+"/big.json",JSON.stringify({kind:"sdk",name:"big",png:"A".repeat(20*1048576-100),model:{vertices:[],triangles:[]}}));' "$work/www"
chmod -R a+rX "$work/www"
nport=$(node -e 'const s=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})')
nginx_conf "$work" "$nport" "$(nproc)" "$work/new/data/tls/server.pem" "$work/new/data/tls/server-key.pem"
nginx -c "$work/nginx.conf" -g 'daemon off;' & pids+=($!)
sleep 1
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
all_b=(); all_n=(); all_d=()
for r in $(seq 1 $rounds); do
  b=$(js upload "${port[base]}" "$work/base/data/tls/ca.pem" "${bearer[base]}" "$work/www/big.json" 5 | tail -1)
  n=$(js upload "${port[new]}" "$work/new/data/tls/ca.pem" "${bearer[new]}" "$work/www/big.json" 5 | tail -1)
  d=$(js download "$nport" "$work/new/data/tls/ca.pem" /big.json 5)
  all_b+=($b); all_n+=($n); all_d+=($d)
  echo "round $r: base $b ms ($(awk -v a=$b -v c=$d 'BEGIN{printf "%.2f", a/c}')x), new $n ms ($(awk -v a=$n -v c=$d 'BEGIN{printf "%.2f", a/c}')x), nginx download $d ms"
done
med() { printf '%s\n' "$@" | sort -n | awk '{v[NR]=$1} END{print v[int((NR+1)/2)]}'; }
mb=$(med "${all_b[@]}"); mn=$(med "${all_n[@]}"); md=$(med "${all_d[@]}")
echo "median of round medians: base $mb ms = $(awk -v a=$mb -v c=$md 'BEGIN{printf "%.2f", a/c}')x, new $mn ms = $(awk -v a=$mn -v c=$md 'BEGIN{printf "%.2f", a/c}')x, nginx $md ms; new/base $(awk -v a=$mn -v c=$mb 'BEGIN{printf "%.2f", a/c}')"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
