#!/usr/bin/env bash
# Attack benchmark of the release server, on loopback only, against the run profile of
# scripts/local-services. Event batches (20 events, app key, rate limits raised out of the way)
# are posted from a few keep-alive connections, first alone and then during each attack:
#   heads       400 connections each send the head of a 5 MiB feedback upload without an app
#               key (the request head and the first MiB of the body) and then nothing more,
#               until they close at the end of the run;
#   login-one   wrong passwords at 150 per second for the one administrator's phone;
#   login-many  wrong passwords at 150 per second for a new unknown phone each time, each from a
#               new address in X-Forwarded-For (the bench server trusts 127.0.0.1 as a proxy);
#   redis       the benchmark's own Redis stopped (SIGSTOP) for a few seconds, then continued;
#   overview    concurrent dashboard overviews with a new `version` each time, so that none can
#               come from the cache, over a few hundred thousand events of today.
# For each attack it prints the ingest rate during it beside the mean rate of the runs just
# before and just after it (goal: at least 0.8 of that), what the attack got as answers (a 429
# is an answer, not an error), and the server's resident memory (VmRSS) at its highest during
# the attack and a few seconds after it (goals for heads: under 150 MiB during, back under
# 30 MiB after). Each run's events stored must equal the sum of its `accepted` answers; they
# are deleted after the count, so that the events of today stay those of the seeding.
# Storage: databases of their own on the run server, dropped afterwards, and Redis database 11,
# emptied before and after; `make run`'s data is not touched. Every run is bounded in time, and
# Redis is continued on every way out.
# Run by `make bench` (which builds the server first).
#
# Settings (environment, defaults in parentheses): BENCH_SECONDS per ingest run (8),
# BENCH_CONNECTIONS ingest connections (16), BENCH_WARMUP seconds of ingest first (2),
# BENCH_HEADS connections (400), BENCH_HEAD_KB body KiB sent on each (1024), BENCH_LOGIN_RATE
# log-ins per second (150), BENCH_LOGIN_CONNECTIONS (64), BENCH_FREEZE_SECONDS Redis stopped
# (10), BENCH_OVERVIEW_CONNECTIONS (16), BENCH_SEED_EVENTS events of today for the overview
# (300000), BENCH_SETTLE seconds before the memory after an attack is read (3), BENCH_ATTACKS
# ("heads login-one login-many redis overview").
set -euo pipefail

# shellcheck source=SCRIPTDIR/../lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"

build="${VARDELLE_BUILD_DIR:-build/release}"
server_bin="$build/vardelle-server"
load_bin="$build/bench/attack/vardelle-bench-attack"
work="$root_dir/build/bench-attack"

seconds="${BENCH_SECONDS:-8}"
connections="${BENCH_CONNECTIONS:-16}"
heads="${BENCH_HEADS:-400}"
head_kb="${BENCH_HEAD_KB:-1024}"
login_rate="${BENCH_LOGIN_RATE:-150}"
login_connections="${BENCH_LOGIN_CONNECTIONS:-64}"
warmup="${BENCH_WARMUP:-2}"
freeze="${BENCH_FREEZE_SECONDS:-10}"
overview_connections="${BENCH_OVERVIEW_CONNECTIONS:-16}"
seed_events="${BENCH_SEED_EVENTS:-300000}"
settle="${BENCH_SETTLE:-3}"
attacks="${BENCH_ATTACKS:-heads login-one login-many redis overview}"
ratio_goal=0.80
rss_during_goal_mib=150
rss_after_goal_mib=30
redis_db=11
db_admin=vardelle_bench_attack_admin
db_game=vardelle_bench_attack_game
# Time the attack gets to be in force before the ingest run starts.
lead=1

for a in $attacks; do
  case "$a" in
    heads | login-one | login-many | redis | overview) ;;
    *) fail "unknown attack $a (BENCH_ATTACKS)" ;;
  esac
done
(( freeze >= 1 && freeze <= 30 )) || fail "BENCH_FREEZE_SECONDS must be 1 to 30"
(( seconds >= 1 && seconds <= 60 )) || fail "BENCH_SECONDS must be 1 to 60"

