#!/bin/sh
# Builds and runs the tie-cost benchmark against the fit library of build/.
# Usage (from the repository root): bench/tie_cost_bench.sh
set -e
cmake --build build --target kav_fit -j2 > /dev/null
g++ -O2 -std=c++20 -Ibuild/inc/fit -Ibuild/inc/numeric -Ibuild/inc/host bench/tie_cost_bench.cpp \
  build/src/fit/libkav_fit.a build/src/numeric/libkav_numeric.a build/src/host/libkav_host.a \
  -lopenblas -o build/tie_cost_bench
./build/tie_cost_bench
