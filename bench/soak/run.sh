#!/usr/bin/env bash
# Soak of the release server, on loopback only, against the run profile of scripts/local-services:
# SOAK_MINUTES of mixed, paced load (event batches with and without client event ids, some of
# them resent, heartbeats, feedback with screenshots, console reads of every report with an
# administrator's token), with the service's resident memory, open descriptors and threads, the
# ingest rate and the p99 latency printed every minute (bench/soak/soak_load.cpp says what is
# sent). At the end:
#   - stored = accepted: the events in the database equal the sum of the `accepted` answers; the
#     events with ids equal the distinct ids answered 200 (a resend stored nothing again), those
#     without equal the plain batches' `accepted`; every resend was answered as duplicates;
#   - every feedback answered 200 has its row and its screenshot file, and no other file is left;
#   - memory and descriptors are flat: each of the last third's minutes within 10 % of the end of
#     the first third (for 30 minutes: the last 10 against the 10th);
#   - no request went unanswered or was answered other than expected.
# Exits 1 when a check fails. Storage: databases of their own on the run server, dropped
# afterwards, and Redis database 12, emptied before and after; `make run`'s data is not touched.
# Run by `make soak` (which builds the server first).
#
# Settings (environment, defaults in parentheses): SOAK_MINUTES (30), SOAK_BATCHES event batches
# per second (50, of 20 events), SOAK_HEARTBEATS per second (20), SOAK_FEEDBACKS per second (1),
# SOAK_READS console reads per second (1), SOAK_CONNECTIONS for the batches (8), SOAK_DEVICES (1000),
# SOAK_SERVER the executable soaked ($build/vardelle-server; the sanitizer build's
# build/test/vardelle-server adds its leak report at the exit, which fails the run).
set -euo pipefail

# shellcheck source=SCRIPTDIR/../lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"

build="${VARDELLE_BUILD_DIR:-build/release}"
server_bin="${SOAK_SERVER:-$build/vardelle-server}"
load_bin="$build/bench/soak/vardelle-bench-soak"
work="$root_dir/build/bench-soak"

minutes="${SOAK_MINUTES:-30}"
batches="${SOAK_BATCHES:-50}"
heartbeats="${SOAK_HEARTBEATS:-20}"
feedbacks="${SOAK_FEEDBACKS:-1}"
reads="${SOAK_READS:-1}"
connections="${SOAK_CONNECTIONS:-8}"
devices="${SOAK_DEVICES:-1000}"
redis_db=12
db_admin=vardelle_soak_admin
db_game=vardelle_soak_game

require_tools curl openssl mariadb redis-cli
require_built vardelle-bench-soak "$load_bin"

prepare_storage "$db_admin" "$db_game" "$redis_db"

# --- the server ---------------------------------------------------------------------------
server_port="$(free_port 18380)"
admin_phone=13900000000
# The password rule wants upper case, lower case and digits.
admin_password="Soak$(openssl rand -hex 12)9z"
config_admin_name=soak config_admin_phone="$admin_phone" \
  write_server_config "$work/config.yaml" "$server_port" 10 10 32 32 \
  "events_per_min: 1000000000" "heartbeat_per_min: 1000000000" "feedback_per_10min: 1000000000"
start_server_with_admin "$work/config.yaml" "$server_port" "$admin_password" "$db_admin" "$db_game" "$redis_db"
base_url="http://127.0.0.1:$server_port"