require_tools curl openssl mariadb redis-cli
require_built vardelle-bench-attack "$load_bin"

# The held connections need as many descriptors in the server and in the attacker.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
(( $(ulimit -n) > heads + 200 )) || fail "open-file limit $(ulimit -n) is too low for $heads connections"

prepare_storage "$db_admin" "$db_game" "$redis_db"
redis_pid="$(redis_pid_of run)" || fail "the run profile's Redis is not running"
attack_pid=""
ingest_pid=""
sampler_pid=""
frozen=0
cleanup() {
  if [[ "$frozen" -eq 1 ]]; then kill -CONT "$redis_pid" 2>/dev/null || true; fi
  stop_processes "$sampler_pid" "$attack_pid" "$ingest_pid" "$server_pid"
  drop_databases
  flush_redis
}
trap cleanup EXIT

# --- the server ---------------------------------------------------------------------------
server_port="$(free_port 18380)"
admin_phone=13900000000
# The password rule wants upper case, lower case and digits.
admin_password="Bench$(openssl rand -hex 12)9z"
# The log-in flood from many addresses comes through X-Forwarded-For from loopback.
config_proxies='["127.0.0.1"]' config_admin_name=bench config_admin_phone="$admin_phone" \
  write_server_config "$work/config.yaml" "$server_port" 10 10 32 32 \
  "events_per_min: 1000000000" "heartbeat_per_min: 1000000000" "feedback_per_10min: 1000000000" \
  "events_retention_days: -1"
start_server_with_admin "$work/config.yaml" "$server_port" "$admin_password" "$db_admin" "$db_game" "$redis_db"
base_url="http://127.0.0.1:$server_port"
probe="$(curl -s -X POST -H "X-App-Key: $INGEST_APP_KEY" \
  -d '{"device_id":"probe","events":[{"name":"probe"}]}' "$base_url/api/v1/events")"
[[ "$probe" == *'"accepted":1'* ]] || fail "POST /api/v1/events is not served: ${probe:0:200}"

