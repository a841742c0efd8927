#!/bin/sh
# Builds and runs the fitter benchmark against the fit library of build/.
# Usage (from the repository root): bench/fit_bench.sh [N] [csv-out]
set -e
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build build --target kav_fit -j2 > /dev/null
g++ -O2 -std=c++20 -Ibuild/inc/fit -Ibuild/inc/numeric -Ibuild/inc/host bench/fit_bench.cpp \
  build/src/fit/libkav_fit.a build/src/numeric/libkav_numeric.a build/src/host/libkav_host.a \
  -lopenblas -o build/fit_bench
./build/fit_bench "$@"
