#!/usr/bin/env python3
"""Many predictors in one step: the data pass reads the predictor columns in one chunk, or in two
when they would take more than a quarter of MEMLIMIT=. Both must give the same tables, and
Harrell's counts of columns from either half must equal the plain pair-by-pair definition.

usage: wide_view_check.py KAV

300 rows, 120 columns of few distinct values (ties in x), times with ties, about a third
censored, some missing values: 8 x 300 x 120 bytes (281 kB) pass a quarter of MEMLIMIT=1
(256 kB) while the view itself (about 324 kB) stays in memory.
"""
import os
import random
import sys
import tempfile

from kav_json import run_script

N, P = 300, 120
CHECKED = [0, 1, 59, 60, 61, 119]  # both sides of the halves


def make_data(path):
    rnd = random.Random(5)
    rows = []
    for _ in range(N):
        t = rnd.randint(1, 60)
        d = 0 if rnd.random() < 0.35 else 1
        xs = [rnd.randint(0, 9) for _ in range(P)]
        rows.append((t, d, xs))
    rows[7][2][60] = None  # a missing value leaves the row out of every predictor
    with open(path, "w") as f:
        f.write(",".join(["time", "status"] + [f"x{k}" for k in range(P)]) + "\n")
        for t, d, xs in rows:
            f.write(",".join([str(t), str(d)] + ["" if x is None else str(x) for x in xs]) + "\n")
    return [r for r in rows if all(x is not None for x in r[2])]


def harrell(rows, k):
    """Concordant, discordant, tied in x: the earlier time an event, a censoring at the same
    time taken as later, two events at one time not comparable."""
    conc = disc = tied = 0
    for ti, di, xi in rows:
        if di != 1:
            continue
        for tj, dj, xj in rows:
            if not (tj > ti or (tj == ti and dj == 0)):
                continue
            if xi[k] > xj[k]:
                conc += 1
            elif xi[k] < xj[k]:
                disc += 1
            else:
                tied += 1
    return conc, disc, tied


def main():
    kav = os.path.abspath(sys.argv[1])
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        rows = make_data(os.path.join(tmp, "wide.csv"))
        step = ("proc survroc data='wide.csv' concordance=harrell(se);\n  model time*status(0);\n"
                + "".join(f"  roc pred=x{k};\n" for k in range(P)) + "run;\n"
                + "proc survroc data='wide.csv' rocoptions(method=ipcw at=(10 30) auc);\n"
                + "  model time*status(0);\n"
                + "".join(f"  roc pred=x{k};\n" for k in range(P)) + "run;\n")
        one, _ = run_script(kav, tmp, step, what="one chunk")
        two, _ = run_script(kav, tmp, "options memlimit=1;\n" + step, what="two chunks")
        if one != two:
            failures.append("the tables of one chunk and of two chunks differ")
        conc = next(t for t in one if t["name"] == "Concordance")["rows"]
        if len(conc) != P:
            failures.append(f"{len(conc)} concordance rows, expected {P}")
        else:
            for k in CHECKED:
                want = harrell(rows, k)
                got = (conc[k]["NConc"], conc[k]["NDisc"], conc[k]["NTiesX"])
                if got != want:
                    failures.append(f"x{k}: counts {got}, by definition {want}")
    for f in failures:
        print("FAIL:", f)
    print(f"{len(CHECKED) + 1} checks, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