# Signed in before any log-in flood, which may shut the account out for a while.
login="$(curl -s -X POST -d "{\"phone\":\"$admin_phone\",\"password\":\"$admin_password\"}" "$base_url/admin/api/auth/login")"
token="$(sed -n 's/.*"token":"\([^"]*\)".*/\1/p' <<<"$login")"
[[ -n "$token" ]] || fail "signing in failed: ${login:0:200}"

day_start=""
if [[ " $attacks " == *" overview "* ]]; then
  say "bench: seeding $seed_events events of today ..." >&2
  # Spread over today so far in the business zone, as the service writes them (local DATETIME).
  day_start="$(date +%F) 00:00:00"
  since_midnight=$(($(date +%s) - $(date -d "$day_start" +%s)))
  ((since_midnight >= 1)) || since_midnight=1
  mysql_admin "$db_game" >/dev/null <<EOF || fail "seeding the events of today failed"
INSERT INTO events (device_id, session_id, app_version, platform, name, props, client_ts, received_at)
SELECT CONCAT('seed', seq MOD 5000), CONCAT('s', seq MOD 20000), ELT(1 + seq MOD 3, '1.8.3', '1.8.2', '1.9.0'),
       ELT(1 + seq MOD 4, 'Android', 'iOS', 'Windows', 'Android'),
       ELT(1 + seq MOD 6, 'session_start', 'level_start', 'level_end', 'item_pickup', 'fps_sample', 'client_error'),
       '{"level":3}', UNIX_TIMESTAMP() * 1000,
       TIMESTAMP('$day_start') + INTERVAL (seq MOD $since_midnight) SECOND
FROM seq_1_to_$seed_events;
INSERT INTO devices (device_id, first_seen, last_seen, app_version, platform)
SELECT CONCAT('seed', seq), TIMESTAMP('$day_start'), TIMESTAMP('$day_start'), '1.8.3', 'Android'
FROM seq_0_to_4999;
ANALYZE TABLE events, devices;
EOF
  overview="$(curl -s -H "Authorization: Bearer $token" "$base_url/admin/api/dashboard/overview")"
  [[ "$overview" == *'"code":0'* ]] || fail "the overview is not served: ${overview:0:200}"
fi

# --- runs ---------------------------------------------------------------------------------
run_no=0
accepted=0
stored=0
# account PREFIX OUT: adds the run's accepted answers and stored events to the totals, then
# deletes the run's events, so that the volume of today stays that of the seeding.
account() {
  local n
  n="$(mysql_admin -N "$db_game" -e "SELECT COUNT(*) FROM events WHERE device_id LIKE '$1%'")" ||
    fail "counting the events of $1 failed"
  accepted=$((accepted + $(field accepted "$2")))
  stored=$((stored + n))
  mysql_admin "$db_game" -e "DELETE FROM events WHERE device_id LIKE '$1%'" || fail "deleting the events of $1 failed"
}
# ingest_start OUT [SECONDS]: starts one ingest run in the background (ingest_pid, prefix).
ingest_start() {
  run_no=$((run_no + 1))
  prefix="i$run_no-"
  ingest_out="$1"
  "$load_bin" ingest --port "$server_port" --prefix "$prefix" --connections "$connections" \
    --seconds "${2:-$seconds}" >"$1" 2>"$1.err" &
  ingest_pid=$!
}
# ingest_wait: waits for the run of ingest_start and accounts for it.
ingest_wait() {
  wait "$ingest_pid" || fail "the ingest load failed" "$ingest_out.err"
  ingest_pid=""
  account "$prefix" "$ingest_out"
}
# attack_start NAME OUT: starts the attack in the background for the lead, the run and a second.
attack_start() {
  local name="$1" out="$2" span=$((lead + seconds + 1))
  case "$name" in
    heads)
      "$load_bin" heads --port "$server_port" --connections "$heads" --head-kb "$head_kb" --seconds "$span" ;;
    login-one)
      "$load_bin" login --port "$server_port" --rate "$login_rate" --phone "$admin_phone" \
        --connections "$login_connections" --seconds "$span" ;;
    login-many)
      "$load_bin" login --port "$server_port" --rate "$login_rate" --many \
        --connections "$login_connections" --seconds "$span" ;;
    overview)
      "$load_bin" overview --port "$server_port" --token "$token" \
        --connections "$overview_connections" --seconds "$span" ;;
  esac >"$out" 2>"$out.err" &
  attack_pid=$!
}

declare -A rate_before rate_during rate_after rate_without ratio errors_during p99_before p99_during rss_high rss_after answers
say "bench: warming up ..." >&2
ingest_start "$work/warmup.txt" "$warmup"
ingest_wait
rss_start="$(rss_mib "$server_pid")"
for a in $attacks; do
  say "bench: $a ..." >&2
  ingest_start "$work/$a-before.txt"
  ingest_wait
  rss_samples="$work/$a-rss.txt"
  : >"$rss_samples"
  sample_rss "$server_pid" "$rss_samples" &
  sampler_pid=$!
  if [[ "$a" == redis ]]; then
    # Ingest exactly while Redis is stopped; the answers held up by it end after SIGCONT.
    ingest_start "$work/$a-during.txt" "$freeze"
    frozen=1
    kill -STOP "$redis_pid"
    sleep "$freeze"
    kill -CONT "$redis_pid"
    frozen=0
    ingest_wait
    answers[$a]="Redis stopped for ${freeze}s"
  else
    attack_start "$a" "$work/$a-attack.txt"
    sleep "$lead"
    kill -0 "$attack_pid" 2>/dev/null || fail "the $a attack ended early" "$work/$a-attack.txt.err"
    ingest_start "$work/$a-during.txt"
    wait "$attack_pid" || [[ "$a" == heads ]] || fail "the $a attack failed" "$work/$a-attack.txt.err"
    attack_pid=""
    ingest_wait
    out="$work/$a-attack.txt"
    if [[ "$a" == heads ]]; then
      answers[$a]="$(field opened "$out") opened, $(field head_sent "$out") heads sent in $(field ready_ms "$out") ms, $(field answered "$out") answered early ($(field statuses "$out")), $(field closed_by_server "$out") closed by the server"
    else
      answers[$a]="$(field requests "$out") sent ($(field per_second "$out")/s), statuses $(field statuses "$out"), $(field errors "$out") without answer in 20 s, p50 $(field p50_ms "$out") ms, p99 $(field p99_ms "$out") ms"
    fi
  fi
  kill "$sampler_pid" 2>/dev/null || true
  wait "$sampler_pid" 2>/dev/null || true
  sampler_pid=""
  sleep "$settle"
  rss_after[$a]="$(rss_mib "$server_pid")"
  ingest_start "$work/$a-after.txt"
  ingest_wait
  rss_high[$a]="$(awk 'BEGIN { m = 0 } $1 > m { m = $1 } END { printf "%.1f", m }' "$rss_samples")"
  rate_before[$a]="$(field per_second "$work/$a-before.txt")"
  rate_during[$a]="$(field per_second "$work/$a-during.txt")"
  rate_after[$a]="$(field per_second "$work/$a-after.txt")"
  rate_without[$a]="$(awk -v a="${rate_before[$a]}" -v b="${rate_after[$a]}" 'BEGIN { printf "%.1f", (a + b) / 2 }')"
  p99_before[$a]="$(field p99_ms "$work/$a-before.txt")"
  p99_during[$a]="$(field p99_ms "$work/$a-during.txt")"
  errors_during[$a]="$(field errors "$work/$a-during.txt"); statuses $(field statuses "$work/$a-during.txt")"
  ratio[$a]="$(awk -v a="${rate_during[$a]}" -v b="${rate_without[$a]}" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"
  kill -0 "$server_pid" 2>/dev/null || fail "the server ended during the $a attack" "$work/server.log"
