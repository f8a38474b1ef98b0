#!/usr/bin/env bash
# HTTP benchmark of the release server, on loopback only:
#   1. resident memory (VmRSS) idle and while 1,000 keep-alive connections are held open;
#   2. GET /health with wrk against the server and against nginx serving the same body from a
#      file, with the same wrk settings, in the same run; the ratio of requests/second.
# Run by `make bench` (which builds the server and the connection holder first).
#
# Settings (environment, defaults in parentheses): BENCH_THREADS wrk threads (4),
# BENCH_CONNECTIONS (64), BENCH_DURATION seconds per target and round (10), BENCH_ROUNDS (2),
# BENCH_WARMUP seconds (2), BENCH_WORKERS nginx workers (like the server's network threads:
# one per core, at most 4), BENCH_HOLD held connections (1000).
set -euo pipefail

# shellcheck source=SCRIPTDIR/../lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"

build="${VARDELLE_BUILD_DIR:-build/release}"
server_bin="$build/vardelle-server"
hold_bin="$build/bench/vardelle-bench-hold"
work="$root_dir/build/bench"

cores="$(nproc)"
threads="${BENCH_THREADS:-4}"
connections="${BENCH_CONNECTIONS:-64}"
duration="${BENCH_DURATION:-10}"
warmup="${BENCH_WARMUP:-2}"
rounds="${BENCH_ROUNDS:-2}"
workers="${BENCH_WORKERS:-$((cores < 4 ? cores : 4))}"
hold="${BENCH_HOLD:-1000}"
rss_goal_mib=30
ratio_goal=0.80

require_tools wrk nginx curl openssl taskset
[[ -x "$server_bin" ]] || fail "$server_bin is missing; run make bench"
[[ -x "$hold_bin" ]] || fail "$hold_bin is missing; run make bench"

# 1,000 held connections need as many descriptors in the server and in the holder.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
(( $(ulimit -n) > hold + 100 )) || fail "open-file limit $(ulimit -n) is too low for $hold connections"

# Servers on the first cores, wrk on the next ones, when the machine has enough of them.
if ((cores >= workers + threads)); then
  server_cpus="0-$((workers - 1))"
  wrk_cpus="$workers-$((workers + threads - 1))"
else
  server_cpus="0-$((cores - 1))"
  wrk_cpus="$server_cpus"
fi

server_pid=""
nginx_pid=""
hold_pid=""
cleanup() { stop_processes "$hold_pid" "$nginx_pid" "$server_pid"; }
trap cleanup EXIT

rm -rf "$work"
mkdir -p "$work/nginx/www" "$work/nginx/tmp" "$work/uploads"

start_services run

# --- the server ---------------------------------------------------------------------------
server_port="$(free_port 18080)"
write_server_config "$work/config.yaml" "$server_port" 50 10 50 10
start_server "$work/config.yaml" \
  env TZ=Asia/Shanghai INGEST_APP_KEY="$(openssl rand -hex 24)" taskset -c "$server_cpus"

# --- nginx with the same body -------------------------------------------------------------
nginx_port="$(free_port $((server_port + 1)))"
printf '{"status":"ok"}' >"$work/nginx/www/health.json"
chmod -R a+rX "$work/nginx/www"
cat >"$work/nginx/nginx.conf" <<EOF
# Written by bench/http/run.sh: $workers workers, keep-alive on, no access log, file cached.
worker_processes $workers;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events {
  worker_connections 4096;
}
http {
  access_log off;
  keepalive_timeout 75s;
  keepalive_requests 100000000;
  # The body stays open in nginx as it stays in memory in the server.
  open_file_cache max=16 inactive=60s;
  open_file_cache_valid 60s;
  sendfile on;
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/nginx/www;
    location = /health {
      default_type application/json;
      try_files /health.json =404;
    }
  }
}
EOF
taskset -c "$server_cpus" nginx -e "$work/nginx/error.log" -p "$work/nginx" -c "$work/nginx/nginx.conf" \
  </dev/null >>"$work/nginx/error.log" 2>&1 &
nginx_pid=$!

# The server may wait out its storage retries first.
wait_health "$server_port" "$server_pid" "$work/server.log" 120
wait_health "$nginx_port" "$nginx_pid" "$work/nginx/error.log" 20

body_server="$(curl -s "http://127.0.0.1:$server_port/health")"
body_nginx="$(curl -s "http://127.0.0.1:$nginx_port/health")"
[[ "$body_server" == "$body_nginx" ]] ||
  fail "bodies differ: server '$body_server', nginx '$body_nginx'"
type_server="$(curl -s -o /dev/null -w '%{content_type}' "http://127.0.0.1:$server_port/health")"
type_nginx="$(curl -s -o /dev/null -w '%{content_type}' "http://127.0.0.1:$nginx_port/health")"

rss_mib() {
  awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"
}

# --- memory -------------------------------------------------------------------------------
sleep 1
rss_idle="$(rss_mib "$server_pid")"

