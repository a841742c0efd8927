#!/usr/bin/env bash
# Runs every benchmark script of this folder (each documents its figures in a .md file here).
# Usage: bench/run.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
for script in bench/*_bench.sh bench/concordance.sh bench/roc.sh bench/lev.sh; do
  [ -x "$script" ] || continue
  echo "== $script"
  "$script" "$build"
done
