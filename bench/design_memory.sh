#!/bin/sh
# The memory a fitting step states for its design (172-406) against the peak it really takes.
# For each model the estimate is read from the refusal under MEMLIMIT=1, then the same step
# runs without a limit under /usr/bin/time and its peak resident set is taken; "over the base"
# subtracts the peak of a one-column fit on the same data (the data set, the program).
# Then the three designs that used to run out of memory: the time and peak of their refusal.
# usage: bench/design_memory.sh [BUILD_DIR]   (default: build; needs BUILD_DIR/src/cli/kav)
set -e
BUILD=${1:-build}
KAV=$(cd "$BUILD" && pwd)/src/cli/kav
DIR=$(mktemp -d)
trap 'rm -rf "$DIR"' EXIT
cd "$DIR"
python3 - <<'PY'
def write(path, header, rows):
    with open(path, "w") as f:
        f.write(header + "\n" + "".join(rows))
write("lev.csv", "time,status,g,x",
      (f"{1 + (i * 37) % 997},{int(i % 4 != 0)},{i % 800},{(i * 7919) % 1000 / 10}\n" for i in range(2400)))
write("cross.csv", "time,status,a,b,c",
      (f"{1 + (i * 37) % 997},{int(i % 4 != 0)},{i % 12},{(i // 12) % 12},{(i // 144) % 12}\n" for i in range(1728)))
write("cross64.csv", "time,status,a,b,c",
      (f"{1 + (i * 37) % 97},{int(i % 4 != 0)},{i % 64},{(i * 7) % 64},{(i * 13) % 64}\n" for i in range(256)))
write("levels.csv", "time,status,g",
      (f"{1 + (i * 37) % 997},{int(i % 4 != 0)},{i}\n" for i in range(100000)))
write("spline.csv", "time,status,x",
      (f"{1 + (i * 37) % 97},{int(i % 4 != 0)},{(i * 7919) % 1000 / 10}\n" for i in range(200)))
PY
step() {  # memlimit (empty: none), proc, data, statements, effects, model options
  [ -n "$1" ] && printf "options memlimit=%s;\n" "$1"
  printf "proc %s data='%s' noprint;\n%b  model time*status(0) = %s%s;\nrun;\n" "$2" "$3" "$4" "$5" "${6:+ / $6}"
}
peak_mb() {  # script: peak resident set in MB
  /usr/bin/time -f "%M" "$KAV" "$1" --quiet 2>&1 >/dev/null | tail -1 | awk '{printf "%.0f", $1 / 1024}'
}
step "" hazfit lev.csv "" x "" > base.kav
BASE=$(peak_mb base.kav)
echo "base (one column, 2400 rows): $BASE MB"
echo
echo "| model | rows | columns | stated MB | peak MB | peak over the base MB |"
echo "|---|---|---|---|---|---|"
row() {  # label, rows, proc, data, statements, effects, options
  step 1 "$3" "$4" "$5" "$6" "$7" > est.kav
  msg=$("$KAV" est.kav --quiet 2>&1 | grep 172-406 || true)
  cols=$(echo "$msg" | sed -n 's/.*The model has \([0-9]*\) columns.*/\1/p')
  mb=$(echo "$msg" | sed -n 's/.*need about \([0-9]*\) MB.*/\1/p')
  step "" "$3" "$4" "$5" "$6" "$7" > run.kav
  peak=$(peak_mb run.kav)
  echo "| $1 | $2 | $cols | $mb | $peak | $((peak - BASE)) |"
}
row "HAZFIT, CLASS of 800 levels" 2400 hazfit lev.csv "  class g;\n" g "maxiter=2"
row "AFTFIT WEIBULL, CLASS of 800 levels" 2400 aftfit lev.csv "  class g;\n" g "dist=weibull maxiter=2"
row "AFTFIT GAMMA, CLASS of 800 levels" 2400 aftfit lev.csv "  class g;\n" g "dist=gamma maxiter=2"
row "HAZFIT, 12 x 12 x 12 crossing" 1728 hazfit cross.csv "  class a b c;\n" "a*b*c" "maxiter=1"
row "HAZFIT, MULTISCALE(ENDSCALE=10)" 2400 hazfit lev.csv \
  "  effect s = spline(x / knotmethod=multiscale(endscale=10));\n" s "maxiter=2"
echo
echo "| refused design | wall s | peak MB | message |"
echo "|---|---|---|---|"
refused() {  # label, memlimit, data, statements, effects
  step "$2" hazfit "$3" "$4" "$5" "" > big.kav
  out=$( (ulimit -v 1048576; /usr/bin/time -f "TIME %e %M" timeout 60 "$KAV" big.kav --quiet) 2>&1 || true)
  t=$(echo "$out" | sed -n 's/^TIME \([0-9.]*\) .*/\1/p')
  m=$(echo "$out" | sed -n 's/^TIME [0-9.]* \([0-9]*\)/\1/p' | awk '{printf "%.0f", $1 / 1024}')
  id=$(echo "$out" | grep -o "([0-9]*-[0-9]*)" | head -1)
  echo "| $1 | $t | $m | $id |"
}
refused "64 x 64 x 64 crossing, 256 rows, MEMLIMIT=512" 512 cross64.csv "  class a b c;\n" "a*b*c"
refused "CLASS of 100 000 levels, MEMLIMIT=512" 512 levels.csv "  class g;\n" g
refused "MULTISCALE(ENDSCALE=20), 200 rows, MEMLIMIT=100" 100 spline.csv \
  "  effect s = spline(x / knotmethod=multiscale(endscale=20));\n" s
