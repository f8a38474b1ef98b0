#!/usr/bin/env bash
# Dashboard benchmark of the release server, on loopback only, against the run profile of
# scripts/local-services:
#   1. generates a month of telemetry (1,000,000 events over 30 days from 10,000 devices, 8% of
#      them development clients, with the event names and properties the reports read) and
#      500,000 events older than the retention, by multi-row inserts;
#   2. times one rollup run over the month (daily_stats emptied first);
#   3. times each dashboard endpoint through HTTP (signed in, as the console calls it) against
#      the very statements the service runs sent straight to MariaDB (the errors, gameplay and
#      quality statements concurrently, as the service sends them), median of several
#      alternating runs, and relates each to a plain COUNT(*) of the window's events through the
#      (name, received_at) index;
#   4. shows what would be faster: the gameplay statements run concurrently, the battle query on
#      the (name, received_at) index, and the counts with covering indexes added (to this
#      benchmark's database only, dropped again afterwards);
#   5. times the purge of the 500,000 old rows while event batches keep arriving, with the ingest
#      rate and latency before and during the purge.
# Storage: databases of their own on the run server, dropped afterwards, and Redis database 10,
# emptied before and after; `make run`'s data is not touched.
# Run by `make bench` (which builds the server first).
#
# Settings (environment, defaults in parentheses): BENCH_EVENTS (1000000), BENCH_DEVICES (10000),
# BENCH_OLD (500000), BENCH_RUNS timed runs per case (7), BENCH_PURGE_SECONDS ingest before the
# purge (10), BENCH_CONNECTIONS ingest connections (8), BENCH_THREADS insert threads (8).
set -euo pipefail

# shellcheck source=SCRIPTDIR/../lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"

build="${VARDELLE_BUILD_DIR:-build/release}"
server_bin="$build/vardelle-server"
tool_bin="$build/bench/reports/vardelle-bench-reports"
work="$root_dir/build/bench-reports"

events="${BENCH_EVENTS:-1000000}"
devices="${BENCH_DEVICES:-10000}"
old="${BENCH_OLD:-500000}"
runs="${BENCH_RUNS:-7}"
purge_seconds="${BENCH_PURGE_SECONDS:-10}"
connections="${BENCH_CONNECTIONS:-8}"
threads="${BENCH_THREADS:-8}"
ratio_goal=1.15
cached_goal_ms=2
redis_db=10
db_admin=vardelle_bench_reports_admin
db_game=vardelle_bench_reports_game

require_tools curl openssl mariadb redis-cli
require_built vardelle-bench-reports "$tool_bin"

prepare_storage "$db_admin" "$db_game" "$redis_db"
buffer_pool_mib="$(mysql_admin -N -e 'SELECT @@innodb_buffer_pool_size DIV 1048576')"
flush_at_commit="$(mysql_admin -N -e 'SELECT @@innodb_flush_log_at_trx_commit')"

# --- the server ---------------------------------------------------------------------------
server_port="$(free_port 18280)"
admin_phone=13900000000
# The password rule wants upper case, lower case and digits.
BENCH_ADMIN_PASSWORD="Bench$(openssl rand -hex 12)9z"
export BENCH_ADMIN_PASSWORD
# The service's own purge stays off: this script times one purge itself.
config_admin_name=bench config_admin_phone="$admin_phone" \
  write_server_config "$work/config.yaml" "$server_port" 10 10 32 32 \
  "events_per_min: 1000000000" "heartbeat_per_min: 1000000000" "feedback_per_10min: 1000000000" \
  "events_retention_days: -1"
start_server_with_admin "$work/config.yaml" "$server_port" "$BENCH_ADMIN_PASSWORD" "$db_admin" "$db_game" \
  "$redis_db"

tool() {
  local mode="$1" out="$2"
  shift 2
  "$tool_bin" "$mode" --config "$work/config.yaml" "$@" >"$out" 2>"$out.err" || fail "$mode failed" "$out.err"
}

say "bench: generating $events events from $devices devices and $old old events ..." >&2
tool generate "$work/generate.txt" --events "$events" --devices "$devices" --old "$old" --threads "$threads"
# Fresh statistics for the optimizer after the bulk load.
mysql_admin "$db_game" -e "ANALYZE TABLE events, devices, daily_active" >/dev/null
say "bench: rollup ..." >&2
tool rollup "$work/rollup.txt"
say "bench: timing the reports ..." >&2
tool time "$work/time.txt" --port "$server_port" --phone "$admin_phone" --runs "$runs"
say "bench: what covering indexes and concurrency would change ..." >&2
tool whatif "$work/whatif.txt" --runs 5
say "bench: purge under ingest ..." >&2
tool purge "$work/purge.txt" --port "$server_port" --connections "$connections" --seconds "$purge_seconds" --retention 90

