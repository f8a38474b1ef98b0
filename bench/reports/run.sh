#!/usr/bin/env bash
# Dashboard benchmark of the release server, on loopback only, against the run profile of
# scripts/local-services. For each size of data (BENCH_SIZES):
#   1. generates a month of telemetry (by default 1,000,000 events over 30 days from 10,000
#      devices, 8% of them development clients, with the event names and properties the
#      errors, gameplay and quality reports read) and 500,000 events older than the retention,
#      by multi-row inserts on several connections (or written to files and loaded with LOAD
#      DATA);
#   2. times each dashboard endpoint through HTTP (signed in, as the console calls it) against
#      the very statements the service runs sent straight to MariaDB (the errors, gameplay and
#      quality statements concurrently, as the service sends them), median of several
#      alternating runs, and relates each to a plain COUNT(*) of the window's events through the
#      (name, received_at) index: the uncached and cached overview, every chart type over 30
#      days, each report over 7 and 30 days for players and for every client, and the quality
#      report's first read of 30 days after the fold epoch changed (quality_epoch_change, which
#      bumps the epoch before each request, last of all);
#      with the service's report rollups off (the live statements), on, or both, one after the
#      other, the answers of both compared;
#   3. times one rollup run over the month (daily_stats emptied first) and what the covering
#      indexes and concurrency change;
#   4. with the report rollups on: each report's first request after the fold's epoch moved
#      (yesterday re-folded through the service's rebuild) and the next request, then event
#      batches for a while, with the ingest rate and the events folded per second meanwhile, and
#      the same batches with the rollups off;
#   5. times the purge of the 500,000 old rows while event batches keep arriving, with the ingest
#      rate and latency before and during the purge.
# With more than one size, the growth of each case from the first size to the last.
# Storage: databases of their own on the run server, dropped afterwards, and Redis database 10,
# emptied before and after; `make run`'s data is not touched.
# Run by `make bench` (which builds the server first).
#
# Settings (environment, defaults in parentheses):
#   BENCH_SIZES    sizes to run, each EVENTS:DEVICES, separated by spaces or commas
#                  ("1000000:10000"); the larger size of the reports' goals is "10000000:100000"
#   BENCH_ROLLUPS  off (the live statements only), on, or both (off)
#   BENCH_CASES    only the timed cases named or prefixed, comma-separated (all), e.g.
#                  "overview_uncached,chart_,errors_30d,gameplay_30d,quality_30d"
#   BENCH_KEEP     1: keep each size's game database and reuse it on the next run of the same
#                  size instead of generating it again (0)
#   BENCH_RESTORE  with BENCH_KEEP=1: 1 puts a kept database back to what was generated at the
#                  end of each run (and before timing when an earlier run was cut short): the
#                  events and devices the ingest steps added are deleted and today is re-folded
#                  through the service's -rebuild-reports, so that every run times the same data;
#                  after the purge step the database is generated again next time (its old rows
#                  are gone); 0 keeps whatever the run left (1)
#   BENCH_EXTRAS   0: skip step 3 and the purge (1)
#   BENCH_LOAD     inserts (multi-row inserts) or files (LOAD DATA from generated files) (inserts)
#   BENCH_OLD (500000), BENCH_RUNS timed runs per case (7), BENCH_LIVE_RUNS timed runs per case
#   with the rollups off (BENCH_RUNS; the live statements take seconds each at 10,000,000
#   events), BENCH_INPROC 0: no in-process
#   timing (1), BENCH_PURGE_SECONDS ingest before the purge (10), BENCH_CONNECTIONS ingest
#   connections (8), BENCH_THREADS insert threads (8), BENCH_FOLD_SECONDS ingest while the fold
#   runs (10), BENCH_FOLD_CONNECTIONS ingest connections meanwhile (BENCH_CONNECTIONS),
#   BENCH_FOLD_INTERVAL the fold's interval in seconds during the benchmark (1),
#   BENCH_FOLD_WAIT seconds to wait for the first fold to catch up (1800),
#   BENCH_EPOCH_RUNS runs per report of the first request after the fold's epoch moved (3; 0
#   skips that step),
#   BENCH_FOLD_STATE_SQL the statement that reads the highest event id folded.
set -euo pipefail

