#!/bin/sh
# Builds and runs the design-row benchmark against the lev and host libraries of build/.
# Usage (from the repository root): bench/lev_bench.sh [N] [char]
set -e
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build build --target kav_lev -j2 > /dev/null
g++ -O2 -std=c++20 -Ibuild/inc/lev -Ibuild/inc/host -Ibuild/inc/numeric -Itests/lev \
  bench/lev_bench.cpp tests/lev/mem_host.cpp build/src/lev/libkav_lev.a \
  build/src/numeric/libkav_numeric.a build/src/host/libkav_host.a -lopenblas \
  -o build/lev_bench
./build/lev_bench "$@"
