#!/usr/bin/env bash
# Load benchmark of the team server against nginx serving the same bytes over HTTPS, in one run.
# usage: bench/server/run.sh [BUILD_DIR]   (DURATION=10s CONNECTIONS=64 SLOW=1000 to change, ONLY=latency for the last part;
#        ONLY=memory for the attacks on memory alone, BASE_BUILD=DIR to run those against another build too;
#        SERVER_CPUS LOAD_CPUS PROBE_CPUS PROBE_RATE PROBE_CONNECTIONS ROUNDS for the latency part,
#        THREADS_PER_LOOP to set the server's threadsPerLoop)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/nginx.sh"
build=${1:-$here/../../build}
server=$build/bin/morvo-team-server
probe=$build/bin/morvo-bench-probe
duration=${DURATION:-10s}
connections=${CONNECTIONS:-64}
slow=${SLOW:-1000}
threads=$(nproc)
# The latency part keeps the servers, the load and the probe on disjoint cores: about half of
# them for the server under test, the last for the probe, the rest for wrk.
server_cpus=${SERVER_CPUS:-0-$((threads / 2 - 1))}
load_cpus=${LOAD_CPUS:-$((threads / 2))-$((threads - 2))}
probe_cpus=${PROBE_CPUS:-$((threads - 1))}
probe_rate=${PROBE_RATE:-500}
probe_connections=${PROBE_CONNECTIONS:-8}
cpu_count() { taskset -c "$1" nproc; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
work=$(mktemp -d /tmp/morvo-server-bench-XXXXXX)
chmod 755 "$work"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

free_port() { node -e 'const s=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})'; }
api=AIzaBenchKey_0123456789abcdef
hash=$(echo "bench password" | "$server" hash-password)
per_loop=${THREADS_PER_LOOP:+"\"threadsPerLoop\": $THREADS_PER_LOOP,"}
cat > "$work/team-server.json" <<JSON
{"dataFolder": "data", "projectId": "bench", "apiKey": "$api", "hkdfLabel": "morvo-auth-v2-k1", "port": 0,
 "connectionsPerAddress": 64, $per_loop
 "accounts": [{"account": "pub@bench.invalid", "author": "Bench", "role": "publisher", "password": "$hash"}]}
JSON
"$server" --config "$work/team-server.json" > "$work/server.out" 2> "$work/server.log" &
spid=$!; pids+=($spid)
while ! grep -q Listening "$work/server.out" 2>/dev/null; do kill -0 $spid 2>/dev/null || { cat "$work/server.log"; exit 1; }; sleep 0.1; done
port=$(sed -n 's/.*:\([0-9]*\)\/ .*/\1/p' "$work/server.out")
ca=$work/data/tls/ca.pem
js() { node "$here/clients.mjs" "$@"; }
bearer=$(js token "$port" "$ca" pub@bench.invalid "bench password" "$api")

# The same bytes for both: a small copy, its list, and a 20 MiB copy.
mkdir -p "$work/www"
node -e 'const fs=require("fs");const m={kind:"primitives",parts:[{shape:"box"}]};
fs.writeFileSync(process.argv[1]+"/copy.json",JSON.stringify({kind:"native",name:"bench",model:m}));
fs.writeFileSync(process.argv[1]+"/big.json",JSON.stringify({kind:"sdk",name:"big",png:"A".repeat(20*1048576-100),model:{vertices:[],triangles:[]}}));' "$work/www"
small_id=$(js upload "$port" "$ca" "$bearer" "$work/www/copy.json" 1 | head -1)
for i in $(seq 1 20); do js upload "$port" "$ca" "$bearer" "$work/www/copy.json" 0 >/dev/null; done
rss_start=$(awk '/VmRSS/ {print $2}' /proc/$spid/status)
curl_get() { node -e '
const https=require("https"),fs=require("fs");
https.get({host:"127.0.0.1",port:process.argv[1],path:process.argv[2],ca:fs.readFileSync(process.argv[3]),servername:"localhost",headers:{authorization:"Bearer "+process.argv[4]}},r=>r.pipe(process.stdout));' "$@"; }
curl_get "$port" /v1/team "$ca" "$bearer" > "$work/www/list.json"
chmod -R a+rX "$work/www"

nport=$(free_port)
nginx_conf "$work" "$nport" "$threads" "$work/data/tls/server.pem" "$work/data/tls/server-key.pem"
nginx -c "$work/nginx.conf" -g 'daemon off;' &
npid=$!; pids+=($npid)
sleep 1
nworkers=$(pgrep -P "$npid" | tr '\n' ' ')

# CPU time (clock ticks, user + system) used so far by the given processes and their threads.
ticks() { local t=0 p; for p in "$@"; do t=$((t + $(awk '{print $14 + $15}' /proc/$p/stat))); done; echo $t; }
# Requests per second, p99 (ms) and CPU microseconds per request of one wrk run against the
# server (pids "$1", quoted list) at the given URL.
load() {
  local watched=$1 out before after
  shift
  before=$(ticks $watched)
  out=$(${pin:-} wrk -t"${wrk_threads:-$threads}" -c"$connections" -d"$duration" --latency "$@")
  after=$(ticks $watched)
  local rps p99 n
  rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  n=$(echo "$out" | awk '/requests in/ {print $1}')
  p99=$(echo "$out" | awk '$1=="99%" {v=$2; if (v ~ /us$/) {sub(/us/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /s$/) {sub(/s/,"",v); v*=1000}; print v}')
  echo "$rps $p99 $(awk -v t=$((after - before)) -v n="$n" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.1f", (n > 0 ? t * 1e6 / hz / n : 0) }')"
}
auth=(-H "Authorization: Bearer $bearer")
if [ "${ONLY:-}" != latency ] && [ "${ONLY:-}" != memory ]; then
read -r list_rps list_p99 list_cpu < <(load "$spid" "${auth[@]}" "https://127.0.0.1:$port/v1/team")
read -r nlist_rps nlist_p99 nlist_cpu < <(load "$nworkers" "https://127.0.0.1:$nport/list.json")
read -r fetch_rps _ fetch_cpu < <(load "$spid" "${auth[@]}" "https://127.0.0.1:$port/v1/team/$small_id")
read -r nfetch_rps nfetch_p99 nfetch_cpu < <(load "$nworkers" "https://127.0.0.1:$nport/copy.json")
read -r me_rps me_p99 me_cpu < <(load "$spid" "${auth[@]}" "https://127.0.0.1:$port/v1/me")

node "$here/clients.mjs" slow "$port" "$ca" "$slow" & slowpid=$!; pids+=($slowpid)
sleep 5
read -r _ slow_p99 _ < <(load "$spid" "${auth[@]}" "https://127.0.0.1:$port/v1/me")
kill $slowpid; wait $slowpid 2>/dev/null || true

up_ms=$(js upload "$port" "$ca" "$bearer" "$work/www/big.json" 5 | tail -1)
down_ms=$(js download "$nport" "$ca" /big.json 5)

js flood "$port" "$ca" 4
sleep 2
rss_end=$(awk '/VmRSS/ {print $2}' /proc/$spid/status)
rss_parts=$(awk '/RssAnon|RssFile/ {printf "%s %d MiB ", $1, $2 / 1024}' /proc/$spid/status)

fi

# The attacks on memory, each against a fresh server whose resident size is read from
# /proc/PID/status: idle (signed in, the copy stored), then its peak (VmHWM, reset through
# clear_refs before each attack) while 40 clients read a 23 MiB copy at 1 KiB/s for PINNED_SECS (45)
# seconds, and while four clients at once upload a 24 MiB copy of eight million empty arrays.
# Prints "idle peak-while-read RSS-at-the-end-of-the-reading dropped-readers peak-while-uploading
# | upload answers", sizes in KiB.
memory_attacks() {
  local bin=$1 dir pid mport mca tok id during readers
  dir=$(mktemp -d "$work/memory-XXXXXX")
  cp "$work/team-server.json" "$dir/"
  "$bin" --config "$dir/team-server.json" > "$dir/out" 2> "$dir/log" &
  pid=$!; pids+=($pid)
  while ! grep -q Listening "$dir/out" 2>/dev/null; do kill -0 $pid 2>/dev/null || { cat "$dir/log"; exit 1; }; sleep 0.1; done
  mport=$(sed -n 's/.*:\([0-9]*\)\/ .*/\1/p' "$dir/out")
  mca=$dir/data/tls/ca.pem
  tok=$(node "$here/clients.mjs" token "$mport" "$mca" pub@bench.invalid "bench password" "$api")
  id=$(node "$here/clients.mjs" upload "$mport" "$mca" "$tok" "$work/www/pinned.json" 0 | head -1)
  sleep 2
  local idle; idle=$(awk '/VmRSS/ {print $2}' /proc/$pid/status)
  echo 5 > /proc/$pid/clear_refs
  local secs=${PINNED_SECS:-45}
  node "$here/clients.mjs" slowread "$mport" "$mca" "$tok" "/v1/team/$id" 40 1024 "$secs" > "$dir/readers" &
  readers=$!
  sleep $((secs - 2))
  during=$(awk '/VmRSS/ {print $2}' /proc/$pid/status)
  wait $readers
  local read_peak; read_peak=$(awk '/VmHWM/ {print $2}' /proc/$pid/status)
  sleep 2
  echo 5 > /proc/$pid/clear_refs
  local answers; answers=$(node "$here/clients.mjs" arrays "$mport" "$mca" "$tok" 4 8000000)
  local upload_peak; upload_peak=$(awk '/VmHWM/ {print $2}' /proc/$pid/status)
  kill $pid; wait $pid 2>/dev/null || true
  # Counted by the server: a client sees its end only once it has read what was sent before it.
  echo "$idle $read_peak $during $(grep -c '"slow reader dropped"' "$dir/log" || true) $upload_peak | $answers"
}
mib() { awk -v k="$1" 'BEGIN { printf "%.0f", k / 1024 }'; }
memory_report() {
  local who=$1 idle read_peak during dropped upload_peak rest
  read -r idle read_peak during dropped upload_peak rest <<< "$2"
  echo "$who: idle $(mib "$idle") MiB; 40 readers of a 23 MiB copy at 1 KiB/s: peak $(mib "$read_peak") MiB = $(ratio "$read_peak" "$idle")x idle, $(mib "$during") MiB after ${PINNED_SECS:-45} s, $dropped of 40 dropped"
  echo "  four 24 MiB uploads of 8,000,000 empty arrays: peak $(mib "$upload_peak") MiB = $(ratio "$upload_peak" "$idle")x idle; answers ${rest#| }"
}
if [ "${ONLY:-}" != latency ]; then
node -e 'const fs=require("fs");fs.writeFileSync(process.argv[1]+"/pinned.json",JSON.stringify({kind:"sdk",name:"pinned",png:"A".repeat(23*1048576),model:{vertices:[],triangles:[]}}));' "$work/www"
memory_now=$(memory_attacks "$server")
[ -n "${BASE_BUILD:-}" ] && memory_base=$(memory_attacks "$BASE_BUILD/bin/morvo-team-server")
fi
if [ "${ONLY:-}" = memory ]; then
  echo "load: $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min)"
  memory_report "memory, this build" "$memory_now"
  [ -n "${memory_base:-}" ] && memory_report "memory, $BASE_BUILD" "$memory_base"
  exit 0
fi

# Latency under load, measured apart from the scheduler: wrk loads the list at saturation from its
# own cores while the probe, on others, asks for /v1/me at a fixed rate and counts each request from
# when it was due. nginx gets the same cores, load and probe for a static file of the same bytes.
curl_get "$port" /v1/me "$ca" "$bearer" > "$work/www/me.json"
kill $spid; wait $spid 2>/dev/null || true
kill $npid; wait $npid 2>/dev/null || true
secs=${duration%s}
probe_secs=$((secs > 4 ? secs - 3 : 1))
rounds=${ROUNDS:-3}
# Idle p99, then under wrk's load p50 p99 p99.9 max and errors of the probe, and wrk's rate; the
# optional header goes with both.
probed() {
  local port=$1 path=$2 url=$3 idle out
  shift 3
  local headers=()
  [ $# -gt 0 ] && headers=(-H "$1")
  idle=$(taskset -c "$probe_cpus" "$probe" "$port" "$path" "$probe_rate" 3 "$probe_connections" "$@")
  { sleep 2; taskset -c "$probe_cpus" "$probe" "$port" "$path" "$probe_rate" "$probe_secs" "$probe_connections" "$@" > "$work/probe.out"; } &
  local waiter=$!
  out=$(pin="taskset -c $load_cpus" wrk_threads=$(cpu_count "$load_cpus") load "" "${headers[@]}" "$url")
  wait $waiter
  echo "$(echo "$idle" | awk '{print $10}') $(awk '{print $6, $10, $12, $14, $4}' "$work/probe.out") $(echo "$out" | cut -d' ' -f1)"
}
taskset -c "$server_cpus" "$server" --config "$work/team-server.json" > "$work/server2.out" 2>> "$work/server.log" &
spid=$!; pids+=($spid)
while ! grep -q Listening "$work/server2.out" 2>/dev/null; do kill -0 $spid 2>/dev/null || { cat "$work/server.log"; exit 1; }; sleep 0.1; done
port=$(sed -n 's/.*:\([0-9]*\)\/ .*/\1/p' "$work/server2.out")
sed -i "s/^worker_processes .*/worker_processes $(cpu_count "$server_cpus");/" "$work/nginx.conf"
taskset -c "$server_cpus" nginx -c "$work/nginx.conf" -g 'daemon off;' &
npid=$!; pids+=($npid)
sleep 1
# Rounds alternate between the two, so a busy moment on a shared machine falls on both; each
# figure is the median over the rounds.
: > "$work/rounds"
for r in $(seq 1 "$rounds"); do
  echo "server $(probed "$port" /v1/me "https://127.0.0.1:$port/v1/team" "Authorization: Bearer $bearer")" >> "$work/rounds"
  echo "nginx $(probed "$nport" /me.json "https://127.0.0.1:$nport/list.json")" >> "$work/rounds"
done
# median WHO COLUMN (2 idle p99, 3 p50, 4 p99, 5 p99.9, 6 max, 7 errors, 8 rps)
median() { awk -v who="$1" -v c="$2" '$1 == who {print $c}' "$work/rounds" | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
every() { awk -v who="$1" -v c="$2" '$1 == who {printf "%s%s", (n++ ? " " : ""), $c}' "$work/rounds"; }

echo "load: $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min)"
if [ "${ONLY:-}" != latency ]; then
memory_report "memory, this build" "$memory_now"
[ -n "${memory_base:-}" ] && memory_report "memory, $BASE_BUILD" "$memory_base"
echo "machine: $threads cores; wrk $threads threads, $connections connections, $duration per run"
echo "list rps: $list_rps vs nginx $nlist_rps = $(ratio "$list_rps" "$nlist_rps")x (target >= 0.5)"
echo "fetch rps: $fetch_rps vs nginx $nfetch_rps = $(ratio "$fetch_rps" "$nfetch_rps")x (target >= 0.5)"
echo "CPU per request (us, less depends on the load): list $list_cpu vs nginx $nlist_cpu = $(ratio "$list_cpu" "$nlist_cpu")x; fetch $fetch_cpu vs nginx $nfetch_cpu = $(ratio "$fetch_cpu" "$nfetch_cpu")x; /v1/me $me_cpu"
echo "/v1/me p99 under load: $me_p99 ms at $me_rps rps (wrk at saturation on shared cores, the earlier figure); list p99 $list_p99 ms, nginx's $nlist_p99 ms; fetch p99 nginx $nfetch_p99 ms"
echo "/v1/me p99 with $slow slow clients: $slow_p99 ms = $(ratio "$slow_p99" "$me_p99")x without (target <= 2)"
echo "20 MiB upload: $up_ms ms vs nginx download $down_ms ms = $(ratio "$up_ms" "$down_ms")x (target <= 3)"
echo "server RSS: $((rss_start / 1024)) MiB before, $((rss_end / 1024)) MiB after the loads and attacks, +$(((rss_end - rss_start) / 1024)) MiB (target <= 32); now $rss_parts"
fi
s_p99=$(median server 4); n_p99=$(median nginx 4); s_rps=$(median server 8); n_rps=$(median nginx 8)
echo "pinned: servers on cores $server_cpus, wrk on $load_cpus ($connections connections), probe on $probe_cpus at $probe_rate/s over $probe_connections connections for ${probe_secs}s; medians of $rounds rounds"
echo "/v1/me p99 under list load, pinned: $s_p99 ms vs nginx static $n_p99 ms = $(ratio "$s_p99" "$n_p99")x (target <= 10 ms); rounds: $(every server 4) vs $(every nginx 4)"
echo "  p50 $(median server 3) vs $(median nginx 3) ms, p99.9 $(median server 5) vs $(median nginx 5), max $(median server 6) vs $(median nginx 6); errors $(every server 7) vs $(every nginx 7)"
echo "  list meanwhile: $s_rps rps vs nginx $n_rps = $(ratio "$s_rps" "$n_rps")x; idle p99 $(median server 2) vs $(median nginx 2) ms"