"$hold_bin" --port "$server_port" --connections "$hold" --hold-seconds 5 >"$work/hold.log" 2>&1 &
hold_pid=$!
for _ in $(seq 600); do
  grep -q '^ready ' "$work/hold.log" && break
  kill -0 "$hold_pid" 2>/dev/null || break
  sleep 0.1
done
grep -q '^ready ' "$work/hold.log" || fail "the connection holder did not get ready" "$work/hold.log"
sleep 1
rss_held="$(rss_mib "$server_pid")"
held_ready="$(awk '/^ready / { print $2 }' "$work/hold.log")"
hold_rc=0
wait "$hold_pid" || hold_rc=$?
hold_pid=""
held_open="$(awk '/^open / { print $2 }' "$work/hold.log")"
held_failed="$(awk '/^failed / { print $2 }' "$work/hold.log")"

# --- throughput ---------------------------------------------------------------------------
run_wrk() {
  taskset -c "$wrk_cpus" wrk -t"$threads" -c"$connections" -d"$1"s --latency \
    "http://127.0.0.1:$2/health"
}
errors() {
  awk '/Non-2xx or 3xx responses:/ { n += $NF } /Socket errors:/ {
         for (i = 1; i <= NF; i++) if ($i ~ /^[0-9]+,?$/) { gsub(",", "", $i); n += $i } }
       END { print n + 0 }' "$1"
}

run_wrk "$warmup" "$server_port" >/dev/null
run_wrk "$warmup" "$nginx_port" >/dev/null
# Alternating rounds, best of each target: other load on the machine hits both alike.
for ((r = 1; r <= rounds; r++)); do
  run_wrk "$duration" "$server_port" >"$work/wrk-server-$r.txt"
  run_wrk "$duration" "$nginx_port" >"$work/wrk-nginx-$r.txt"
done
rss_loaded="$(rss_mib "$server_pid")"

# Prints the wrk output file of the best round of `target`.
best_round() {
  local target="$1" r best="" best_rps=0 rps
  for ((r = 1; r <= rounds; r++)); do
    rps="$(field Requests/sec: "$work/wrk-$target-$r.txt")"
    [[ -n "$rps" ]] || fail "wrk printed no rate" "$work/wrk-$target-$r.txt"
    if awk -v a="$rps" -v b="$best_rps" 'BEGIN { exit !(a > b) }'; then
      best="$work/wrk-$target-$r.txt"
      best_rps="$rps"
    fi
  done
  printf '%s\n' "$best"
}
best_server="$(best_round server)"
best_nginx="$(best_round nginx)"
rps_server="$(field Requests/sec: "$best_server")"
rps_nginx="$(field Requests/sec: "$best_nginx")"
p99_server="$(field 99% "$best_server")"
p99_nginx="$(field 99% "$best_nginx")"
err_server=0
err_nginx=0
for ((r = 1; r <= rounds; r++)); do
  err_server=$((err_server + $(errors "$work/wrk-server-$r.txt")))
  err_nginx=$((err_nginx + $(errors "$work/wrk-nginx-$r.txt")))
done

ratio="$(awk -v a="$rps_server" -v b="$rps_nginx" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"
verdict() { awk -v v="$1" -v g="$2" -v op="$3" 'BEGIN {
  ok = (op == ">=") ? (v >= g) : (v < g); print (ok ? "met" : "MISSED") }'; }
ratio_verdict="$(verdict "$ratio" "$ratio_goal" ">=")"
rss_verdict="$(verdict "$rss_held" "$rss_goal_mib" "<")"
[[ "$err_server" -eq 0 && "$err_nginx" -eq 0 ]] || ratio_verdict="$ratio_verdict, with errors"
if [[ "$hold_rc" -ne 0 || "$held_open" != "$hold" ]]; then rss_verdict="$rss_verdict, not all held"; fi

cat <<EOF

== HTTP benchmark, loopback
settings   wrk $threads threads, $connections connections, keep-alive; ${warmup}s warm-up, then
           $rounds alternating rounds of ${duration}s per target, best round shown
           nginx $workers workers, keep-alive 75 s, body from a file (open_file_cache on),
           no access log; the server: its own threads, log level info
           CPUs: server and nginx $server_cpus, wrk $wrk_cpus (of $cores)
GET /health           vardelle          nginx
  requests/s          $(printf '%-17s %s' "$rps_server" "$rps_nginx")
  latency p99         $(printf '%-17s %s' "$p99_server" "$p99_nginx")
  errors              $(printf '%-17s %s' "$err_server" "$err_nginx")
  ratio vardelle/nginx $ratio (goal >= $ratio_goal: $ratio_verdict)
  content types       vardelle "$type_server", nginx "$type_nginx"
memory of the server (VmRSS, MiB)
  idle                $rss_idle
  $hold connections    $rss_held (goal < $rss_goal_mib: $rss_verdict; answered $held_ready, still open $held_open${held_failed:+, failed $held_failed})
  after the wrk runs  $rss_loaded
files      $work/ (wrk output, server log, nginx config)
EOF
