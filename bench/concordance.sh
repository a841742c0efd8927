#!/bin/sh
# Concordance benchmarks through the kav CLI: Harrell and Uno estimates at n = 10^6, the
# delta-method standard error and 200 perturbation samples at n = 10^5 (and beyond).
# Reports wall-clock time and CPU time (user + system) of the whole kav run, CSV reading
# included; "read only" is the same run without a request.
# usage: bench/concordance.sh [BUILD_DIR]   (default: build; needs BUILD_DIR/src/cli/kav)
set -e
. "$(dirname "$0")/cli_timing.sh" "$@"
python3 "$HERE/gen_data.py" 1000000 "$DIR/d1e6.csv" 1
python3 "$HERE/gen_data.py" 1000000 "$DIR/t1e6.csv" 1 0.01
python3 "$HERE/gen_data.py" 100000 "$DIR/d1e5.csv" 2

run() {  # label, data file, procedure options, extra statements
  cat > "$DIR/s.kav" <<EOS
proc survroc data='$2' $3;
  model time*status(0);
  roc 'x' pred=x;
  $4
run;
EOS
  time_script "$1" 52
}

echo "| case | wall s | CPU s |"
echo "|---|---|---|"
run "n=10^6, read only (no request)" "$DIR/d1e6.csv" "" ""
run "n=10^6, Harrell estimate" "$DIR/d1e6.csv" "concordance=harrell" ""
run "n=10^6, Uno estimate (tau=2)" "$DIR/d1e6.csv" "concordance=uno(tau=2)" ""
run "n=10^6, Harrell with delta-method SE" "$DIR/d1e6.csv" "concordance=harrell(se)" ""
run "n=10^6 tied times (1273 distinct), Harrell with SE" "$DIR/t1e6.csv" "concordance=harrell(se)" ""
run "n=10^6 tied times (1273 distinct), Uno estimate" "$DIR/t1e6.csv" "concordance=uno(tau=2)" ""
run "n=10^5, Harrell with delta-method SE" "$DIR/d1e5.csv" "concordance=harrell(se)" ""
run "n=10^5, Uno SE, 200 samples" "$DIR/d1e5.csv" "concordance=uno(se seed=1 nsamples=200 tau=2)" ""
run "n=10^5, Uno SE, 200 samples, FREQ w (h = 2*10^5)" "$DIR/d1e5.csv" "concordance=uno(se seed=1 nsamples=200 tau=2)" "freq w;"
run "n=10^5, Uno differences x vs x2, 200 samples" "$DIR/d1e5.csv" "concordance=uno(se diff seed=1 nsamples=200 tau=2)" "roc 'x2' pred=x2;"
run "n=10^6, Uno SE, 50 samples" "$DIR/d1e6.csv" "concordance=uno(se seed=1 nsamples=50 tau=2)" ""