login="$(curl -s -X POST -d "{\"phone\":\"$admin_phone\",\"password\":\"$admin_password\"}" "$base_url/admin/api/auth/login")"
token="$(sed -n 's/.*"token":"\([^"]*\)".*/\1/p' <<<"$login")"
[[ -n "$token" ]] || fail "signing in failed: ${login:0:200}"
# The chart's window: the last 7 business days.
end_day="$(TZ=Asia/Shanghai date +%F)"
start_day="$(TZ=Asia/Shanghai date -d '6 days ago' +%F)"

# --- the load -----------------------------------------------------------------------------
say "bench: soak of $minutes minutes: $batches batches/s ($((batches * 20)) events/s), $heartbeats heartbeats/s," \
  "$feedbacks feedbacks/s, $reads console reads/s; a line a minute ..." >&2
say "machine: $(nproc) CPUs, load average at the start $(cut -d' ' -f1-3 /proc/loadavg)" >&2
started_at="$(date -u +%FT%TZ)"
load_status=0
"$load_bin" --port "$server_port" --pid "$server_pid" --token "$token" --start "$start_day" --end "$end_day" \
  --minutes "$minutes" --batches "$batches" --heartbeats "$heartbeats" --feedbacks "$feedbacks" \
  --reads "$reads" --connections "$connections" --devices "$devices" \
  2>"$work/load.err" | tee "$work/load.txt" | awk '$1 == "minute" { print; fflush() }' >&2 || load_status=$?
[[ -s "$work/load.txt" ]] || fail "the load driver printed nothing" "$work/load.err"
kill -0 "$server_pid" 2>/dev/null || fail "the service ended during the soak" "$work/server.log"
stop_processes "$server_pid"
server_status=0
wait "$server_pid" || server_status=$?
server_pid=""
leak_reports="$(grep -c 'ERROR: LeakSanitizer\|ERROR: AddressSanitizer' "$work/server.log" || true)"

# --- the checks ---------------------------------------------------------------------------
game() { mysql_admin -N "$db_game" -e "$1"; }
stored="$(game 'SELECT COUNT(*) FROM events')"
stored_ids="$(game 'SELECT COUNT(*) FROM events WHERE event_id IS NOT NULL')"
stored_plain=$((stored - stored_ids))
feedback_rows="$(game 'SELECT COUNT(*) FROM feedbacks')"
feedback_shots="$(game "SELECT COUNT(*) FROM feedbacks WHERE screenshot_path <> ''")"
files="$(find "$work/uploads" -type f | wc -l)"
error_lines="$(awk -F'\t' '$2 == "ERROR"' "$work/server.log" | wc -l)"
warn_lines="$(awk -F'\t' '$2 == "WARN"' "$work/server.log" | wc -l)"

v() { field "$1" "$work/load.txt"; }
failed=()
check() {
  local what="$1" got="$2" want="$3"
  if [[ "$got" == "$want" ]]; then
    printf '  %-44s %12s  ok\n' "$what" "$got"
  else
    printf '  %-44s %12s  FAILED (expected %s)\n' "$what" "$got" "$want"
    failed+=("$what")
  fi
}
resent=$(($(v resent_whole) + $(v resent_mixed)))
# A whole resend repeats 20 events, a mixed one 10.
expected_duplicates=$(($(v resent_whole) * 20 + $(v resent_mixed) * 10))

cat <<EOF

== Soak, loopback, $minutes minutes from $started_at: $batches batches/s of 20 events (half with ids, one in
   ten resent), $heartbeats heartbeats/s, $feedbacks feedback/s with a 4-64 KiB screenshot, $reads console reads/s
   (overview, 3 charts, errors, versions, gameplay, quality, feedback list, feedback, screenshot)

  minute   rss MiB   fds  threads  events/s  requests  p99 ms  read p99 ms  failures  load
$(awk '$1 == "minute" { printf "  %6s %9s %5s %8s %9s %9s %7s %12s %9s %5s\n", $2, $4, $6, $8, $10, $12, $14, $16, $18, $20 }' "$work/load.txt")

checks
EOF
check "events stored = sum of accepted" "$stored" "$(v accepted)"
check "events with ids stored = distinct ids sent" "$stored_ids" "$(v id_events)"
check "events without ids stored = their accepted" "$stored_plain" "$(v plain_accepted)"
check "duplicates answered = events resent" "$(v duplicates)" "$expected_duplicates"
check "resends answered otherwise ($resent resent)" "$(v resent_wrong)" 0
check "feedback rows = feedback answered 200" "$feedback_rows" "$(v feedbacks)"
check "screenshot files = rows with a screenshot" "$files" "$feedback_shots"
check "requests without an answer" "$(v lost)" 0
check "unexpected answers" "$(v unexpected)" 0
check "memory and descriptors flat" "$(v flat)" yes
check "the service's exit status after SIGTERM" "$server_status" 0
check "sanitizer reports in the service's log" "$leak_reports" 0
check "the load driver's own verdict (exit status)" "$load_status" 0

cat <<EOF

totals     $(v plain_batches) batches without ids, $(v id_batches) with ids ($(v id_retries) sent again after no answer),
           $(v resent_whole) resent whole, $(v resent_mixed) resent half; $(v heartbeats) heartbeats, $(v feedbacks) feedbacks,
           $(v reads) console reads ($(v screenshots_read) screenshots); unexpected: $(v unexpected_kinds)
reads      answered console reads by path:
$(awk '$1 == "read" { printf "             %-44s %5d  p50 %9.1f ms  max %9.1f ms\n", $2, $4, $6, $8 }' "$work/load.txt")
flat       minutes $(v flat_from_minute) to $(v minutes) against minute $(v flat_reference_minute): resident memory at most $(v flat_rss_worst_pct) % off,
           descriptors at most $(v flat_fds_worst_pct) % off (allowed: 10 %)
server     $error_lines error and $warn_lines warning lines in the log; load average at the end $(cut -d' ' -f1-3 /proc/loadavg)
files      $work/
EOF
if ((${#failed[@]} > 0)); then
  say "bench: soak FAILED: ${failed[*]}"
  exit 1
fi
say "bench: soak passed"