# shellcheck source=SCRIPTDIR/../lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"

build="${VARDELLE_BUILD_DIR:-build/release}"
server_bin="$build/vardelle-server"
tool_bin="$build/bench/reports/vardelle-bench-reports"
work_root="$root_dir/build/bench-reports"

sizes="${BENCH_SIZES:-1000000:10000}"
rollups="${BENCH_ROLLUPS:-off}"
cases="${BENCH_CASES:-}"
keep="${BENCH_KEEP:-0}"
restore="${BENCH_RESTORE:-1}"
extras="${BENCH_EXTRAS:-1}"
load="${BENCH_LOAD:-inserts}"
old="${BENCH_OLD:-500000}"
runs="${BENCH_RUNS:-7}"
live_runs="${BENCH_LIVE_RUNS:-$runs}"
inproc="${BENCH_INPROC:-1}"
purge_seconds="${BENCH_PURGE_SECONDS:-10}"
connections="${BENCH_CONNECTIONS:-8}"
threads="${BENCH_THREADS:-8}"
fold_seconds="${BENCH_FOLD_SECONDS:-10}"
fold_connections="${BENCH_FOLD_CONNECTIONS:-$connections}"
fold_interval="${BENCH_FOLD_INTERVAL:-1}"
fold_wait="${BENCH_FOLD_WAIT:-1800}"
epoch_runs="${BENCH_EPOCH_RUNS:-3}"
# TODO(rollups): the fold's state row as the fold engine lands it; the benchmark reads the
# highest event id folded through this one statement only.
fold_state_sql="${BENCH_FOLD_STATE_SQL:-SELECT watermark FROM report_fold}"
ratio_goal=1.15
cached_goal_ms=2
rolled_goal_ms=300
growth_goal=1.5
ingest_goal=0.95
redis_db=10
db_admin=vardelle_bench_reports_admin

case "$rollups" in
  off) phases=(live) ;;
  on) phases=(rolled) ;;
  both) phases=(live rolled) ;;
  *) fail "BENCH_ROLLUPS must be off, on or both, not '$rollups'" ;;
esac
[[ "$runs" =~ ^[1-9][0-9]*$ && "$live_runs" =~ ^[1-9][0-9]*$ ]] || fail "BENCH_RUNS and BENCH_LIVE_RUNS take a positive count"
[[ "$epoch_runs" =~ ^[0-9]+$ ]] || fail "BENCH_EPOCH_RUNS takes a count"
[[ "$restore" == 0 || "$restore" == 1 ]] || fail "BENCH_RESTORE must be 0 or 1, not '$restore'"
[[ "$load" == files || "$load" == inserts ]] || fail "BENCH_LOAD must be files or inserts, not '$load'"
read -r -a size_list <<<"${sizes//,/ }"
for size in "${size_list[@]}"; do
  [[ "$size" =~ ^[0-9]+:[0-9]+$ ]] || fail "BENCH_SIZES takes EVENTS:DEVICES pairs, not '$size'"
done

require_tools curl openssl mariadb redis-cli
require_built vardelle-bench-reports "$tool_bin"

# The reports' table of one `time` output.
time_table() {
  awk -v goal="$ratio_goal" -v cgoal="$cached_goal_ms" '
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
  }' "$1"
}

# The rolled-up answers' goal: the reports over 30 days, the uncached overview and the charts.
rolled_table() {
  awk -v goal="$rolled_goal_ms" '
  $1 == "case" && ($2 ~ /_30d/ || $2 == "overview_uncached" || $2 ~ /^chart_/) {
    verdict = ($4 <= goal) ? "met" : "MISSED"
    printf "  %-22s http %9.2f ms, live statements %9.2f ms  %s (goal <= %d ms)\n", $2, $4, $6, verdict, goal
  }' "$1"
}

