#!/usr/bin/env bash
# Telemetry ingest benchmark of the release server, on loopback only, against the run profile of
# scripts/local-services (MariaDB commits durably: innodb_flush_log_at_trx_commit=1):
#   1. event batches of 20 realistic events posted from 64 keep-alive connections, against the
#      same multi-row INSERT and device upsert sent straight to MariaDB from 64 connections;
#   2. the same batches with a new client event id (a UUID) on every event, each way; the rate
#      with ids against the rate without (goal: at least 0.9 of it);
#   3. heartbeats, against the storage work the service does for one, sent straight to Redis
#      and MariaDB on pools of the service's sizes: the rate limit's INCR (and EXPIRE when a
#      window's count starts), ZADD + ZREMRANGEBYSCORE (one round trip) and the two upserts.
# The rate limits are raised out of the way (the guards still run). After every service run the
# events stored must equal the sum of the `accepted` answers, and every device answered must
# have its rows: nothing accepted may be lost. Storage: databases of their own on the run
# server, dropped afterwards, and Redis database 9, emptied before and after; `make run`'s data
# is not touched.
# Run by `make bench` (which builds the server first).
#
#   4. event batches again while GET /metrics is scraped every second (kind events-scraped), the
#      rate against the unscraped one: what counting and scraping cost the intake.
# Settings (environment, defaults in parentheses): BENCH_CONNECTIONS (64), BENCH_DURATION
# seconds per target and round (8), BENCH_ROUNDS (4), BENCH_WARMUP seconds (2), BENCH_KINDS
# ("events events-ids heartbeat events-scraped").
set -euo pipefail

# shellcheck source=SCRIPTDIR/../lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"

build="${VARDELLE_BUILD_DIR:-build/release}"
server_bin="$build/vardelle-server"
load_bin="$build/bench/ingest/vardelle-bench-ingest"
work="$root_dir/build/bench-ingest"

connections="${BENCH_CONNECTIONS:-64}"
duration="${BENCH_DURATION:-8}"
rounds="${BENCH_ROUNDS:-4}"
warmup="${BENCH_WARMUP:-2}"
ratio_goal=0.90
kinds="${BENCH_KINDS:-events events-ids heartbeat events-scraped}"
redis_db=9
db_admin=vardelle_bench_admin
db_game=vardelle_bench_game

require_tools curl openssl mariadb redis-cli
require_built vardelle-bench-ingest "$load_bin"

prepare_storage "$db_admin" "$db_game" "$redis_db"
flush_at_commit="$(mysql_admin -N -e 'SELECT @@innodb_flush_log_at_trx_commit')"
# The server's pool and the direct writers each hold one connection per client, beside whatever
# else uses this server: raise the connection limit when it is lower (never lowered).
needed=$((4 * connections + 100))
if (( $(mysql_admin -N -e 'SELECT @@max_connections') < needed )); then
  mysql_admin -e "SET GLOBAL max_connections = $needed" || fail "raising max_connections failed"
fi

# --- the server ---------------------------------------------------------------------------
server_port="$(free_port 18180)"
write_server_config "$work/config.yaml" "$server_port" 10 10 "$connections" "$connections" \
  "events_per_min: 1000000000" "heartbeat_per_min: 1000000000" "feedback_per_10min: 1000000000"
export ADMIN_DB_DATABASE="$db_admin" GAME_DB_DATABASE="$db_game" REDIS_DB="$redis_db"
export TZ=Asia/Shanghai
INGEST_APP_KEY="$(openssl rand -hex 24)"
export INGEST_APP_KEY
start_server "$work/config.yaml"
# The server may wait out its storage retries first.
wait_health "$server_port" "$server_pid" "$work/server.log" 120
probe="$(curl -s -X POST -H "X-App-Key: $INGEST_APP_KEY" \
  -d '{"device_id":"probe","events":[{"name":"probe"}]}' "http://127.0.0.1:$server_port/api/v1/events")"
[[ "$probe" == *'"accepted":1'* ]] || fail "POST /api/v1/events is not served: ${probe:0:200}"

