#!/usr/bin/env python3
"""Harrell's concordance differences against R's survival package (run by hand; needs Rscript).

On lung ('time*status(1)', the rows with age, ph.ecog and ph.karno), PROC SURVROC with
CONCORDANCE=HARRELL(SE DIFF) evaluates age, ph_ecog and ph_karno. R fits the three
single-covariate coxph models on the same rows and takes concordance(fit1, fit2, fit3): its
concordances and their infinitesimal-jackknife covariance. R's C of a fit follows its linear
predictor, so a fit with a negative coefficient (ph.karno) has C = 1 - ours: the contrast of our
difference is built with the sign of each coefficient. Estimates must agree to 1e-9, the
differences' standard errors to 2%. Prints every figure compared.

usage: harrell_diff_r_check.py KAV
"""
import os
import subprocess
import sys
import tempfile

from kav_json import SAMPLES, run_script

R_SCRIPT = r"""
library(survival)
d <- read.csv(file.path(Sys.getenv("KAV_SAMPLES"), "lung.csv"))
d <- d[complete.cases(d[, c("time", "status", "age", "ph.ecog", "ph.karno")]), ]
fits <- list(coxph(Surv(time, status == 2) ~ age, data = d),
             coxph(Surv(time, status == 2) ~ ph.ecog, data = d),
             coxph(Surv(time, status == 2) ~ ph.karno, data = d))
cc <- do.call(concordance, fits)
s <- sign(sapply(fits, coef))
cat(sprintf("%.15g", ifelse(s > 0, cc$concordance, 1 - cc$concordance)), "\n")
for (p in list(c(1, 2), c(1, 3), c(2, 3))) {
  ct <- c(0, 0, 0)
  ct[p[1]] <- s[p[1]]
  ct[p[2]] <- -s[p[2]]
  cat(sprintf("%.15g", sqrt(drop(ct %*% cc$var %*% ct))), "\n")
}
"""


def main():
    kav = os.path.abspath(sys.argv[1])
    env = dict(os.environ, KAV_SAMPLES=SAMPLES)
    r = subprocess.run(["Rscript", "-e", R_SCRIPT], env=env, capture_output=True, text=True, timeout=600)
    if r.returncode != 0:
        raise SystemExit(f"Rscript failed:\n{r.stderr}")
    lines = [[float(v) for v in ln.split()] for ln in r.stdout.strip().splitlines()]
    conc, ses = lines[0], [ln[0] for ln in lines[1:]]
    with tempfile.TemporaryDirectory() as tmp:
        tabs = run_script(kav, tmp, """
proc survroc data=kavhelp.lung concordance=harrell(se diff);
  model time*status(1);
  roc 'age' pred=age;
  roc 'ph_ecog' pred=ph_ecog;
  roc 'ph_karno' pred=ph_karno;
run;
""")[0]
    est = [row["Estimate"] for t in tabs if t["name"] == "Concordance" for row in t["rows"]]
    diffs = [row for t in tabs if t["name"] == "ConcordanceDiff" for row in t["rows"]]
    faults = []
    for k, (a, b) in enumerate(zip(est, conc)):
        print(f"C[{k}] kav {a:.10f}  R {b:.10f}")
        if abs(a - b) > 1e-9:
            faults.append(f"estimate {k}")
    pairs = [(0, 1), (0, 2), (1, 2)]
    for row, (i, j), se in zip(diffs, pairs, ses):
        rel = row["StdErr"] / se - 1
        print(f"{row['Source'].strip()} - {row['Source2'].strip()}: difference {row['Estimate']:.10f} "
              f"(C_i - C_j {est[i] - est[j]:.10f}); SE kav {row['StdErr']:.6f}  R {se:.6f}  ({100 * rel:+.2f}%)")
        if row["Estimate"] != est[i] - est[j] or abs(rel) > 0.02:
            faults.append(f"pair {i} {j}")
    if len(diffs) != 3:
        faults.append(f"{len(diffs)} differences, not 3")
    if faults:
        raise SystemExit("mismatch: " + ", ".join(faults))
    print("ok")


if __name__ == "__main__":
    main()
