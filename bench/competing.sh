#!/bin/sh
# Cause-specific AUC(t) under competing risks (MODEL ... / EVENTCODE=1) at every time with an
# event of interest, one predictor, both control definitions, with and without the
# influence-function standard errors (CL), against the single-cause IPCW at the same times.
# Times are whole days (at most 3000 distinct), so the time points number about 2800.
# Definition 1 shares the single-cause sweep (O(n log D) for all times); definition 2 and the
# standard errors cost O(n + D) per time point.
# usage: bench/competing.sh [BUILD_DIR] [ROWS]   (default: build 100000)
set -e
. "$(dirname "$0")/cli_timing.sh" "$1"
N=${2:-100000}
python3 - "$N" "$DIR/cr.csv" <<'PY'
import math, random, sys
n, path = int(sys.argv[1]), sys.argv[2]
rnd = random.Random(24)
with open(path, "w") as f:
    f.write("time,status,x\n")
    for _ in range(n):
        x = round(rnd.gauss(0, 1), 3)
        t1 = rnd.expovariate(math.exp(x) / 2000)   # the event of interest
        t2 = rnd.expovariate(1 / 3000)             # the competing event
        c = rnd.uniform(0, 3000)
        t = min(t1, t2, c)
        s = 0 if t == c else (1 if t == t1 else 2)
        f.write(f"{math.floor(t) + 1},{s},{x}\n")
PY
script() {  # rocoptions, model options
  printf "proc survroc data='%s' rocoptions(method=ipcw outauc='%s' %s);\n model time*status(0)%s;\n roc pred=x;\nrun;\n" \
    "$DIR/cr.csv" "$DIR/auc.csv" "$1" "$2" > "$DIR/s.kav"
}
echo "| $N rows, AUC(t) at every event time | wall s | CPU s |"
echo "|---|---|---|"
script "" ""
time_script "single cause (competing events censored), no CL" 44
script "cl nsamples=200" ""
time_script "single cause, CL from 200 perturbation samples" 44
script "controls=1" " / eventcode=1"
time_script "EVENTCODE=1 CONTROLS=1, no CL" 44
script "controls=2" " / eventcode=1"
time_script "EVENTCODE=1 CONTROLS=2, no CL" 44
script "controls=1 cl" " / eventcode=1"
time_script "EVENTCODE=1 CONTROLS=1, CL (influence function)" 44
script "controls=2 cl" " / eventcode=1"
time_script "EVENTCODE=1 CONTROLS=2, CL (influence function)" 44
script "controls=1 cl timeties=strict" " / eventcode=1"
time_script "EVENTCODE=1 CONTROLS=1 TIMETIES=STRICT, CL (influence function)" 44
# Concordance up to TAU=3000: Uno's (competing events censored) and the concordance for
# competing risks; its standard errors form the whole estimator again in each sample.
conc() {  # concordance options, model options
  printf "proc survroc data='%s' concordance=uno(tau=3000 %s) noprint;\n model time*status(0)%s;\n roc pred=x;\nrun;\n" \
    "$DIR/cr.csv" "$1" "$2" > "$DIR/s.kav"
}
conc "" ""
time_script "Uno's concordance (competing events censored), no SE" 44
conc "se nsamples=200" ""
time_script "Uno's concordance, SE from 200 perturbation samples" 44
conc "" " / eventcode=1"
time_script "concordance for competing risks, no SE" 44
conc "se nsamples=200" " / eventcode=1"
time_script "concordance for competing risks, SE from 200 perturbation samples" 44