# --- runs ---------------------------------------------------------------------------------
# load MODE KIND PREFIX SECONDS OUT
load() {
  local kind="$2" scraper=""
  if [[ "$kind" == events-scraped ]]; then
    kind=events
    # A scraper's pace: one GET /metrics a second while the load runs, each answer's status kept.
    [[ "$1" == service ]] && { scrape_metrics "$5.scrapes" & scraper=$!; }
  fi
  "$load_bin" "$1" --config "$work/config.yaml" --port "$server_port" --kind "$kind" --prefix "$3" \
    --connections "$connections" --seconds "$4" >"$5" 2>"$5.err" || fail "load generator failed" "$5.err"
  if [[ -n "$scraper" ]]; then
    kill "$scraper" 2>/dev/null || true
    wait "$scraper" 2>/dev/null || true
  fi
}
# scrape_metrics OUT: GET /metrics every second until killed; one status code a line in OUT.
scrape_metrics() {
  : >"$1"
  while :; do
    curl -s -o /dev/null -w '%{http_code}\n' --max-time 5 "http://127.0.0.1:$server_port/metrics" >>"$1" || true
    sleep 1
  done
}
lost=0
# check KIND OUT PREFIX: what the answers accepted is stored.
check() {
  local kind="$1" out="$2" prefix="$3" counted
  counted="$work/count-$prefix.txt"
  "$load_bin" count --config "$work/config.yaml" --prefix "$prefix" >"$counted" 2>&1 ||
    fail "counting failed" "$counted"
  local accepted stored devices_ok active devices
  accepted="$(field accepted "$out")"
  devices_ok="$(field devices_ok "$out")"
  stored="$(field stored "$counted")"
  active="$(field active "$counted")"
  devices="$(field devices "$counted")"
  if [[ "$kind" == events* ]]; then
    if [[ "$stored" != "$accepted" ]]; then
      say "bench: $prefix: $accepted events accepted, $stored stored" >&2
      lost=1
    fi
  elif [[ "$active" -lt "$devices_ok" ]]; then
    say "bench: $prefix: $devices_ok devices answered, $active in daily_active" >&2
    lost=1
  fi
  if [[ "$devices" -lt "$devices_ok" ]]; then
    say "bench: $prefix: $devices_ok devices answered, $devices rows in devices" >&2
    lost=1
  fi
  printf '%s %s %s\n' "$accepted" "$stored" "$active" >"$counted.summary"
}

# Prints the output file of the best round of MODE for KIND.
best_round() {
  local mode="$1" kind="$2" r best="" best_rate=0 rate
  for ((r = 1; r <= rounds; r++)); do
    rate="$(field per_second "$work/$kind-$mode-$r.txt")"
    if awk -v a="$rate" -v b="$best_rate" 'BEGIN { exit !(a > b) }'; then
      best="$work/$kind-$mode-$r.txt"
      best_rate="$rate"
    fi
  done
  printf '%s\n' "$best"
}

# The device-id prefix of each kind's runs, one letter, so that counts never mix kinds.
declare -A code=([events]=e [events-ids]=i [heartbeat]=h [events-scraped]=m)
declare -A rate p50 p99 errors ratio median verdict accepted_total stored_total
for kind in $kinds; do
  c="${code[$kind]:-}"
  [[ -n "$c" ]] || fail "unknown kind $kind"
  load service "$kind" "w${c}s-" "$warmup" "$work/$kind-warmup-service.txt"
  load direct "$kind" "w${c}d-" "$warmup" "$work/$kind-warmup-direct.txt"
  accepted_total[$kind]=0
  stored_total[$kind]=0