# growth_table FIRST LAST: each case's http and direct medians of LAST over FIRST.
growth_table() {
  awk -v goal="$growth_goal" '
  FNR == NR && $1 == "case" { http[$2] = $4; direct[$2] = $6; next }
  $1 == "case" && ($2 in http) && $2 != "health" && $2 != "sys_config" {
    hg = http[$2] > 0 ? $4 / http[$2] : 0
    dg = (direct[$2] != "-" && direct[$2] > 0) ? sprintf("%.2f", $6 / direct[$2]) : "-"
    verdict = (hg <= goal) ? "met" : "MISSED"
    printf "  %-22s http %9.2f -> %9.2f ms  x%6.2f   live statements x%6s  %s (goal <= x%.1f)\n", $2, http[$2], $4, hg, dg, verdict, goal
  }' "$1" "$2"
}

tool() {
  local mode="$1" out="$2"
  shift 2
  "$tool_bin" "$mode" --config "$work/config.yaml" "$@" >"$out" 2>"$out.err" || fail "$mode failed" "$out.err"
}

server_port=""
admin_phone=13900000000
# The password rule wants upper case, lower case and digits.
BENCH_ADMIN_PASSWORD="Bench$(openssl rand -hex 12)9z"
export BENCH_ADMIN_PASSWORD

# start_bench_server true|false: (re)starts the service with its report rollups on or off.
start_bench_server() {
  stop_processes "$server_pid"
  server_pid=""
  server_port="$(free_port 18280)"
  # The service's own purge stays off: this script times one purge itself.
  config_admin_name=bench config_admin_phone="$admin_phone" \
    write_server_config "$work/config.yaml" "$server_port" 10 10 32 32 \
    "events_per_min: 1000000000" "heartbeat_per_min: 1000000000" "feedback_per_10min: 1000000000" \
    "events_retention_days: -1"
  cat >>"$work/config.yaml" <<EOF
dashboard:
  report_rollups: $1
  fold_interval_seconds: $fold_interval
EOF
  start_server_with_admin "$work/config.yaml" "$server_port" "$BENCH_ADMIN_PASSWORD" "$db_admin" "$db_game" \
    "$redis_db"
}

# The highest event id folded, or nothing when the game database has no fold state.
folded_id() { mysql_admin "$db_game" -N -e "$fold_state_sql" 2>/dev/null | head -n 1; }

# wait_for_fold: waits until the fold has reached the last event id; prints the seconds it took.
wait_for_fold() {
  local last t0 now id
  last="$(mysql_admin "$db_game" -N -e 'SELECT COALESCE(MAX(id), 0) FROM events')"
  t0="$(date +%s.%N)"
  while :; do
    id="$(folded_id)" || true
    [[ "$id" =~ ^[0-9]+$ ]] || return 1
    ((id >= last)) && break
    now="$(date +%s)"
    (($(printf '%.0f' "$t0") + fold_wait < now)) && return 1
    sleep 1
  done
  awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f\n", b - a }'
}

# load_files DIR: LOAD DATA of the generated files, one after the other (loads into one table
# with an auto-increment key take its table lock in turn anyway); prints the seconds it took.
load_files() {
  local dir="$1" t0 f
  t0="$(date +%s.%N)"
  load_one() {
    mysql_admin --local-infile=1 "$db_game" -e "LOAD DATA LOCAL INFILE '$1' INTO TABLE $2 CHARACTER SET utf8mb4 ($3)" \
      >>"$dir/load.log" 2>&1 || fail "loading $1 failed" "$dir/load.log"
  }
  for f in "$dir"/events-*.tsv; do
    load_one "$f" events "device_id, session_id, app_version, platform, name, props, client_ts, received_at"
  done
  load_one "$dir/devices.tsv" devices "device_id, first_seen, last_seen, app_version, platform"
  load_one "$dir/daily_active.tsv" daily_active "device_id, date"
  awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f\n", b - a }'
}

# The highest event id generated, or nothing when the kept database does not record it.
generated_last_id() {
  mysql_admin "$db_game" -N -e "SELECT last_id FROM bench_generated" 2>/dev/null | head -n 1
}

# kept_changed LAST_ID: true when the game database holds events above LAST_ID or devices that
# were not generated (every generated device id starts with "bd").
kept_changed() {
  local n
  n="$(mysql_admin "$db_game" -N -e "SELECT (SELECT COUNT(*) FROM events WHERE id > $1) + (SELECT COUNT(*) FROM devices WHERE device_id NOT LIKE 'bd%')")"
  ((n > 0))
}

