#!/bin/sh
# Brier scores with standard errors at 10 times for a 10-covariate Cox model (Efron) on N
# simulated rows: the whole kav run (CSV read, fit, baseline hazard, Brier scores with
# influence functions of the model and the null model, IPA) beside riskRegression's Score
# (coxph fit and Score) on the same file.
# Usage (from the repository root, after building kav): bench/brier.sh [N] [build] [noR]
set -e
N=${1:-1000000}
NOR=${3:-}
set -- "${2:-build}"
. "$(dirname "$0")/cli_timing.sh"
python3 "$HERE/brier_data.py" "$N" "$DIR/sim.csv"
MODEL="x1 x2 x3 x4 x5 x6 x7 x8 x9 x10"
echo "| run (N=$N) | wall s | cpu s |"
echo "|---|---|---|"
printf "proc hazfit data='%s' brier(at=(2 4 6 8 10 12 15 20 25 30) se);\n  model time*status(0) = %s / ties=efron;\nrun;\n" "$DIR/sim.csv" "$MODEL" > "$DIR/s.kav"
time_script "kav HAZFIT BRIER(AT=10 times SE)" 34
printf "proc hazfit data='%s';\n  model time*status(0) = %s / ties=efron;\nrun;\n" "$DIR/sim.csv" "$MODEL" > "$DIR/s.kav"
time_script "kav HAZFIT alone (the fit)" 34
if [ -z "$NOR" ]; then
  /usr/bin/time -f "%e %U %S" -o "$DIR/r.txt" Rscript "$HERE/brier_score.R" "$DIR/sim.csv" > "$DIR/r.out" 2>&1 || true
  read -r real user sys < "$DIR/r.txt"
  printf "| %-34s | %7.2f | %7.2f |\n" "R coxph + riskRegression Score" "$real" "$(echo "$user + $sys" | bc)"
  cat "$DIR/r.out" >&2
fi
