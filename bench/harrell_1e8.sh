#!/bin/sh
# Harrell's concordance with its delta-method standard error on 10^8 rows of gen_data.py's data
# inside a memory budget of 2 GB: kav runs in a child memory cgroup whose limit is the budget
# (the kernel enforces it: past it the process would be reclaimed from or killed), with
# MEMLIMIT= left at its default, which the cgroup's limit sets to half the budget. Prints the
# wall and CPU seconds, the process's maximum resident size, the cgroup's peak charge (which
# includes the file cache the kernel keeps within the budget) and its count of hits on the limit,
# and the log's notes (1054-248 says the group ran from the streamed view).
# usage: bench/harrell_1e8.sh [BUILD_DIR] [N] [DATA.csv]
#   defaults: build, 100000000, a fresh gen_data.py file (about 2.5 GB; several minutes to write).
#   Needs root for the cgroup (v1 memory controller or v2); WORK (TMPDIR) needs about 25 GB free.
#   CONC='uno(tau=2)' runs another concordance request (default harrell(se)).
#   JSON=file keeps the run's JSON output.
#   MEMLIMIT=n adds OPTIONS MEMLIMIT=n; BUDGET=0 runs without a cgroup. The in-memory view at
#   10^8, to compare with: MEMLIMIT=20000 BUDGET=0 (about 9 GB).
set -e
. "$(dirname "$0")/cli_timing.sh" "$@"
N=${2:-100000000}
DATA=${3:-}
BUDGET=${BUDGET:-2147483648}
if [ -z "$DATA" ]; then
  DATA="$DIR/d.csv"
  python3 "$HERE/gen_data.py" "$N" "$DATA" 1
fi
cat > "$DIR/s.kav" <<EOS
${MEMLIMIT:+options memlimit=$MEMLIMIT;}
proc survroc data='$DATA' concordance=${CONC:-harrell(se)};
  model time*status(0);
  roc 'x' pred=x;
run;
EOS

# The child cgroup: v1 memory controller, or v2.
CG=""
if [ "$BUDGET" = 0 ]; then
  :
elif [ -d /sys/fs/cgroup/memory ]; then
  parent=/sys/fs/cgroup/memory$(sed -n 's/^[0-9]*:memory:\(.*\)$/\1/p' /proc/self/cgroup)
  [ -w "$parent" ] || parent=/sys/fs/cgroup/memory
  CG="$parent/kav_bench_$$"
  mkdir "$CG"
  echo "$BUDGET" > "$CG/memory.limit_in_bytes"
  PEAK=memory.max_usage_in_bytes
  HITS=memory.failcnt
elif [ -f /sys/fs/cgroup/cgroup.controllers ]; then
  CG=/sys/fs/cgroup/kav_bench_$$
  mkdir "$CG"
  echo "$BUDGET" > "$CG/memory.max"
  PEAK=memory.peak
  HITS=memory.events
fi
if [ "$BUDGET" = 0 ]; then
  echo "BUDGET=0: no memory cgroup"
elif [ -z "$CG" ]; then
  echo "no memory cgroup can be made here: the budget is not enforced (max RSS still shown)"
fi
cleanup_cg() { [ -n "$CG" ] && rmdir "$CG" 2>/dev/null || true; rm -rf "$DIR"; }
trap cleanup_cg EXIT

echo "rows: $N; data: $DATA ($(du -h "$DATA" | cut -f1)); budget: $((BUDGET >> 20)) MB; ${MEMLIMIT:+MEMLIMIT=$MEMLIMIT; }load before: $(uptime)"
set +e
sh -c "[ -n '$CG' ] && echo \$\$ > '$CG/cgroup.procs'; exec /usr/bin/time -f '%e %U %S %M' -o '$DIR/t.txt' '$KAV' '$DIR/s.kav' --log '$DIR/log.txt' ${JSON:+--json '$JSON'}" \
  > "$DIR/out.txt" 2>&1
rc=$?
set -e
read -r real user sys rss < "$DIR/t.txt" || true
echo "exit status: $rc"
echo "wall s: $real; CPU s: $(echo "$user + $sys" | bc) (user $user, system $sys); max RSS: $((rss / 1024)) MB"
if [ -n "$CG" ]; then
  echo "cgroup peak charge: $(( $(cat "$CG/$PEAK" | head -1) >> 20 )) MB; limit hits: $(cat "$CG/$HITS" | tr '\n' ' ')"
fi
grep -E "\(1054-24[89]\)|ERROR|WARNING" "$DIR/log.txt" || true
sed -n '/Concordance/,$p' "$DIR/out.txt" | head -20
