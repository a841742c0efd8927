#!/usr/bin/env bash
# Data-layer benchmarks (see bench/csv.md): the CSV reader on 10^6 x 10 rows and the external
# sort of 10^7 records. Usage: bench/data_bench.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cmake --build "$build" --target kav_csv_bench kav_sort_bench -j2 >/dev/null
csv=${TMPDIR:-/tmp}/kav_bench_1e6.csv
[ -f "$csv" ] || python3 bench/make_csv.py "$csv" 1000000
"$build"/tests/runtime/kav_csv_bench "$csv" 5
"$build"/tests/runtime/kav_sort_bench 10000000
