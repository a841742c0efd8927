#!/bin/sh
# Time-dependent ROC/AUC benchmarks through the kav CLI: IPCW AUC at every event time with the
# integrated AUC at n = 10^6, KM and NNE at five time points at n = 10^5, and 200 IPCW
# perturbation samples at n = 10^5. Reports wall-clock and CPU time (user + system) of the
# whole run, CSV reading and the data pass included.
# usage: bench/roc.sh [BUILD_DIR]   (default: build; needs BUILD_DIR/src/cli/kav)
set -e
. "$(dirname "$0")/cli_timing.sh" "$@"
python3 "$HERE/gen_data.py" 1000000 "$DIR/d1e6.csv" 1
python3 "$HERE/gen_data.py" 100000 "$DIR/d1e5.csv" 2

run() {  # label, data file, procedure options, ROC statements
  cat > "$DIR/s.kav" <<EOS
proc survroc data='$2' $3;
  model time*status(0);
  ${4:-roc 'x' pred=x;}
run;
EOS
  time_script "$1" 58
}

AT="at=(0.1 0.25 0.5 1 2)"
echo "| case | wall s | CPU s |"
echo "|---|---|---|"
run "n=10^6, data pass only (Harrell estimate)" "$DIR/d1e6.csv" "concordance=harrell"
run "n=10^6, IPCW AUC at every event time + integrated AUC" "$DIR/d1e6.csv" "rocoptions(method=ipcw iauc)"
run "n=10^5, data pass only (Harrell estimate)" "$DIR/d1e5.csv" "concordance=harrell"
run "n=10^5, KM at 5 time points" "$DIR/d1e5.csv" "rocoptions(method=km $AT auc)"
run "n=10^5, NNE at 5 time points (span 0.05)" "$DIR/d1e5.csv" "rocoptions(method=nne $AT auc)"
run "n=10^5, NNE one-sided at 5 time points" "$DIR/d1e5.csv" "rocoptions(method=nne onesided $AT auc)"
run "n=10^5, KM ROC curves at 5 time points (OUTROC=)" "$DIR/d1e5.csv" "rocoptions(method=km $AT outroc=work.r)"
run "n=10^5, Recursive at 5 time points" "$DIR/d1e5.csv" "rocoptions(method=recursive $AT auc)"
run "n=10^5, IPCW AUC with SE, 200 samples, 5 time points" "$DIR/d1e5.csv" "rocoptions(method=ipcw $AT auc cl seed=1 nsamples=200)"
run "n=10^5, IPCW AUC differences x vs x2, SE, 200 samples" "$DIR/d1e5.csv" "rocoptions(method=ipcw $AT aucdiff cl seed=1 nsamples=200)" "roc 'x' pred=x; roc 'x2' pred=x2;"
run "n=10^5, IPCW SE, 200 samples, every event time (OUTAUC=)" "$DIR/d1e5.csv" "rocoptions(method=ipcw cl seed=1 nsamples=200 outauc=work.a)"