# restore_kept LAST_ID: the game database back to what was generated, with the service stopped:
# deletes the events above LAST_ID and the devices (and their days) that were not generated,
# then re-folds today through the service's own rebuild when the rollups were built, since the
# deleted events were all received today. Sets restored to what it did.
restored=""
restore_kept() {
  local last="$1" t0 deleted=0 n today state
  t0="$(date +%s.%N)"
  # In id ranges: one statement over millions of rows would hold its locks and undo for long.
  while :; do
    n="$(mysql_admin "$db_game" -N -e "DELETE FROM events WHERE id > $last ORDER BY id LIMIT 100000; SELECT ROW_COUNT()")"
    ((n > 0)) || break
    deleted=$((deleted + n))
  done
  n="$(mysql_admin "$db_game" -N -e "DELETE FROM daily_active WHERE device_id NOT LIKE 'bd%'; DELETE FROM devices WHERE device_id NOT LIKE 'bd%'; SELECT ROW_COUNT()")"
  # The service reuses device counts until this figure moves; rows deleted by hand do not move it.
  mysql_admin "$db_game" -e "UPDATE device_changes SET started = started + 1, finished = finished + 1" 2>/dev/null || true
  state="$(folded_id)" || true
  today="$(TZ=Asia/Shanghai date +%F)"
  if [[ "$state" =~ ^[1-9][0-9]*$ ]]; then
    "$server_bin" -config "$work/config.yaml" -rebuild-reports "$today" "$today" </dev/null >"$work/restore.log" 2>&1 ||
      fail "re-folding $today failed" "$work/restore.log"
  fi
  restored="$deleted events above id $last and $n devices deleted$([[ "$state" =~ ^[1-9][0-9]*$ ]] && echo ", $today re-folded through -rebuild-reports"), in $(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }') s"
}

# The epoch step's table.
epoch_table() {
  awk '$1 == "epoch" { printf "  %-22s %9.2f %9.2f %9.2f  [%.2f..%.2f]\n", $2, $4, $6, $8, $10, $12 }' "$1"
}

summary="$work_root/summary.txt"
mkdir -p "$work_root"
: >"$summary"
first_dir="" last_dir=""

