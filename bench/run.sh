#!/usr/bin/env bash
# Runs every benchmark of this folder; each documents its figures in a .md file here.
# Usage: bench/run.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
echo "== CSV reader and external sort (bench/csv.md)"; bench/data_bench.sh "$build"
echo "== design rows (bench/lev.md)";                  bench/lev_bench.sh 1000000 num 3
echo "== constructed effects (bench/effects.md)";     bench/effects_bench.sh 1000000 1
echo "== concordance (bench/concordance.md)";          bench/concordance.sh "$build"
echo "== time-dependent ROC and AUC (bench/roc.md)";   bench/roc.sh "$build"
echo "== Cox and AFT fitters (bench/fit.md)";         bench/fit_bench.sh 1000000
echo "== wide inputs (bench/wide.md)";                   bench/wide.sh "$build"
echo "== performance targets (bench/targets.md)";       bench/targets.sh "$build"
if [ -d "$build/python/kav" ]; then
  echo "== Python module (bench/python.md)"
  PYTHONPATH="$build/python" /usr/bin/python3 bench/python_harrell.py "$build" 1000000 3
fi
