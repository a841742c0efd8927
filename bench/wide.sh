#!/bin/sh
# Wide inputs through the kav CLI: a CSV of 20 rows with 20 000 and 40 000 columns (reading it
# looks every header name up once), and a step with 1 000 ROC statements naming columns of the
# 40 000-column file (each statement looks its variable up once). Both were quadratic while
# name lookups scanned the variable list; they are linear with the hash index of DataTable.
# usage: bench/wide.sh [BUILD_DIR]   (default: build; needs BUILD_DIR/src/cli/kav)
set -e
. "$(dirname "$0")/cli_timing.sh" "$@"
wide() {  # columns, file
  python3 - "$1" "$2" <<'PY'
import random, sys
n, path = int(sys.argv[1]), sys.argv[2]
rnd = random.Random(1)
with open(path, "w") as f:
    f.write(",".join(["time", "status"] + [f"v{i}" for i in range(n)]) + "\n")
    for r in range(20):
        f.write(",".join([str(r + 1), "1"] + [f"{rnd.random():.3f}" for _ in range(n)]) + "\n")
PY
}
wide 20000 "$DIR/w2e4.csv"
wide 40000 "$DIR/w4e4.csv"
echo "| case | wall s | CPU s |"
echo "|---|---|---|"
for f in w2e4 w4e4; do
  printf "proc survroc data='%s' concordance;\n model time*status(0);\n roc pred=v1;\nrun;\n" \
    "$DIR/$f.csv" > "$DIR/s.kav"
  time_script "read $f.csv ($(head -1 "$DIR/$f.csv" | tr ',' '\n' | wc -l) columns), one ROC" 50
done
{
  printf "proc survroc data='%s';\n model time*status(0);\n" "$DIR/w4e4.csv"
  i=39000; while [ $i -lt 40000 ]; do printf " roc pred=v%d;\n" $i; i=$((i + 1)); done
  printf "run;\n"
} > "$DIR/s.kav"
time_script "1 000 ROC statements over the 40 000 columns" 50
