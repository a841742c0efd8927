#!/bin/sh
# Concordance of many predictors: a marker panel of 228 rows (the size of KAVHELP.LUNG) with
# P columns, one `roc pred=` statement per column, Harrell's concordance (CONCORDANCE=HARRELL)
# and, for the largest P, with its standard error and Uno's. The cost must grow linearly in P.
# usage: bench/conc_scale.sh [BUILD_DIR] [P ...]   (default: build; 1000 4000 16000 20000)
set -e
. "$(dirname "$0")/cli_timing.sh" "$1"
[ $# -gt 0 ] && shift
COUNTS=${*:-1000 4000 16000 20000}
panel() {  # columns, file: exponential times with hazard exp(g1 - g2), about 28% censored
  python3 - "$1" "$2" <<'PY'
import math, random, sys
p, path = int(sys.argv[1]), sys.argv[2]
rnd = random.Random(228)
with open(path, "w") as f:
    f.write(",".join(["time", "status"] + [f"g{i}" for i in range(1, p + 1)]) + "\n")
    for r in range(228):
        g = [round(rnd.gauss(0, 1), 3) for _ in range(p)]
        t = rnd.expovariate(math.exp(g[0] - g[1 % p]) / 365)
        c = rnd.uniform(0, 1000)
        f.write(",".join([f"{min(t, c):.0f}", "1" if t <= c else "0"] + [f"{x}" for x in g]) + "\n")
PY
}
script() {  # columns, options
  {
    printf "proc survroc data='%s' %s;\n model time*status(0);\n" "$DIR/panel.csv" "$2"
    i=1; while [ "$i" -le "$1" ]; do printf " roc pred=g%d;\n" "$i"; i=$((i + 1)); done
    printf "run;\n"
  } > "$DIR/s.kav"
}
echo "| case | wall s | CPU s |"
echo "|---|---|---|"
for p in $COUNTS; do
  panel "$p" "$DIR/panel.csv"
  script "$p" "concordance=harrell"
  time_script "$p predictors, Harrell" 42
  last=$p
done
script "$last" "concordance=harrell(se)"
time_script "$last predictors, Harrell with standard error" 42
script "$last" "concordance=uno(tau=730)"
time_script "$last predictors, Uno (TAU=730)" 42
script "$last" "rocoptions(method=ipcw at=(180 365 730) auc)"
time_script "$last predictors, IPCW AUC at 3 times" 42