# --- report -------------------------------------------------------------------------------
base="$(field baseline_ms "$work/time.txt")"
missed=0
table="$(awk -v goal="$ratio_goal" -v cgoal="$cached_goal_ms" '
  $1 == "case" {
    name = $2; http = $4; direct = $6; ratio = $8; bx = $10; n = $12; bytes = $14; lo = $16; hi = $18; inproc = $20
    if (name == "health" || name == "sys_config") {
      printf "  %-22s %9.2f %9s %9s %7s %9s %5s %8s  %s [%.2f..%.2f]\n", name, http, "-", "-", "-", "-", "-", bytes, "(reference)", lo, hi
    } else if (direct == "-") {
      verdict = (http < cgoal) ? "met (goal < " cgoal " ms)" : "MISSED (goal < " cgoal " ms)"
      printf "  %-22s %9.2f %9.2f %9s %7s %9s %5s %8s  %s [%.2f..%.2f]\n", name, http, inproc, "-", "-", "-", n, bytes, verdict, lo, hi
    } else {
      verdict = (ratio <= goal) ? "met" : "MISSED"
      printf "  %-22s %9.2f %9.2f %9.2f %7.2f %9.1f %5s %8s  %s [%.2f..%.2f]\n", name, http, inproc, direct, ratio, bx, n, bytes, verdict, lo, hi
    }
  }' "$work/time.txt")"
grep -q MISSED <<<"$table" && missed=1

cat <<EOF

== Dashboard benchmark, loopback, MariaDB buffer pool ${buffer_pool_mib} MiB, innodb_flush_log_at_trx_commit=$flush_at_commit
data       $(field events "$work/generate.txt") events over 30 days from $(field devices "$work/generate.txt") devices ($(field daily_active "$work/generate.txt") device-days), $(field old_events "$work/generate.txt") old events; generated in $(field seconds "$work/generate.txt") s
baseline   SELECT COUNT(*) of the window's $(field window_events "$work/time.txt") events via (name, received_at): $base ms
timings    median of $runs alternating runs ($((runs * 5)) for cases without a direct counterpart), one keep-alive
           connection, player scope, no version; http = through the running service, inproc = the service's
           operation called in the benchmark process (answer serialised, no HTTP), direct = its statements only;
           ratio = http / direct

  case                     http ms inproc ms direct ms   ratio x baseline stmts    bytes  goal: ratio <= $ratio_goal [http min..max]
$table

rollup     $(field rollup_days "$work/rollup.txt") days in $(field rollup_ms "$work/rollup.txt") ms ($(field per_day_ms "$work/rollup.txt") ms per day: 3 counts + 1 upsert)
purge      $(field purge_rows "$work/purge.txt") old rows in $(field purge_batches "$work/purge.txt") batches, $(field purge_ms "$work/purge.txt") ms ($(field purge_rows_per_s "$work/purge.txt") rows/s), $(field purge_left "$work/purge.txt") left
ingest     $connections connections, batches of 20 events:
           before the purge  $(field before_events_per_s "$work/purge.txt") events/s, p50 $(field before_p50_ms "$work/purge.txt") ms, p99 $(field before_p99_ms "$work/purge.txt") ms, errors $(field before_errors "$work/purge.txt")
           during the purge  $(field during_events_per_s "$work/purge.txt") events/s, p50 $(field during_p50_ms "$work/purge.txt") ms, p99 $(field during_p99_ms "$work/purge.txt") ms, errors $(field during_errors "$work/purge.txt")

plans (one run each, EXPLAIN of the statement):
$(awk '$1 == "plan" { $1 = ""; print "  " substr($0, 2) }' "$work/time.txt")

what if (direct statements; indexes added to this benchmark's database only, then dropped):
$(awk '$1 == "whatif" { $1 = ""; print "  " substr($0, 2) }' "$work/whatif.txt")
files      $work/
EOF
[[ "$missed" -eq 0 ]] || say "bench: some goals were missed (see above)"
