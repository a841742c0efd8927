#!/usr/bin/env python3
"""ROC sub-model estimates against R's survival package (run by hand; needs Rscript).

On lung, PROC HAZFIT fits age sex ph_ecog wt_loss (ph_ecog a CLASS variable) with the
sub-model 'No ECOG' (age sex wt_loss), under TIES=BRESLOW and TIES=EFRON; PROC AFTFIT does the
same with DIST=WEIBULL. R fits the sub-model's terms on the rows the full model uses (every
model variable present): coxph(Surv(time, status == 2) ~ age + sex + wt.loss, ties=...) and
survreg(..., dist="weibull"). Estimates and standard errors must agree to 1e-6 (the scale of
the Weibull fit too). Prints every figure compared.

usage: submodels_r_check.py KAV
"""
import os
import subprocess
import sys
import tempfile

from kav_json import SAMPLES, run_script

TOL = 1e-6

R_SCRIPT = r"""
library(survival)
d <- read.csv(file.path(Sys.getenv("KAV_SAMPLES"), "lung.csv"))
d <- d[complete.cases(d[, c("time", "status", "age", "sex", "ph.ecog", "wt.loss")]), ]
out <- list(n = nrow(d))
for (t in c("breslow", "efron")) {
  f <- coxph(Surv(time, status == 2) ~ age + sex + wt.loss, data = d, ties = t)
  out[[t]] <- list(est = unname(coef(f)), se = unname(sqrt(diag(vcov(f)))))
}
w <- survreg(Surv(time, status == 2) ~ age + sex + wt.loss, data = d, dist = "weibull")
out$weibull <- list(est = unname(coef(w)), se = unname(sqrt(diag(vcov(w)))[1:4]), scale = w$scale)
cat(sprintf("%.15g", out$n), "\n")
for (k in c("breslow", "efron", "weibull")) {
  cat(k, sprintf("%.15g", out[[k]]$est), "\n")
  cat(k, sprintf("%.15g", out[[k]]$se), "\n")
}
cat("scale", sprintf("%.15g", out$weibull$scale), "\n")
"""


def run_kav(kav, tmp, text):
    return run_script(kav, tmp, text)[0]


def main():
    kav = os.path.abspath(sys.argv[1])
    env = dict(os.environ, KAV_SAMPLES=SAMPLES)
    r = subprocess.run(["Rscript", "-e", R_SCRIPT], env=env, capture_output=True, text=True, timeout=600)
    if r.returncode != 0:
        raise SystemExit(f"Rscript failed:\n{r.stderr}")
    lines = [ln.split() for ln in r.stdout.strip().splitlines()]
    n = int(float(lines[0][0]))
    ref = {}
    for key, *vals in lines[1:7]:
        ref.setdefault(key, []).append([float(v) for v in vals])
    scale = float(lines[7][1])
    faults = []
    print(f"R {n} rows; tolerance {TOL}")
    with tempfile.TemporaryDirectory() as tmp:
        for ties in ("breslow", "efron"):
            tabs = run_kav(kav, tmp, f"""
proc hazfit data=kavhelp.lung concordance=harrell;
  class ph_ecog;
  model time*status(1) = age sex ph_ecog wt_loss / ties={ties};
  roc 'No ECOG' age sex wt_loss;
run;
""")
            rows = [t for t in tabs if t["name"] == "SubModelEstimates"][0]["rows"]
            est, se = ref[ties]
            for k, row in enumerate(rows):
                de, ds = row["Estimate"] - est[k], row["StdErr"] - se[k]
                print(f"cox {ties:8s} {row['Parameter']:8s} kav {row['Estimate']:.10f} ({row['StdErr']:.10f})"
                      f"  R {est[k]:.10f} ({se[k]:.10f})  diff {de:.1e} {ds:.1e}")
                if abs(de) > TOL or abs(ds) > TOL:
                    faults.append(f"cox {ties} {row['Parameter']}")
        tabs = run_kav(kav, tmp, """
proc aftfit data=kavhelp.lung concordance=harrell;
  class ph_ecog;
  model time*status(1) = age sex ph_ecog wt_loss / dist=weibull;
  roc 'No ECOG' age sex wt_loss;
run;
""")
        rows = [t for t in tabs if t["name"] == "SubModelEstimates"][0]["rows"]
        est, se = ref["weibull"]
        for k, row in enumerate(rows):
            if row["Parameter"] == "Scale":
                d = row["Estimate"] - scale
                print(f"weibull  Scale    kav {row['Estimate']:.10f}  R {scale:.10f}  diff {d:.1e}")
                if abs(d) > TOL:
                    faults.append("weibull scale")
                continue
            de, ds = row["Estimate"] - est[k], row["StdErr"] - se[k]
            print(f"weibull  {row['Parameter']:9s} kav {row['Estimate']:.10f} ({row['StdErr']:.10f})"
                  f"  R {est[k]:.10f} ({se[k]:.10f})  diff {de:.1e} {ds:.1e}")
            if abs(de) > TOL or abs(ds) > TOL:
                faults.append(f"weibull {row['Parameter']}")
    for f in faults:
        print("FAULT:", f)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
