# shellcheck shell=bash
# Shared pieces of the benchmark scripts, sourced by each bench/<area>/run.sh:
#   source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
# Sets root_dir (the checkout) and makes it the working directory. The functions that write or
# start something use the caller's `work` folder and `server_bin`.
# shellcheck disable=SC2154

root_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# The calling script as named in the files it writes, e.g. bench/http/run.sh.
bench_script="$(realpath --relative-to="$root_dir" "${BASH_SOURCE[1]}")"
cd "$root_dir" || exit 1

say() { printf '%s\n' "$*"; }

# fail MESSAGE [LOG]: ends the run, with the tail of LOG when there is one.
fail() {
  say "bench: $1" >&2
  if [[ -n "${2:-}" && -f "$2" ]]; then
    echo "--- last lines of $2 ---" >&2
    tail -n 30 "$2" >&2
  fi
  exit 1
}

# require_tools TOOL...: fails naming the first tool not on PATH.
require_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || fail "$tool is missing; run scripts/install-deps"
  done
}

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# free_port FIRST: prints the first free loopback port of the 500 from FIRST.
free_port() {
  local p
  for ((p = $1; p < $1 + 500; p++)); do
    if port_free "$p"; then
      printf '%s\n' "$p"
      return 0
    fi
  done
  fail "no free port from $1"
}

# require_built TARGET BINARY: fails unless $server_bin exists, then brings TARGET of $build up
# to date and fails unless BINARY exists.
require_built() {
  [[ -x "$server_bin" ]] || fail "$server_bin is missing; run make bench"
  cmake --build "$build" --target "$1" >/dev/null || fail "building $1 failed"
  [[ -x "$2" ]] || fail "$2 is missing"
}

# start_services PROFILE: starts the local services of PROFILE and loads their environment.
start_services() {
  scripts/local-services start "$1" >/dev/null
  # shellcheck disable=SC1090
  source ".run/$1/env"
}

# The benchmark's own databases on the run profile's server and its Redis database, set by
# prepare_storage and used by the clean-up helpers below.
bench_db_admin=""
bench_db_game=""
bench_redis_db=""

# The private server's administrator: the OS user, by socket.
mysql_admin() {
  mariadb --no-defaults --protocol=socket --socket="$root_dir/.run/run/mariadb.sock" --user="$(id -un)" "$@"
}
# With bench_keep_game=1 the game database stays (for a later run to reuse its data).
drop_databases() {
  [[ -n "$bench_db_admin" ]] || return 0
  local game="DROP DATABASE IF EXISTS \`$bench_db_game\`;"
  [[ "${bench_keep_game:-0}" == 1 ]] && game=""
  mysql_admin -e "DROP DATABASE IF EXISTS \`$bench_db_admin\`; $game" 2>/dev/null || true
}
flush_redis() {
  # Never without a database number: redis-cli would take database 0.
  [[ -n "$bench_redis_db" && -n "${REDIS_ADDR:-}" ]] || return 0
  redis-cli -h "${REDIS_ADDR%:*}" -p "${REDIS_ADDR##*:}" -n "$bench_redis_db" FLUSHDB >/dev/null 2>&1 || true
}