for size in "${size_list[@]}"; do
  events="${size%%:*}" devices="${size##*:}"
  work="$work_root/$events"
  db_game="vardelle_bench_reports_game_$events"
  bench_keep_game="$keep"
  prepare_storage "$db_admin" "$db_game" "$redis_db"
  buffer_pool_mib="$(mysql_admin -N -e 'SELECT @@innodb_buffer_pool_size DIV 1048576')"
  flush_at_commit="$(mysql_admin -N -e 'SELECT @@innodb_flush_log_at_trx_commit')"
  [[ -z "$first_dir" ]] && first_dir="$work"
  last_dir="$work"

  start_bench_server "$([[ "${phases[0]}" == rolled ]] && echo true || echo false)"
  reused=""
  if [[ "$keep" == 1 ]]; then
    reused="$(mysql_admin "$db_game" -N -e "SELECT day FROM bench_generated WHERE events = $events AND devices = $devices" 2>/dev/null || true)"
  fi
  if [[ -n "$reused" ]]; then
    say "bench: reusing the $events events generated on $reused in $db_game ..." >&2
    printf 'events %s\nold_events -\ndevices %s\ndaily_active -\nseconds -\nhow (kept from %s)\n' "$events" "$devices" "$reused" >"$work/generate.txt"
  else
    say "bench: generating $events events from $devices devices and $old old events ..." >&2
    mysql_admin "$db_game" -e "DROP TABLE IF EXISTS bench_generated; TRUNCATE TABLE events; TRUNCATE TABLE devices; TRUNCATE TABLE daily_active" 2>/dev/null || true
    if [[ "$load" == files ]]; then
      tool generate "$work/generate.txt" --events "$events" --devices "$devices" --old "$old" --files "$work/rows"
      loaded_s="$(load_files "$work/rows")"
      rm -rf "$work/rows"
      written_s="$(field seconds "$work/generate.txt")"
      sed -i "s/^seconds .*/seconds $(awk -v a="$written_s" -v b="$loaded_s" 'BEGIN { printf "%.1f", a + b }')/" "$work/generate.txt"
      printf 'how (files written in %s s, loaded with LOAD DATA in %s s)\n' "$written_s" "$loaded_s" >>"$work/generate.txt"
    else
      tool generate "$work/generate.txt" --events "$events" --devices "$devices" --old "$old" --threads "$threads"
    fi
    mysql_admin "$db_game" -e "CREATE TABLE bench_generated (events BIGINT, devices BIGINT, day DATE, last_id BIGINT); INSERT INTO bench_generated SELECT $events, $devices, CURDATE(), COALESCE(MAX(id), 0) FROM events"
  fi
  restore_note=""
  generated_id=""
  [[ "$keep" == 1 && "$restore" == 1 ]] && generated_id="$(generated_last_id)"
  if [[ -n "$reused" && "$generated_id" =~ ^[0-9]+$ ]] && kept_changed "$generated_id"; then
    # An earlier run ended before putting it back.
    say "bench: putting the kept database back to what was generated ..." >&2
    rolled_now="$(grep -c 'report_rollups: true' "$work/config.yaml" || true)"
    stop_processes "$server_pid"
    server_pid=""
    restore_kept "$generated_id"
    restore_note="before the run: $restored"
    start_bench_server "$([[ "$rolled_now" == 1 ]] && echo true || echo false)"
  fi
  # Fresh statistics for the optimizer after the bulk load.
  mysql_admin "$db_game" -e "ANALYZE TABLE events, devices, daily_active" >/dev/null

  fold_note=""
  for phase in "${phases[@]}"; do
    if [[ "$phase" == rolled ]]; then
      [[ "$(grep -c 'report_rollups: true' "$work/config.yaml")" -eq 1 ]] || start_bench_server true
      say "bench: waiting for the rollups to be built ..." >&2
      if ! built_s="$(wait_for_fold)"; then
        fold_note="the service has no report rollups to time (no fold state from: $fold_state_sql)"
        say "bench: $fold_note" >&2
        continue
      fi
      fold_note="rollups of $events events built in $built_s s after the service started"
    fi
    say "bench: timing the reports ($phase) ..." >&2
    phase_runs="$([[ "$phase" == live ]] && echo "$live_runs" || echo "$runs")"
    tool time "$work/time-$phase.txt" --port "$server_port" --phone "$admin_phone" --runs "$phase_runs" --inproc "$inproc" \
      ${cases:+--cases "$cases"} --answers "$work/answers-$phase"
    if [[ "$phase" == rolled && "$epoch_runs" != 0 ]]; then
      say "bench: the reports' first requests after the fold's epoch moved ..." >&2
      tool epoch "$work/epoch.txt" --port "$server_port" --phone "$admin_phone" --runs "$epoch_runs" \
        ${cases:+--cases "$cases"} --answers "$work/answers-epoch"
    fi
  done
  if [[ -f "$work/epoch.txt" && -f "$work/time-live.txt" ]]; then
    tool compare "$work/compare-epoch.txt" --left "$work/answers-epoch" --right "$work/answers-live"
  fi
  if [[ -f "$work/time-live.txt" && -f "$work/time-rolled.txt" ]]; then
    tool compare "$work/compare.txt" --left "$work/answers-live" --right "$work/answers-rolled"
  fi

  if [[ "$extras" == 1 ]]; then
    say "bench: rollup ..." >&2
    tool rollup "$work/rollup.txt"
    say "bench: what covering indexes and concurrency would change ..." >&2
    tool whatif "$work/whatif.txt" --runs 5
  fi
  if [[ -f "$work/time-rolled.txt" ]]; then
    say "bench: ingest while the fold runs, then without it ..." >&2
    tool fold "$work/fold-on.txt" --port "$server_port" --connections "$fold_connections" --seconds "$fold_seconds" \
      --state-sql "$fold_state_sql"
    start_bench_server false
    tool fold "$work/fold-off.txt" --port "$server_port" --connections "$fold_connections" --seconds "$fold_seconds"
  fi
  if [[ "$extras" == 1 ]]; then
    say "bench: purge under ingest ..." >&2
    tool purge "$work/purge.txt" --port "$server_port" --connections "$connections" --seconds "$purge_seconds" --retention 90
  fi
  stop_processes "$server_pid"
  server_pid=""
  if [[ "$generated_id" =~ ^[0-9]+$ ]]; then
    if [[ "$extras" == 1 ]]; then
      # The purge took the old rows: the next run generates the data again.
      mysql_admin "$db_game" -e "DROP TABLE IF EXISTS bench_generated"
      restore_note="${restore_note:+$restore_note; }after the run: the purge took the old rows, generated again next time"
    elif kept_changed "$generated_id"; then
      say "bench: putting the kept database back to what was generated ..." >&2
      restore_kept "$generated_id"
      restore_note="${restore_note:+$restore_note; }after the run: $restored"
    fi
  fi

  # --- report of this size ------------------------------------------------------------------
  {
    cat <<EOF

== Dashboard benchmark, loopback, MariaDB buffer pool ${buffer_pool_mib} MiB, innodb_flush_log_at_trx_commit=$flush_at_commit
data       $(field events "$work/generate.txt") events over 30 days from $(field devices "$work/generate.txt") devices ($(field daily_active "$work/generate.txt") device-days), $(field old_events "$work/generate.txt") old events; generated in $(field seconds "$work/generate.txt") s $(awk '$1 == "how" { $1 = ""; print substr($0, 2) }' "$work/generate.txt")
timings    median of $runs alternating runs ($((runs * 5)) for cases without a direct counterpart$([[ "$live_runs" != "$runs" ]] && echo "; live: $live_runs and $((live_runs * 5))"), one keep-alive
           connection; http = through the running service, inproc = the service's live operation called
           in the benchmark process (answer serialised, no HTTP), direct = its live statements only;
           ratio = http / direct; x baseline = direct / a plain count of the window's events
EOF
    for phase in live rolled; do
      [[ -f "$work/time-$phase.txt" ]] || continue
      cat <<EOF

$phase ($([[ "$phase" == live ]] && echo "dashboard.report_rollups false: the live statements" || echo "dashboard.report_rollups true"))
baseline   SELECT COUNT(*) of the window's $(field window_events "$work/time-$phase.txt") events via (name, received_at): $(field baseline_ms "$work/time-$phase.txt") ms
  case                     http ms inproc ms direct ms   ratio x baseline stmts    bytes  goal: ratio <= $ratio_goal [http min..max]
$(time_table "$work/time-$phase.txt")
EOF
      if [[ "$phase" == rolled ]]; then
        echo
        echo "rolled-up answers, goal at 10,000,000 events:"
        rolled_table "$work/time-$phase.txt"
      fi
    done
    [[ -n "$fold_note" ]] && echo && echo "rollups    $fold_note"
    if [[ -f "$work/epoch.txt" ]]; then
      cat <<EOF

epoch      each report's first request after $(field refolded_day "$work/epoch.txt") was re-folded through the rebuild
           (the fold's epoch moved), and the next request; median of $epoch_runs runs:
  case                   refold ms  first ms   next ms  [first min..max]
$(epoch_table "$work/epoch.txt")
EOF
      if [[ -f "$work/compare-epoch.txt" ]]; then
        echo "           answers of the first requests against live: $(grep -c ' same$' "$work/compare-epoch.txt") same, $(grep -c ' same_rows$' "$work/compare-epoch.txt") same rows in another order, $(field answers_different "$work/compare-epoch.txt") different"
        awk '$1 == "answer" && $3 != "same" { print "           " $2 ": " $3 }' "$work/compare-epoch.txt"
      fi
    fi
    if [[ -f "$work/compare.txt" ]]; then
      echo
      echo "answers    rolled against live: $(grep -c ' same$' "$work/compare.txt") same, $(grep -c ' same_rows$' "$work/compare.txt") same rows in another order, $(field answers_different "$work/compare.txt") different"
      awk '$1 == "answer" && $3 != "same" { print "           " $2 ": " $3 }' "$work/compare.txt"
    fi
    if [[ -f "$work/fold-on.txt" && -f "$work/fold-off.txt" ]]; then
      on="$(field ingest_events_per_s "$work/fold-on.txt")" off="$(field ingest_events_per_s "$work/fold-off.txt")"
      cat <<EOF

fold       $fold_connections connections, batches of 20 events, $fold_seconds s, fold every $fold_interval s:
           with the fold   $on events/s (p50 $(field ingest_p50_ms "$work/fold-on.txt") ms, p99 $(field ingest_p99_ms "$work/fold-on.txt") ms), folded $(field folded_per_s "$work/fold-on.txt") events/s meanwhile, $(field fold_lag_ids "$work/fold-on.txt") events behind at the end, caught up $(field catch_up_s "$work/fold-on.txt") s later
           without it      $off events/s (p50 $(field ingest_p50_ms "$work/fold-off.txt") ms, p99 $(field ingest_p99_ms "$work/fold-off.txt") ms)
           ratio           $(awk -v a="$on" -v b="$off" -v g="$ingest_goal" 'BEGIN { r = b > 0 ? a / b : 0; printf "%.3f %s (goal >= %.2f)", r, r >= g ? "met" : "MISSED", g }')
           steady          from the first lag sample on: $(field steady_arrived_per_s "$work/fold-on.txt") events/s arrived, $(field steady_folded_per_s "$work/fold-on.txt") events/s folded
           fold at work    $(field fold_busy_s "$work/fold-on.txt") s in $(field fold_runs "$work/fold-on.txt") runs ($(field fold_busy_pct "$work/fold-on.txt")% of the time): $(field fold_capacity_per_s "$work/fold-on.txt") events folded per second of work
$(awk '$1 == "lag" { print "           " $0 }' "$work/fold-on.txt")
EOF
    fi
    if [[ "$extras" == 1 ]]; then
      cat <<EOF

rollup     $(field rollup_days "$work/rollup.txt") days in $(field rollup_ms "$work/rollup.txt") ms ($(field per_day_ms "$work/rollup.txt") ms per day: 3 counts + 1 upsert)
purge      $(field purge_rows "$work/purge.txt") old rows in $(field purge_batches "$work/purge.txt") batches, $(field purge_ms "$work/purge.txt") ms ($(field purge_rows_per_s "$work/purge.txt") rows/s), $(field purge_left "$work/purge.txt") left
ingest     $connections connections, batches of 20 events:
           before the purge  $(field before_events_per_s "$work/purge.txt") events/s, p50 $(field before_p50_ms "$work/purge.txt") ms, p99 $(field before_p99_ms "$work/purge.txt") ms, errors $(field before_errors "$work/purge.txt")
           during the purge  $(field during_events_per_s "$work/purge.txt") events/s, p50 $(field during_p50_ms "$work/purge.txt") ms, p99 $(field during_p99_ms "$work/purge.txt") ms, errors $(field during_errors "$work/purge.txt")

what if (direct statements; covering indexes hidden from the optimizer and shown again):
$(awk '$1 == "whatif" { $1 = ""; print "  " substr($0, 2) }' "$work/whatif.txt")
EOF
    fi
    for phase in live rolled; do
      [[ -f "$work/time-$phase.txt" ]] || continue
      echo
      echo "plans ($phase; one run each, EXPLAIN of the statement):"
      awk '$1 == "plan" { $1 = ""; print "  " substr($0, 2) }' "$work/time-$phase.txt"
    done
    [[ -n "$restore_note" ]] && echo && echo "kept data  $restore_note"
    echo "files      $work/"
  } >>"$summary"
done

if [[ "$first_dir" != "$last_dir" ]]; then
  {
    echo
    echo "== Growth from $(field events "$first_dir/generate.txt") to $(field events "$last_dir/generate.txt") events"
    for phase in live rolled; do
      [[ -f "$first_dir/time-$phase.txt" && -f "$last_dir/time-$phase.txt" ]] || continue
      echo "$phase:"
      growth_table "$first_dir/time-$phase.txt" "$last_dir/time-$phase.txt"
    done
  } >>"$summary"
fi
cat "$summary"
grep -q MISSED "$summary" && say "bench: some goals were missed (see above)"
exit 0
