#!/bin/sh
# Builds and runs the benchmark of stratified, (start, stop] and robust Cox fits against the fit
# library of build/. Usage (from the repository root): bench/cox_more_bench.sh [N] [S] [csv-prefix]
set -e
cmake --build build --target kav_fit -j2 > /dev/null
g++ -O2 -std=c++20 -Ibuild/inc/fit -Ibuild/inc/numeric -Ibuild/inc/host bench/cox_more_bench.cpp \
  build/src/fit/libkav_fit.a build/src/numeric/libkav_numeric.a build/src/host/libkav_host.a \
  -lopenblas -o build/cox_more_bench
./build/cox_more_bench "$@"