done
# Alternating rounds, best of each, every kind in each round: other load on the machine hits
# both targets, and batches with and without ids, alike.
for ((r = 1; r <= rounds; r++)); do
  for kind in $kinds; do
    c="${code[$kind]}"
    load service "$kind" "${c}s$r-" "$duration" "$work/$kind-service-$r.txt"
    check "$kind" "$work/$kind-service-$r.txt" "${c}s$r-"
    read -r a s _ <"$work/count-${c}s$r-.txt.summary"
    accepted_total[$kind]=$((${accepted_total[$kind]} + a))
    stored_total[$kind]=$((${stored_total[$kind]} + s))
    load direct "$kind" "${c}d$r-" "$duration" "$work/$kind-direct-$r.txt"
    check "$kind" "$work/$kind-direct-$r.txt" "${c}d$r-"
  done
done
for kind in $kinds; do
  for mode in service direct; do
    best="$(best_round "$mode" "$kind")"
    [[ -n "$best" ]] || fail "no $kind $mode round produced a rate" "$work/$kind-$mode-1.txt"
    rate[$kind-$mode]="$(field per_second "$best")"
    p50[$kind-$mode]="$(field p50_ms "$best")"
    p99[$kind-$mode]="$(field p99_ms "$best")"
    e=0
    for ((r = 1; r <= rounds; r++)); do e=$((e + $(field errors "$work/$kind-$mode-$r.txt"))); done
    errors[$kind-$mode]=$e
  done
  ratio[$kind]="$(awk -v a="${rate[$kind-service]}" -v b="${rate[$kind-direct]}" \
    'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"
  # The ratio of each round's pair, whose median resists a disturbance of single rounds.
  pairs=""
  for ((r = 1; r <= rounds; r++)); do
    pairs+="$(field per_second "$work/$kind-service-$r.txt") $(field per_second "$work/$kind-direct-$r.txt")"$'\n'
  done
  median[$kind]="$(printf '%s' "$pairs" | awk '$2 > 0 { print $1 / $2 }' | sort -g |
    awk '{ v[NR] = $1 } END { if (NR == 0) print "0.00"; else printf "%.2f", (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }')"
  verdict[$kind]="$(awk -v v="${ratio[$kind]}" -v g="$ratio_goal" 'BEGIN { print (v >= g ? "met" : "MISSED") }')"
  if [[ "${errors[$kind-service]}" -ne 0 || "${errors[$kind-direct]}" -ne 0 ]]; then
    verdict[$kind]="${verdict[$kind]}, with errors"
  fi
done

loss_verdict="none lost"
[[ "$lost" -eq 0 ]] || loss_verdict="LOST (see above)"

section() {
  local kind="$1" title="$2" unit="$3" direct="$4"
  cat <<EOF
$(printf '%-22s %-17s %s' "$title" vardelle "$direct")
  $(printf '%-20s %-17s %s' "$unit" "${rate[$kind-service]}" "${rate[$kind-direct]}")
  latency p50 ms       $(printf '%-17s %s' "${p50[$kind-service]}" "${p50[$kind-direct]}")
  latency p99 ms       $(printf '%-17s %s' "${p99[$kind-service]}" "${p99[$kind-direct]}")
  errors               $(printf '%-17s %s' "${errors[$kind-service]}" "${errors[$kind-direct]}")
  ratio vardelle/direct ${ratio[$kind]} (goal >= $ratio_goal: ${verdict[$kind]}); median of the round pairs ${median[$kind]}
EOF
}

cat <<EOF

== Ingest benchmark, loopback, MariaDB innodb_flush_log_at_trx_commit=$flush_at_commit
settings   $connections connections or threads per target; ${warmup}s warm-up, then $rounds alternating
           rounds of ${duration}s per target, best round shown; batches of 20 events, 1,024 devices
EOF
for kind in $kinds; do
  case "$kind" in
    events) section events "POST /api/v1/events" "events/s" "direct INSERT + upsert" ;;
    events-ids) section events-ids "  ... with event ids" "events/s" "direct INSERT + upsert" ;;
    heartbeat) section heartbeat "POST /api/v1/heartbeat" "heartbeats/s" "direct INCR + ZADD + trim + 2 upserts" ;;
    events-scraped) section events-scraped "  ... /metrics scraped 1/s" "events/s" "direct INSERT + upsert" ;;
  esac