done

loss_verdict="none lost"
[[ "$accepted" -eq "$stored" ]] || loss_verdict="LOST $((accepted - stored))"

# --- report -------------------------------------------------------------------------------
goal() { awk -v v="$1" -v g="$3" -v op="$2" 'BEGIN { ok = (op == "<" ? v < g : v >= g); print (ok ? "met" : "MISSED") }'; }
missed=0
table=""
for a in $attacks; do
  verdict="$(goal "${ratio[$a]}" ">=" "$ratio_goal")"
  memory="${rss_high[$a]} / ${rss_after[$a]}"
  if [[ "$a" == heads ]]; then
    memory="$memory (goals < $rss_during_goal_mib: $(goal "${rss_high[$a]}" "<" "$rss_during_goal_mib"), < $rss_after_goal_mib: $(goal "${rss_after[$a]}" "<" "$rss_after_goal_mib"))"
  fi
  [[ "$verdict $memory" != *MISSED* ]] || missed=1
  table+="$(printf '  %-11s %9s %9s %9s %5s %-7s %8s %8s  %s' "$a" "${rate_before[$a]}" "${rate_after[$a]}" \
    "${rate_during[$a]}" "${ratio[$a]}" "$verdict" "${p99_before[$a]}" "${p99_during[$a]}" "$memory")"$'\n'
  table+="              ingest during: errors ${errors_during[$a]}"$'\n'
  table+="              attack: ${answers[$a]}"$'\n'
done

cat <<EOF

== Attack benchmark, loopback
settings   ingest: batches of 20 events from $connections connections, ${seconds}s per run (${freeze}s while Redis is stopped);
           ratio = during / mean of the runs just before and after (goal >= $ratio_goal); heads: $heads
           connections x $head_kb KiB; log-ins: $login_rate/s from $login_connections connections; overview: $overview_connections
           connections over $seed_events events of today; memory read ${settle}s after each attack
memory     server VmRSS at the start: $rss_start MiB

              ------------ events/s ----------               - p99 ms -  VmRSS MiB
  attack         before     after    during ratio goal     before   during  highest during / after
$table
accepted vs stored     $accepted accepted, $stored stored; $loss_verdict
files      $work/ (load generator output, server log)
EOF
# Seeded rows of a day that has ended no longer weigh on the overview.
if [[ -n "${day_start:-}" && "$(date +%F) 00:00:00" != "$day_start" ]]; then
  say "bench: the business day changed during the run; the overview figures do not count (run it again)"
fi
[[ "$missed" -eq 0 ]] || say "bench: some goals were missed (see above)"
[[ "$accepted" -eq "$stored" ]] || exit 1
