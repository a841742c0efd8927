#!/usr/bin/env bash
# Scoring cost of a stored model: one SURVROC step with Harrell's concordance on N rows and two
# predictors: two variables, or a variable and a stored Cox model of 20 parameters (3 class
# variables of 5, 4 and 3 levels, 11 continuous variables). Both analyse two continuous
# columns; the difference of the two times is what reading the store and scoring every row
# through the model adds (bench/store.md).
# Usage (from the repository root): bench/store.sh [BUILD_DIR] [N]
set -euo pipefail
build=${1:-build}
n=${2:-1000000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
[ -n "${KEEP_WORK:-}" ] && trap - EXIT && echo "work: $work"
python3 - "$work/data.csv" "$n" <<'PY'
import random, sys
path, n = sys.argv[1], int(sys.argv[2])
rnd = random.Random(7)
with open(path, "w") as f:
    f.write("time,status,a,b,c," + ",".join("x%d" % k for k in range(1, 12)) + "\n")
    for i in range(n):
        xs = [rnd.gauss(0, 1) for _ in range(11)]
        a, b, c = rnd.randrange(5), rnd.randrange(4), rnd.randrange(3)
        risk = 0.3 * a - 0.2 * b + 0.1 * c + 0.2 * sum(xs[:4])
        t = rnd.expovariate(0.01 * 2.718281828 ** risk)
        f.write("%.3f,%d,%d,%d,%d,%s\n" % (t, rnd.random() < 0.7, a, b, c, ",".join("%.4f" % x for x in xs)))
PY
{
  echo "data='$work/data.csv'"
  echo "dir=$work"
  echo "store=cox20"
  echo "class=a b c"
  echo "effects=a b c x1 x2 x3 x4 x5 x6 x7 x8 x9 x10 x11"
  for l in 0 1 2 3; do echo "term=a_c$l 0.$l"; done
  for l in 0 1 2; do echo "term=b_c$l -0.$l"; done
  for l in 0 1; do echo "term=c_c$l 0.0$l"; done
  for k in $(seq 1 11); do echo "term=x$k 0.$k"; done
} > "$work/spec.txt"
"$build/src/cli/kav-refstores" --spec "$work/spec.txt"
cat > "$work/pred.kav" <<KAV
proc survroc data='$work/data.csv' concordance=harrell; model time*status(0); roc 'X1' pred=x1;
  roc 'X2' pred=x2; run;
KAV
cat > "$work/store.kav" <<KAV
libname st '$work';
proc survroc data='$work/data.csv' concordance=harrell; model time*status(0); roc 'X1' pred=x1;
  roc 'Cox20' source=st.cox20; run;
KAV
for s in pred store; do
  /usr/bin/time -f "$s: %e s elapsed, %U s user, %M KB max resident" "$build/src/cli/kav" "$work/$s.kav" --quiet
done
