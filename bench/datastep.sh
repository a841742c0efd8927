#!/bin/bash
# The DATA step over 10^6 rows against PROC SURVROC (Harrell's C) on the same rows: reading the
# CSV alone, a DATA step that derives four variables (arithmetic, a function, IF-THEN-ELSE, a
# text variable) and filters with WHERE, and the analysis of the derived data.
# usage: bench/datastep.sh [BUILD]   (results in bench/datastep.md)
. "$(dirname "$0")/cli_timing.sh" "$@"
python3 "$HERE/gen_data.py" 1000000 "$DIR/d.csv" 1 0.01

echo "| run (10^6 rows) | wall s | CPU s |"
echo "|---|---:|---:|"
cat > "$DIR/s.kav" <<KAV
data work.copy;
  set '$DIR/d.csv';
run;
KAV
time_script "DATA step copying the rows" 40
cat > "$DIR/s.kav" <<KAV
data work.d;
  set '$DIR/d.csv';
  where x2 ne .;
  months = time / 30.4375;
  neg = -x;
  lx = round(log(1 + abs(x)), 0.001);
  length grp \$ 4;
  if x2 >= 5 then grp = 'high'; else grp = 'low';
run;
KAV
time_script "DATA step deriving 4 variables" 40
cat > "$DIR/s.kav" <<KAV
proc survroc data='$DIR/d.csv' concordance=harrell(se);
  model time*status(0);
  roc pred=x;
run;
KAV
time_script "PROC SURVROC Harrell (SE) on the rows" 40
cat > "$DIR/s.kav" <<KAV
proc survroc data='$DIR/d.csv' rocoptions(method=ipcw at=(0.5 1 2) auc);
  model time*status(0);
  roc pred=x;
run;
KAV
time_script "PROC SURVROC IPCW AUC at 3 times" 40