done
if [[ -n "${rate[events-service]:-}" && -n "${rate[events-scraped-service]:-}" ]]; then
  scrapes_ok=0 scrapes=0
  for ((r = 1; r <= rounds; r++)); do
    f="$work/events-scraped-service-$r.txt.scrapes"
    [[ -f "$f" ]] || continue
    scrapes=$((scrapes + $(wc -l <"$f")))
    scrapes_ok=$((scrapes_ok + $(grep -c '^200$' "$f" || true)))
  done
  pairs=""
  for ((r = 1; r <= rounds; r++)); do
    pairs+="$(field per_second "$work/events-scraped-service-$r.txt") $(field per_second "$work/events-service-$r.txt")"$'\n'
  done
  scrape_ratio="$(awk -v a="${rate[events-scraped-service]}" -v b="${rate[events-service]}" \
    'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }')"
  scrape_median="$(printf '%s' "$pairs" | awk '$2 > 0 { print $1 / $2 }' | sort -g |
    awk '{ v[NR] = $1 } END { if (NR == 0) print "0.000"; else printf "%.3f", (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }')"
  # Each against the database's own rate of its round: the database slows as its tables grow
  # during the run, which a plain comparison of two runs one after the other would blame on
  # scraping.
  pairs=""
  for ((r = 1; r <= rounds; r++)); do
    pairs+="$(field per_second "$work/events-scraped-service-$r.txt") $(field per_second "$work/events-scraped-direct-$r.txt") $(field per_second "$work/events-service-$r.txt") $(field per_second "$work/events-direct-$r.txt")"$'\n'
  done
  scrape_normal="$(printf '%s' "$pairs" | awk '$2 > 0 && $3 > 0 && $4 > 0 { print ($1 / $2) / ($3 / $4) }' | sort -g |
    awk '{ v[NR] = $1 } END { if (NR == 0) print "0.000"; else printf "%.3f", (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }')"
  scrape_verdict="$(awk -v v="$scrape_normal" 'BEGIN { print (v >= 0.98 ? "met" : "MISSED") }')"
  say "metrics scraping       ${rate[events-scraped-service]} events/s scraped every second, ${rate[events-service]} not scraped: ratio $scrape_ratio; median of the round pairs $scrape_median; each against the database's rate of its round: $scrape_normal (goal >= 0.98: $scrape_verdict); $scrapes_ok of $scrapes scrapes answered 200"
fi
if [[ -n "${rate[events-service]:-}" && -n "${rate[events-ids-service]:-}" ]]; then
  ids_ratio="$(awk -v a="${rate[events-ids-service]}" -v b="${rate[events-service]}" \
    'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"
  ids_verdict="$(awk -v v="$ids_ratio" -v g="$ratio_goal" 'BEGIN { print (v >= g ? "met" : "MISSED") }')"
  pairs=""
  for ((r = 1; r <= rounds; r++)); do
    pairs+="$(field per_second "$work/events-ids-service-$r.txt") $(field per_second "$work/events-service-$r.txt")"$'\n'
  done
  ids_median="$(printf '%s' "$pairs" | awk '$2 > 0 { print $1 / $2 }' | sort -g |
    awk '{ v[NR] = $1 } END { if (NR == 0) print "0.00"; else printf "%.2f", (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }')"
  say "event ids              ${rate[events-ids-service]} events/s with ids, ${rate[events-service]} without: ratio $ids_ratio (goal >= $ratio_goal: $ids_verdict); median of the round pairs $ids_median"
fi
if [[ -n "${accepted_total[events]:-}${accepted_total[events-ids]:-}" ]]; then
  for kind in events events-ids; do
    [[ -n "${accepted_total[$kind]:-}" ]] || continue
    say "accepted vs stored     $kind: ${accepted_total[$kind]} accepted, ${stored_total[$kind]} stored; $loss_verdict"
  done
else
  say "accepted vs stored     $loss_verdict"
fi
say "files      $work/ (load generator output, server log)"
[[ "$lost" -eq 0 ]] || exit 1
