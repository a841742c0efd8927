#!/bin/sh
# kav against the peer R functions on the same files of gen_data.py: kav's whole run (CSV
# reading included) against the R function alone with the data in memory, CPU seconds (user +
# system), the median of three runs each, and the ratio R / kav. Cases whose R package is not
# installed say so.
# usage: bench/peers.sh [BUILD_DIR] [N ...]   (default: build, 100000 1000000)
# Measure CPU seconds, not wall time: the machine may be shared.
set -e
. "$(dirname "$0")/cli_timing.sh" "$@"
[ $# -gt 0 ] && shift
SIZES=${*:-100000 1000000}

if ! command -v Rscript >/dev/null 2>&1; then
  echo "R is not on this machine: no peer timings (survival, timeROC, survivalROC) were taken."
  exit 0
fi
if ! Rscript -e 'quit(status = !requireNamespace("survival", quietly = TRUE))' >/dev/null 2>&1; then
  echo "The R package survival is not installed: no peer timings were taken."
  exit 0
fi

median3() { sort -n | sed -n 2p; }

kav_cpu() {  # data file, procedure options: median CPU seconds of three whole runs
  cat > "$DIR/p.kav" <<EOS
proc survroc data='$1' $2;
  model time*status(0);
  roc 'x' pred=x;
run;
EOS
  for i in 1 2 3; do
    /usr/bin/time -f "%U %S" -o "$DIR/pt.txt" "$KAV" "$DIR/p.kav" --quiet --log "$DIR/plog.txt" \
      >/dev/null 2>&1
    read -r user sys < "$DIR/pt.txt"
    echo "$user + $sys" | bc
  done | median3
}

AT="at=(0.1 0.25 0.5 1 2)"
echo "| case | n | kav CPU s | R CPU s | R / kav | R function |"
echo "|---|---|---|---|---|---|"
for n in $SIZES; do
  python3 "$HERE/gen_data.py" "$n" "$DIR/p$n.csv" 1
  # KM and NNE grow as n^2 (in both): only up to 10^5.
  cases="harrell uno ipcw"
  [ "$n" -le 100000 ] && cases="$cases km nne"
  Rscript "$HERE/peer_timings.R" "$DIR/p$n.csv" $cases > "$DIR/r.txt"
  while read -r case rsec rest; do
    case $case in
      harrell) opts="concordance=harrell(se)"; fn="survival::concordance (variance)" ;;
      uno) opts="concordance=uno(tau=2)"; fn="survival::concordance, timewt=\"n/G2\", ymax=2" ;;
      ipcw) opts="rocoptions(method=ipcw iauc)"; fn="timeROC::timeROC, every event time" ;;
      km) opts="rocoptions(method=km $AT auc)"; fn="survivalROC::survivalROC, 5 times" ;;
      nne) opts="rocoptions(method=nne $AT auc)"; fn="survivalROC::survivalROC NNE, 5 times" ;;
    esac
    if [ "$rsec" = NA ]; then
      printf "| %-7s | %8d | %6s | %6s | %6s | %s: %s |\n" "$case" "$n" "-" "-" "-" "$fn" "$rest"
      continue
    fi
    k=$(kav_cpu "$DIR/p$n.csv" "$opts")
    ratio=$(echo "scale=2; $rsec / $k" | bc 2>/dev/null || echo "-")
    printf "| %-7s | %8d | %6.2f | %6.2f | %6s | %s |\n" "$case" "$n" "$k" "$rsec" "$ratio" "$fn"
  done < "$DIR/r.txt"
done
