#!/usr/bin/env bash
# Feedback desk and demo data benchmark (bench/desk/desk_bench.cpp), on loopback only, against
# the test profile of scripts/local-services: one demo seeding and one purge on an otherwise
# empty database, and the desk's list over 100,000 feedback rows with and without a keyword,
# each against the same statements sent straight to MariaDB. Storage: a database of its own,
# dropped afterwards, and Redis database 8, emptied before and after.
#
# Settings (environment, defaults in parentheses): BENCH_REPETITIONS (3).
set -euo pipefail

# shellcheck source=SCRIPTDIR/../lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"

build="${VARDELLE_BUILD_DIR:-build/release}"
repetitions="${BENCH_REPETITIONS:-3}"

[[ -f "$build/CMakeCache.txt" ]] ||
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARDELLE_BENCH=ON -DVARDELLE_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target bench_desk_bench >/dev/null

# The test profile's services are stopped again afterwards unless they were running already.
if ! scripts/local-services status test >/dev/null; then
  trap 'scripts/local-services stop test >/dev/null' EXIT
fi
start_services test

"$build/bench/bench_desk_bench" --benchmark_repetitions="$repetitions" \
  --benchmark_report_aggregates_only=true --benchmark_counters_tabular=true
