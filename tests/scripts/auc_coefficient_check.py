#!/usr/bin/env python3
"""AUC(t) standard errors of a fitted model against the bootstrap.

The perturbation standard error of a fitted model's IPCW AUC(t) carries the uncertainty of its
coefficients (the model is the current model of its fitting step). An independent measure of
the same spread: refit the model on bootstrap samples of the data and take the standard
deviation of the AUC(t) of each refitted model on its own sample. On lung, for a Cox model and a
Weibull model (whose intercept moves the linear predictor of every record alike), the
perturbation standard error must lie within 25% of the bootstrap standard deviation at each time.
The bootstrap is seeded, so the check is deterministic.

usage: auc_coefficient_check.py KAV
"""
import csv
import os
import random
import statistics
import sys
import tempfile

from kav_json import SAMPLES, run_script

TIMES = (180, 365)
BOOT = 300
MODELS = {
    "Cox": "proc hazfit data={data} {opts};\n  {by}class ph_ecog;\n"
           "  model time*status(1) = age sex ph_ecog wt_loss / ties=efron;\nrun;\n",
    "Weibull": "proc aftfit data={data} {opts};\n  {by}class ph_ecog;\n"
               "  model time*status(1) = age sex ph_ecog wt_loss / dist=weibull;\nrun;\n",
}


def run(kav, tmp, text):
    return [t for t in run_script(kav, tmp, text)[0] if t["name"] == "AUC"]


def main():
    kav = sys.argv[1]
    with open(os.path.join(SAMPLES, "lung.csv"), newline="", encoding="utf-8") as f:
        rows = list(csv.reader(f))
    header, data = rows[0], rows[1:]
    rng = random.Random(20261214)
    failed = []
    with tempfile.TemporaryDirectory() as tmp:
        boot = os.path.join(tmp, "boot.csv")
        with open(boot, "w", newline="", encoding="utf-8") as f:
            w = csv.writer(f)
            w.writerow(["rep"] + header)
            for b in range(1, BOOT + 1):
                for _ in data:
                    w.writerow([b] + rng.choice(data))
        at = " ".join(str(t) for t in TIMES)
        for name, text in MODELS.items():
            spread = {t: [] for t in TIMES}
            for table in run(kav, tmp, text.format(
                    data=f"'{boot}'", by="by rep;\n  ",
                    opts=f"rocoptions(method=ipcw auc at=({at}))")):
                for r in table["rows"]:
                    spread[r["Time"]].append(r["Estimate"])
            se = {r["Time"]: r["StdErr"] for r in run(kav, tmp, text.format(
                data="kavhelp.lung", by="",
                opts=f"rocoptions(method=ipcw auc at=({at}) cl nsamples=1000 seed=5)"))[0]["rows"]}
            for t in TIMES:
                sd = statistics.stdev(spread[t])
                ratio = se[t] / sd
                print(f"{name} AUC({t}): perturbation SE {se[t]:.4f}, bootstrap SD {sd:.4f} "
                      f"over {len(spread[t])} refits, ratio {ratio:.3f}")
                if not 0.75 <= ratio <= 1.25:
                    failed.append(f"{name} AUC({t}) ratio {ratio:.3f}")
    if failed:
        raise SystemExit("standard errors off the bootstrap spread: " + "; ".join(failed))


if __name__ == "__main__":
    main()
