#!/bin/sh
# PROC HAZFIT (Efron) and PROC AFTFIT (Weibull) end to end on N rows of the fitter benchmark's
# data (10 covariates, heavily tied whole-day times): CSV read, levelization, design rows, fit,
# tables; and HAZFIT with CONCORDANCE=HARRELL of the fitted model.
# Usage (from the repository root, after building kav): bench/fit_procs.sh [N] [build]
set -e
N=${1:-1000000}
set -- "${2:-build}"
. "$(dirname "$0")/cli_timing.sh"
bench/fit_bench.sh "$N" "$DIR/big.csv" > /dev/null
MODEL="x1 x2 x3 x4 x5 x6 x7 x8 x9 x10"
echo "| step | wall s | cpu s |"
echo "|---|---|---|"
printf "proc hazfit data='%s';\n  model time*status(0) = %s / ties=efron;\nrun;\n" "$DIR/big.csv" "$MODEL" > "$DIR/s.kav"
time_script "HAZFIT, EFRON" 34
printf "proc aftfit data='%s';\n  model time*status(0) = %s / dist=weibull;\nrun;\n" "$DIR/big.csv" "$MODEL" > "$DIR/s.kav"
time_script "AFTFIT, WEIBULL" 34
printf "proc hazfit data='%s' concordance=harrell;\n  model time*status(0) = %s / ties=efron;\nrun;\n" "$DIR/big.csv" "$MODEL" > "$DIR/s.kav"
time_script "HAZFIT, EFRON, CONCORDANCE=HARRELL" 34
