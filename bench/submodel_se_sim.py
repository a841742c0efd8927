#!/usr/bin/env python3
"""Size of the standard errors of sub-model differences: over R simulated data sets of n
subjects, the mean perturbation standard error of the Uno concordance difference and of the
AUC(t) difference (full model against the clinical sub-model) beside the standard deviation of
the differences themselves. They should agree within about 15%.

Model: x1 (clinical) and x2 (marker) standard normal, hazard exp(0.7 x1 + 0.7 x2), unit
exponential baseline, uniform censoring on (0, 4); Uno's concordance truncated at tau = 2,
AUC at t = 0.5. All data sets go through one PROC HAZFIT step as BY groups.

usage: submodel_se_sim.py KAV [R] [n]
"""
import csv
import json
import math
import os
import random
import statistics
import subprocess
import sys
import tempfile


def main():
    kav = os.path.abspath(sys.argv[1])
    reps = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    n = int(sys.argv[3]) if len(sys.argv) > 3 else 300
    rng = random.Random(20261214)
    with tempfile.TemporaryDirectory() as tmp:
        with open(os.path.join(tmp, "sim.csv"), "w", newline="", encoding="utf-8") as f:
            w = csv.writer(f)
            w.writerow(["rep", "time", "status", "x1", "x2"])
            for r in range(1, reps + 1):
                for _ in range(n):
                    x1, x2 = rng.gauss(0, 1), rng.gauss(0, 1)
                    t = rng.expovariate(math.exp(0.7 * x1 + 0.7 * x2))
                    c = rng.uniform(0, 4)
                    w.writerow([r, repr(min(t, c)), 1 if t <= c else 0, repr(x1), repr(x2)])
        script = os.path.join(tmp, "s.kav")
        with open(script, "w", encoding="utf-8") as f:
            f.write(f"""libname t '{tmp}';
proc hazfit data=t.sim concordance=uno(se diff tau=2 seed=101 nsamples=200)
            rocoptions(method=ipcw aucdiff cl at=0.5 seed=202 nsamples=200);
  by rep;
  model time*status(0) = x1 x2;
  roc 'Clinical' x1;
run;
""")
        out = os.path.join(tmp, "out.json")
        p = subprocess.run([kav, script, "--json", out, "--quiet"], capture_output=True, text=True)
        if p.returncode != 0:
            print(p.stderr)
            return 1
        if p.stderr:
            print(p.stderr[:2000])
        with open(out, encoding="utf-8") as f:
            tables = json.load(f)["tables"]
    result = {}
    for name in ("ConcordanceDiff", "AUCDiff"):
        est, se = [], []
        for t in tables:
            if t["name"] != name:
                continue
            for r in t["rows"]:
                est.append(r["Estimate"])
                se.append(r["StdErr"])
        sd, mse = statistics.stdev(est), statistics.fmean(se)
        result[name] = (len(est), statistics.fmean(est), sd, mse, mse / sd - 1)
        print(f"{name}: {len(est)} data sets, mean difference {statistics.fmean(est):.4f}, "
              f"SD of the differences {sd:.4f}, mean standard error {mse:.4f} ({100 * (mse / sd - 1):+.1f}%)")
    return 0 if all(abs(v[4]) <= 0.15 for v in result.values()) else 1


if __name__ == "__main__":
    sys.exit(main())
