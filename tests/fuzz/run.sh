#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang (ASan and UBSan) in BUILD_DIR and runs each for
# SECONDS from its seed corpus (tests/fuzz/corpus/<name>). New interesting inputs go to a
# scratch folder, never into the repository. A finding is copied to
# tests/fuzz/regressions/<name>/ and the script fails: fix the fault and commit the input,
# which the ordinary test build then replays for good.
# usage: tests/fuzz/run.sh [BUILD_DIR] [SECONDS]     (defaults: build-fuzz, 60)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-build-fuzz}
seconds=${2:-60}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S "$root" -B "$build" -DKAV_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ "${launcher[@]}" >/dev/null
names=()
for d in "$here"/corpus/*/; do names+=("$(basename "$d")"); done
cmake --build "$build" -j "${JOBS:-2}" --target "${names[@]/#/fuzz_}" >/dev/null
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
status=0
for name in "${names[@]}"; do
  mkdir -p "$scratch/$name" "$scratch/$name-artifacts"
  echo "fuzz $name: ${seconds} s"
  if ! ASAN_OPTIONS=detect_leaks=1 "$build/tests/fuzz/fuzz_$name" "$scratch/$name" "$here/corpus/$name" \
      -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$scratch/$name-artifacts/" >"$scratch/$name.log" 2>&1; then
    status=1
    mkdir -p "$here/regressions/$name"
    cp "$scratch/$name-artifacts"/* "$here/regressions/$name/" 2>/dev/null || true
    tail -60 "$scratch/$name.log"
    echo "fuzz $name: a finding, copied to tests/fuzz/regressions/$name/"
  else
    grep -E "stat::number_of_executed_units|cov:" "$scratch/$name.log" | tail -2
  fi
done
exit $status