# prepare_storage DB_ADMIN DB_GAME REDIS_DB: empties $work (leaving $work/uploads), starts the
# run profile's services and loads their environment, creates the two databases afresh for the
# application user (the game database is kept as it is with bench_keep_game=1) and empties Redis
# database REDIS_DB; `make run`'s data is not touched. On exit the server of $server_pid is
# stopped and the databases and Redis database are removed.
prepare_storage() {
  bench_db_admin="$1" bench_db_game="$2" bench_redis_db="$3"
  server_pid=""
  trap 'stop_processes "$server_pid"; drop_databases; flush_redis' EXIT
  rm -rf "$work"
  mkdir -p "$work/uploads"
  start_services run
  drop_databases
  mysql_admin <<EOF || fail "creating the benchmark databases failed"
CREATE DATABASE \`$bench_db_admin\` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;
CREATE DATABASE IF NOT EXISTS \`$bench_db_game\` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;
GRANT ALL PRIVILEGES ON \`$bench_db_admin\`.* TO '$ADMIN_DB_USERNAME'@'$ADMIN_DB_HOST';
GRANT ALL PRIVILEGES ON \`$bench_db_game\`.* TO '$GAME_DB_USERNAME'@'$GAME_DB_HOST';
EOF
  flush_redis
}

# stop_processes PID...: asks each non-empty PID to end, then waits up to 15 s for each.
stop_processes() {
  local pid
  for pid in "$@"; do
    if [[ -n "$pid" ]]; then kill -TERM "$pid" 2>/dev/null || true; fi
  done
  for pid in "$@"; do
    [[ -n "$pid" ]] || continue
    for _ in $(seq 150); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
  done
}

# write_server_config FILE PORT ADMIN_OPEN ADMIN_IDLE GAME_OPEN GAME_IDLE [INGEST_LINE...]:
# the server's configuration on the storage of the loaded environment, uploads in $work/uploads
# and each INGEST_LINE ("key: value") under ingest. config_proxies (a YAML list, default []) and
# config_admin_name / config_admin_phone (default none: no first administrator) may be set for
# the call.
write_server_config() {
  local file="$1" port="$2" admin_open="$3" admin_idle="$4" game_open="$5" game_idle="$6" line
  shift 6
  cat >"$file" <<EOF
# Written by $bench_script. Storage: the run profile of scripts/local-services.
server:
  port: $port
  log_level: info
  timezone: Asia/Shanghai
  trusted_proxies: ${config_proxies:-[]}
admin_db:
  max_open_conns: $admin_open
  max_idle_conns: $admin_idle
game_db:
  max_open_conns: $game_open
  max_idle_conns: $game_idle
redis:
  pool_size: 0
jwt:
  expire_hours: 24
init_admin:
  name: "${config_admin_name:-}"
  phone: "${config_admin_phone:-}"
ingest:
  upload_dir: $work/uploads
EOF
  for line in "$@"; do
    printf '  %s\n' "$line" >>"$file"
  done
}

# start_server CONFIG [COMMAND_PREFIX...]: starts $server_bin on CONFIG in the background with a
# fresh signing key, through the prefix (e.g. taskset -c 0-3), logging to $work/server.log;
# sets server_pid.
# shellcheck disable=SC2034
start_server() {
  local config="$1"
  shift
  # No first administrator from here: that one is `make run`'s; the file names port and uploads.
  unset INIT_ADMIN_NAME INIT_ADMIN_PHONE INIT_ADMIN_PASSWORD SERVER_PORT INGEST_UPLOAD_DIR
  JWT_SECRET="$(openssl rand -hex 32)" "$@" "$server_bin" -config "$config" \
    </dev/null >"$work/server.log" 2>&1 &
  server_pid=$!
}

# start_server_with_admin CONFIG PORT PASSWORD DB_ADMIN DB_GAME REDIS_DB: starts $server_bin on
# CONFIG (which names the first administrator) with PASSWORD as that administrator's password,
# the databases and Redis database given, a fresh signing key and a fresh app key (exported as
# INGEST_APP_KEY), in the business zone; waits for it to answer on PORT; sets server_pid.
# shellcheck disable=SC2034
start_server_with_admin() {
  local config="$1" port="$2" password="$3"
  unset INIT_ADMIN_NAME INIT_ADMIN_PHONE SERVER_PORT INGEST_UPLOAD_DIR INGEST_EVENTS_RETENTION_DAYS
  export ADMIN_DB_DATABASE="$4" GAME_DB_DATABASE="$5" REDIS_DB="$6"
  export TZ=Asia/Shanghai
  INGEST_APP_KEY="$(openssl rand -hex 24)"
  export INGEST_APP_KEY
  INIT_ADMIN_PASSWORD="$password" JWT_SECRET="$(openssl rand -hex 32)" \
    "$server_bin" -config "$config" </dev/null >"$work/server.log" 2>&1 &
  server_pid=$!
  # The server may wait out its storage retries first.
  wait_health "$port" "$server_pid" "$work/server.log" 120
}

# wait_health PORT PID LOG SECONDS: waits for GET /health on PORT to answer; fails with the tail
# of LOG when PID ends first or SECONDS pass.
wait_health() {
  local port="$1" pid="$2" log="$3" seconds="$4" i
  for ((i = 0; i < seconds * 10; i++)); do
    curl -sf -o /dev/null "http://127.0.0.1:$port/health" && return 0
    kill -0 "$pid" 2>/dev/null || fail "the process behind port $port ended" "$log"
    sleep 0.1
  done
  fail "no answer on port $port within $seconds s" "$log"
}

# field KEY FILE: the second word of FILE's first line whose first word is KEY.
field() { awk -v key="$1" '$1 == key { print $2; exit }' "$2"; }

# rss_mib PID: the resident memory (VmRSS) of PID in MiB, one decimal.
rss_mib() {
  awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"
}

# sample_rss PID FILE: appends PID's VmRSS in MiB to FILE five times a second until PID ends or
# the sampler is killed; run it in the background.
sample_rss() {
  while [[ -r "/proc/$1/status" ]]; do
    rss_mib "$1" >>"$2" 2>/dev/null && echo >>"$2"
    sleep 0.2
  done
}

# redis_pid_of PROFILE: prints the pid of PROFILE's Redis from scripts/local-services, only when
# that process is the redis-server on the profile's port (a recycled pid is never taken).
redis_pid_of() {
  local dir="$root_dir/.run/$1" pid port cmdline
  [[ -f "$dir/redis.pid" && -f "$dir/ports" ]] || return 1
  pid="$(tr -dc '0-9' <"$dir/redis.pid")"
  read -r _ port <"$dir/ports" || [[ -n "${port:-}" ]] || return 1
  [[ -n "$pid" && -r "/proc/$pid/cmdline" ]] || return 1
  cmdline="$(tr '\0' ' ' <"/proc/$pid/cmdline")"
  [[ "$cmdline" == redis-server*":$port"* ]] || return 1
  printf '%s\n' "$pid"
}
