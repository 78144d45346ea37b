#!/usr/bin/env bash
# Tarvex's HTTP server side by side with nginx on this machine, one server
# at a time, both pinned to the same CPUs, the load from `ab` and curl
# pinned to others, everything on 127.0.0.1:
#   - POSTs of a 32-byte body and GETs of a 512-byte file, `ab -n N -c C`
#     without keep-alive: answers per second and the server's CPU time
#     (user + system of all its processes and threads) per request;
#   - a 1 GiB file fetched by 20 curl clients at once: CPU time per GiB.
# nginx runs as a child with its own prefix and configuration in a
# temporary directory (`worker_processes 1; access_log off;`, a
# `return 200` location for the POSTs, `sendfile on` as Debian ships it),
# never as the system's service. Tarvex runs with one HTTP server receiver
# that reads each body, answers 200 and drops it (`HttpUploadAct=0`, the
# work of nginx's `return 200`), its console to /dev/null. A last run POSTs
# to a Tarvex that hands every body on to its UDP client sender, whose peer
# is socat writing to /dev/null: the sender's pacing carries a few hundred
# blocks a second, the rest are answered 503. The temporary directory, the
# 1 GiB file in it included, is removed at the end.
#
#   bench/compare_nginx.sh [--server-cpus 2,3] [--client-cpus 4,5]
#                          [-n 20000] [-c 50] [--big-clients 20]
#                          [--big-mib 1024] [--tarvex build/bin/tarvex]
# Needs nginx, ab (apache2-utils), socat and curl: `./dev bench` installs
# them and builds build/bin/tarvex.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
SERVER_CPUS=2,3
CLIENT_CPUS=4,5
REQUESTS=20000
CONCURRENCY=50
BIG_CLIENTS=20
BIG_MIB=1024
TARVEX=$HERE/../build/bin/tarvex
while (($#)); do
  case "$1" in
    --server-cpus) SERVER_CPUS=$2 ;;
    --client-cpus) CLIENT_CPUS=$2 ;;
    -n) REQUESTS=$2 ;;
    -c) CONCURRENCY=$2 ;;
    --big-clients) BIG_CLIENTS=$2 ;;
    --big-mib) BIG_MIB=$2 ;;
    --tarvex) TARVEX=$2 ;;
    *) sed -n '2,/^set -e/p' "$0" | sed '$d' >&2; exit 2 ;;
  esac
  shift 2
done
for tool in nginx ab socat curl taskset python3; do
  command -v "$tool" >/dev/null || { echo "compare_nginx: $tool is missing (./dev bench installs it)" >&2; exit 1; }
done
[ -x "$TARVEX" ] || { echo "compare_nginx: no $TARVEX (./dev bench builds it)" >&2; exit 1; }

