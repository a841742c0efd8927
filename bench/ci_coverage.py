#!/usr/bin/env python3
"""Coverage of the confidence limits of Harrell's and Uno's concordance and of their
differences: over R simulated data sets of n subjects, the share of the 95% limits
(Lower, Upper of the Concordance and ConcordanceDiff tables) that hold the true value.

Model: x1 and x2 standard normal with correlation 0.5, hazard exp(0.8 x1 + 0.4 x2), unit
exponential baseline, uniform censoring on (0, 3). Both predictors are evaluated as they are
(ROC PRED=x1, PRED=x2). The true values are the estimates on one data set of N subjects drawn
from the same model (their own standard errors are printed: they must be small beside the
replicates' ones). Uno's concordance is truncated at tau = 1.5 with 200 perturbation samples.
All replicates go through one step per statistic as BY groups.

With R = 500 the Monte Carlo standard error of a coverage near 0.95 is about 0.01, so a
coverage within 0.92..0.98 is what honest limits give; the script exits 1 outside it.

usage: ci_coverage.py KAV [R] [n] [N]
"""
import csv
import json
import math
import os
import random
import subprocess
import sys
import tempfile


def draw(rng, n, rep, w):
    for _ in range(n):
        x1 = rng.gauss(0, 1)
        x2 = 0.5 * x1 + math.sqrt(0.75) * rng.gauss(0, 1)
        t = rng.expovariate(math.exp(0.8 * x1 + 0.4 * x2))
        c = rng.uniform(0, 3)
        w.writerow([rep, repr(min(t, c)), 1 if t <= c else 0, repr(x1), repr(x2)])


def run(kav, tmp, text):
    script = os.path.join(tmp, "s.kav")
    out = os.path.join(tmp, "out.json")
    with open(script, "w", encoding="utf-8") as f:
        f.write(text)
    p = subprocess.run([kav, script, "--json", out, "--quiet"], capture_output=True, text=True)
    if p.returncode != 0:
        raise SystemExit(f"kav failed:\n{p.stderr}")
    with open(out, encoding="utf-8") as f:
        return json.load(f)["tables"]


def rows(tables, name):
    return [r for t in tables if t["name"] == name for r in t["rows"]]


STEPS = {
    "Harrell": "concordance=harrell(se diff)",
    "Uno": "concordance=uno(se diff tau=1.5 seed=4242 nsamples=200)",
}


def main():
    kav = os.path.abspath(sys.argv[1])
    reps = int(sys.argv[2]) if len(sys.argv) > 2 else 500
    n = int(sys.argv[3]) if len(sys.argv) > 3 else 200
    big = int(sys.argv[4]) if len(sys.argv) > 4 else 200000
    rng = random.Random(20261214)
    ok = True
    with tempfile.TemporaryDirectory() as tmp:
        for name, data, count, size in (("truth", "truth.csv", 1, big), ("sim", "sim.csv", reps, n)):
            with open(os.path.join(tmp, data), "w", newline="", encoding="utf-8") as f:
                w = csv.writer(f)
                w.writerow(["rep", "time", "status", "x1", "x2"])
                for r in range(1, count + 1):
                    draw(rng, size, r, w)
        print(f"{reps} data sets of {n} subjects; true values from {big} subjects")
        for stat, option in STEPS.items():
            step = """libname t '{tmp}';
proc survroc data=t.{data} {option};
  by rep;
  model time*status(0);
  roc 'x1' pred=x1;
  roc 'x2' pred=x2;
run;
"""
            # Uno's perturbation on the large data set would take long and is not needed there.
            truthOption = option.replace("se ", "") if stat == "Uno" else option
            truth = run(kav, tmp, step.format(tmp=tmp, data="truth", option=truthOption))
            sim = run(kav, tmp, step.format(tmp=tmp, data="sim", option=option))
            for table, key in (("Concordance", lambda r: r["Source"].strip()),
                               ("ConcordanceDiff", lambda r: "x1 - x2")):
                true = {key(r): (r["Estimate"], r.get("StdErr", float("nan"))) for r in rows(truth, table)}
                got = {}
                for r in rows(sim, table):
                    got.setdefault(key(r), []).append(r)
                for k, rs in sorted(got.items()):
                    value, seTrue = true[k]
                    held = sum(1 for r in rs if r["Lower"] <= value <= r["Upper"])
                    cover = held / len(rs)
                    meanSe = sum(r["StdErr"] for r in rs) / len(rs)
                    sd = math.sqrt(sum((r["Estimate"] - sum(q["Estimate"] for q in rs) / len(rs)) ** 2
                                       for r in rs) / (len(rs) - 1))
                    mark = "" if 0.92 <= cover <= 0.98 else "  <-- outside 0.92..0.98"
                    print(f"{stat:8s} {table:16s} {k:8s} true {value:.4f} (SE {seTrue:.4f})  "
                          f"coverage {cover:.3f} ({held}/{len(rs)})  mean SE {meanSe:.4f}  "
                          f"SD of estimates {sd:.4f}{mark}")
                    ok = ok and 0.92 <= cover <= 0.98
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
