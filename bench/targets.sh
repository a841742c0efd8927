#!/bin/sh
# The performance targets of the survival view and the lean data pass, through the kav CLI on
# the data of gen_data.py: whole-run CPU seconds (user + system, CSV reading included) and the
# maximum resident size, then the growth of each estimator with n against n log n.
# usage: bench/targets.sh [BUILD_DIR] [LARGEST_N]   (default: build, 1000000; 10000000 adds a
#        row at 10^7 and needs several GB of memory); ONLY=pattern runs only the cases whose
#        label matches (grep -E), without the growth and peer tables.
# Measure CPU seconds, not wall time: the machine may be shared. Every figure is the median of
# REPEAT runs (default 3; its max RSS is that of the median run); uptime is printed before and
# after, since the load of other work on the machine shifts CPU seconds.
set -e
. "$(dirname "$0")/cli_timing.sh" "$@"
LARGEST=${2:-1000000}
REPEAT=${REPEAT:-3}

run() {  # label, data file, procedure options, extra statements, OPTIONS line
  if [ -n "${ONLY:-}" ] && ! echo "$1" | grep -Eq "$ONLY"; then return 0; fi
  cat > "$DIR/s.kav" <<EOS
${5:-}
proc survroc data='$2' $3;
  model time*status(0);
  roc 'x' pred=x;
  $4
run;
EOS
  : > "$DIR/runs.txt"
  i=0
  while [ "$i" -lt "$REPEAT" ]; do
    /usr/bin/time -f "%e %U %S %M" -o "$DIR/t.txt" "$KAV" "$DIR/s.kav" --quiet --log "$DIR/log.txt" \
      >/dev/null 2>&1
    read -r real user sys rss < "$DIR/t.txt"
    echo "$(echo "$user + $sys" | bc) $real $rss" >> "$DIR/runs.txt"
    i=$((i + 1))
  done
  # The median run by CPU seconds.
  read -r CPU real rss <<EOR
$(sort -n "$DIR/runs.txt" | sed -n "$(( (REPEAT + 1) / 2 ))p")
EOR
  printf "| %-52s | %6.2f | %7.2f | %6d |\n" "$1" "$real" "$CPU" "$((rss / 1024))"
}

AT="at=(0.1 0.25 0.5 1 2)"
python3 "$HERE/gen_data.py" 1000000 "$DIR/d1e6.csv" 1
python3 "$HERE/gen_data.py" 1000000 "$DIR/t1e6.csv" 1 0.01
python3 "$HERE/gen_data.py" 100000 "$DIR/d1e5.csv" 2

echo "load before: $(uptime)"
echo
echo "| case | wall s | CPU s | max RSS MB |"
echo "|---|---|---|---|"
run "n=10^6, read only (no request)" "$DIR/d1e6.csv" ""
run "n=10^6, Harrell with SE" "$DIR/d1e6.csv" "concordance=harrell(se)"
run "n=10^6 tied times, Harrell with SE" "$DIR/t1e6.csv" "concordance=harrell(se)"
run "n=10^6, Uno with tau" "$DIR/d1e6.csv" "concordance=uno(tau=2)"
run "n=10^6 tied times, Uno with tau" "$DIR/t1e6.csv" "concordance=uno(tau=2)"
run "n=10^5, Uno SE, 200 samples" "$DIR/d1e5.csv" "concordance=uno(se seed=1 nsamples=200 tau=2)"
run "n=10^5, Uno SE, 200 samples, one thread" "$DIR/d1e5.csv" "concordance=uno(se seed=1 nsamples=200 tau=2)" "" "options nothreads;"
run "n=10^6, IPCW AUC at every event time + IAUC" "$DIR/d1e6.csv" "rocoptions(method=ipcw iauc)"
run "n=10^5, KM at 5 time points" "$DIR/d1e5.csv" "rocoptions(method=km $AT auc)"
run "n=10^5, NNE at 5 time points" "$DIR/d1e5.csv" "rocoptions(method=nne $AT auc)"
run "n=10^6, Harrell with SE, MEMSIZE=1024" "$DIR/d1e6.csv" "concordance=harrell(se)" "" "options memsize=1024;"

[ -n "${ONLY:-}" ] && exit 0

echo
echo "load after the targets: $(uptime)"
echo "Growth: CPU seconds by n (continuous times); n log n grows 13.3x from 10^4 to 10^5,"
echo "12x from 10^5 to 10^6 and 11.7x from 10^6 to 10^7."
echo
echo "| estimator | n | CPU s |"
echo "|---|---|---|"
n=10000
while [ "$n" -le "$LARGEST" ]; do
  python3 "$HERE/gen_data.py" "$n" "$DIR/g.csv" 3
  for case in "Harrell+SE|concordance=harrell(se)" "Uno tau|concordance=uno(tau=2)" \
              "IPCW+IAUC|rocoptions(method=ipcw iauc)"; do
    label=${case%%|*}; opts=${case#*|}
    run "$label" "$DIR/g.csv" "$opts" >/dev/null
    printf "| %-10s | %9d | %7.2f |\n" "$label" "$n" "$CPU"
  done
  if [ "$n" -le 100000 ]; then
    for case in "KM 5 times|rocoptions(method=km $AT auc)" "NNE 5 times|rocoptions(method=nne $AT auc)"; do
      label=${case%%|*}; opts=${case#*|}
      run "$label" "$DIR/g.csv" "$opts" >/dev/null
      printf "| %-10s | %9d | %7.2f |\n" "$label" "$n" "$CPU"
    done
  fi
  n=$((n * 10))
done

echo
echo "Peers: kav's whole run against the R function alone (bench/peers.sh)."
echo
sh "$HERE/peers.sh" "$BUILD"
echo
echo "load at the end: $(uptime)"