TMP=$(mktemp -d /tmp/compare_nginx.XXXXXX)
# nginx's worker drops root for nobody: it must reach the files.
chmod 755 "$TMP"
PIDS=()
cleanup() {
  local p
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$TMP"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# utime + stime in clock ticks of the given processes and their child
# processes, threads that have ended included.
cpu_ticks() {
  local total=0 p kids f
  for p in "$@"; do
    kids=$(cat /proc/"$p"/task/*/children 2>/dev/null || true)
    # Fields after the command's closing parenthesis: utime and stime are
    # the 12th and 13th.
    f=($(sed 's/^.*) //' /proc/"$p"/stat))
    total=$((total + f[11] + f[12]))
    # shellcheck disable=SC2086
    [ -z "$kids" ] || total=$((total + $(cpu_ticks $kids)))
  done
  echo "$total"
}
TICK_MS=$((1000 / $(getconf CLK_TCK)))

# Each CPU's busy share over one second, for the report: the measurement
# means what the machine's load lets it mean.
cpu_busy() {
  local a b
  a=$(grep '^cpu[0-9]' /proc/stat); sleep 1; b=$(grep '^cpu[0-9]' /proc/stat)
  paste <(echo "$a") <(echo "$b") | awk '{n=NF/2; t0=0; t1=0; for(i=2;i<=n;i++){t0+=$i; t1+=$(i+n)};
    idle=($(n+5)+$(n+6))-($5+$6); printf "%s %.0f%%  ", $1, 100*(1-idle/(t1-t0))} END {print ""}'
}

wait_serving() { # port
  local i
  for i in $(seq 200); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$1/small.txt")" = 200 ] && return 0
    sleep 0.05
  done
  echo "compare_nginx: nothing serves on port $1" >&2
  exit 1
}

mkdir -p "$TMP/www" "$TMP/nginx/logs"
head -c 512 /dev/zero | tr '\0' s >"$TMP/www/small.txt"
head -c 32 /dev/zero | tr '\0' b >"$TMP/post.txt"
dd if=/dev/zero of="$TMP/www/big.bin" bs=1M count="$BIG_MIB" status=none
chmod -R a+rX "$TMP/www"
cat "$TMP/www/big.bin" >/dev/null  # both servers find it in the page cache

SINK_PORT=$(free_port)
taskset -c "$CLIENT_CPUS" socat -u "UDP-RECV:$SINK_PORT,bind=127.0.0.1" /dev/null &
PIDS+=($!)

start_nginx() { # port; sets SERVER_PID
  local user=""
  [ "$(id -u)" != 0 ] || user="user nobody nogroup;"
  cat >"$TMP/nginx/nginx.conf" <<EOF
$user
worker_processes 1;
pid $TMP/nginx/nginx.pid;
error_log $TMP/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  default_type application/octet-stream;
  client_body_temp_path $TMP/nginx/body;
  proxy_temp_path $TMP/nginx/proxy;
  fastcgi_temp_path $TMP/nginx/fastcgi;
  uwsgi_temp_path $TMP/nginx/uwsgi;
  scgi_temp_path $TMP/nginx/scgi;
  server {
    listen 127.0.0.1:$1;
    root $TMP/www;
    location = /in { return 200; }
  }
}
EOF
  taskset -c "$SERVER_CPUS" nginx -p "$TMP/nginx/" -c "$TMP/nginx/nginx.conf" -e "$TMP/nginx/logs/error.log" \
    -g 'daemon off;' &
  SERVER_PID=$!
  PIDS+=("$SERVER_PID")
}

UPLOAD_ACT=0
start_tarvex() { # port; sets SERVER_PID
  cat >"$TMP/relay.ini" <<EOF
[General]
NoOfReceivers=1
NoOfSenders=1
[Receiver_1]
Protocol=4
bIpServer=1
IpAddr=127.0.0.1
IpPort=$1
bLogHex=0
[Receiver_Http_1]
HttpUploadAct=$UPLOAD_ACT
HttpRoot=$TMP/www
[Sender_1]
Protocol=0
bIpServer=0
IpAddr=127.0.0.1
IpPort=$SINK_PORT
EOF
  taskset -c "$SERVER_CPUS" "$TARVEX" -f "$TMP/relay.ini" </dev/null >/dev/null 2>&1 &
  SERVER_PID=$!
  PIDS+=("$SERVER_PID")
}

stop_server() {
  kill "$SERVER_PID"
  wait "$SERVER_PID" 2>/dev/null || true
}

# ab against url; the POSTs send post.txt. Prints: rate, complete, failed,
# non-2xx, CPU ms of the server, CPU % of a core that ab used.
ab_run() { # url [post]
  local post=() c0 c1 out
  [ -z "${2:-}" ] || post=(-p "$TMP/post.txt" -T application/octet-stream)
  c0=$(cpu_ticks "$SERVER_PID")
  out=$( { TIMEFORMAT='%R %U %S'; time taskset -c "$CLIENT_CPUS" ab -r -q -n "$REQUESTS" -c "$CONCURRENCY" \
             "${post[@]}" "$1" 2>&1; } 2>&1 )
  c1=$(cpu_ticks "$SERVER_PID")
  echo "$out" | awk -v cpu=$(((c1 - c0) * TICK_MS)) '
    /^Requests per second:/ {rate=$4} /^Complete requests:/ {done=$3} /^Failed requests:/ {failed=$3}
    /^Non-2xx responses:/ {non2xx=$3} END {last=$0; split(last, t, " ");
    printf "%s %d %d %d %d %.0f\n", rate, done, failed, non2xx, cpu, 100*(t[2]+t[3])/t[1]}'
}

# 20 clients fetch the big file at once. Prints: seconds, GiB fetched,
# CPU ms of the server, clients that got it whole.
big_run() { # url
  local c0 c1 t0 t1 i whole=0 size clients=()
  c0=$(cpu_ticks "$SERVER_PID")
  t0=$(date +%s.%N)
  for i in $(seq "$BIG_CLIENTS"); do
    taskset -c "$CLIENT_CPUS" curl -s -o /dev/null -w '%{size_download}\n' "$1" >"$TMP/big.$i" &
    clients+=($!)
  done
  wait "${clients[@]}"
  t1=$(date +%s.%N)
  c1=$(cpu_ticks "$SERVER_PID")
  size=$((BIG_MIB * 1048576))
  for i in $(seq "$BIG_CLIENTS"); do [ "$(cat "$TMP/big.$i")" = "$size" ] && whole=$((whole + 1)); done
  awk -v a="$t0" -v b="$t1" -v n="$BIG_CLIENTS" -v mib="$BIG_MIB" -v cpu=$(((c1 - c0) * TICK_MS)) -v w="$whole" \
    'BEGIN {printf "%.1f %.2f %d %d\n", b - a, n * mib / 1024, cpu, w}'
}

declare -A R
measure() { # name start-function post-path
  local port
  port=$(free_port)
  "$2" "$port"
  wait_serving "$port"
  sleep 1
  R[$1,post]=$(ab_run "http://127.0.0.1:$port$3" post)
  R[$1,get]=$(ab_run "http://127.0.0.1:$port/small.txt")
  R[$1,big]=$(big_run "http://127.0.0.1:$port/big.bin")
  R[$1,threads]=$(ls /proc/"$SERVER_PID"/task | wc -l)
  stop_server
}

measure_relayed() { # POSTs whose bodies go on to the sender
  local port
  port=$(free_port)
  UPLOAD_ACT=1 start_tarvex "$port"
  wait_serving "$port"
  sleep 1
  R[relay,post]=$(ab_run "http://127.0.0.1:$port/in" post)
  stop_server
}

echo "compare_nginx: servers on CPUs $SERVER_CPUS, ab and curl on CPUs $CLIENT_CPUS; $(nproc) CPUs;" \
     "load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "CPU busy before: $(cpu_busy)"
measure nginx start_nginx /in
measure tarvex start_tarvex /in
measure_relayed
echo "CPU busy after:  $(cpu_busy)"

for kind in post get; do
  for s in nginx tarvex; do
    read -r rate done failed non2xx cpu abcpu <<<"${R[$s,$kind]}"
    printf '%-6s %-4s ab -n %d -c %d: %8.0f answers/s, %d complete, %d failed, %d not 2xx; server CPU %5d ms = %6.1f us per request; ab used %s%% of a core\n' \
      "$s" "${kind^^}" "$REQUESTS" "$CONCURRENCY" "$rate" "$done" "$failed" "$non2xx" "$cpu" \
      "$(awk -v c="$cpu" -v n="$done" 'BEGIN {print n ? 1000 * c / n : 0}')" "$abcpu"
  done
done
read -r rate done failed non2xx cpu abcpu <<<"${R[relay,post]}"
printf 'tarvex POST relayed to its sender: %8.0f answers/s, %d complete, %d not 2xx (503: beyond the sender'"'"'s pace)\n' \
  "$rate" "$done" "$non2xx"
for s in nginx tarvex; do
  read -r secs gib cpu whole <<<"${R[$s,big]}"
  printf '%-6s GET of %d MiB by %d clients: %.1f s, %s GiB, %d of them whole; server CPU %d ms = %.0f ms per GiB\n' \
    "$s" "$BIG_MIB" "$BIG_CLIENTS" "$secs" "$gib" "$whole" "$cpu" "$(awk -v c="$cpu" -v g="$gib" 'BEGIN {print c / g}')"
done
ratio() { # kind field: tarvex / nginx
  awk -v a="$(cut -d' ' -f"$2" <<<"${R[tarvex,$1]}")" -v b="$(cut -d' ' -f"$2" <<<"${R[nginx,$1]}")" \
    -v ca="$(cut -d' ' -f"$3" <<<"${R[tarvex,$1]}")" -v cb="$(cut -d' ' -f"$3" <<<"${R[nginx,$1]}")" \
    'BEGIN {printf "%.2f", (a / ca) / (b / cb)}'
}
echo "ratios Tarvex / nginx:" \
  "POST rate $(awk -v a="${R[tarvex,post]%% *}" -v b="${R[nginx,post]%% *}" 'BEGIN {printf "%.2f", a / b}'), CPU per request $(ratio post 5 2);" \
  "GET rate $(awk -v a="${R[tarvex,get]%% *}" -v b="${R[nginx,get]%% *}" 'BEGIN {printf "%.2f", a / b}'), CPU per request $(ratio get 5 2);" \
  "1 GiB file CPU per GiB $(ratio big 3 2)"
echo "tarvex threads at the end: ${R[tarvex,threads]}"
