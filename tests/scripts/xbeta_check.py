#!/usr/bin/env python3
"""The OUTPUT statement's linear predictor (XBETA=) against x'beta computed here from OUTEST=.

On lung (sorted by sex for BY), PROC HAZFIT (BY sex, CLASS ph_ecog) and PROC AFTFIT (DIST=WEIBULL) write OUTPUT
OUT= XBETA= and OUTEST=; every row's value must equal the sum of estimate x design value formed
here from the CSV (a CLASS parameter "ph_ecog<level>" is 1 on rows of that level), missing
exactly where an explanatory value is missing. PROC SURVROC scoring the two stores (ROC SOURCE=)
must write the same values to the bit. When Rscript with the survival package is on the PATH,
the values must also equal R's uncentred x'beta of coxph (ph.ecog a factor with reference
level 3, as kav's last level) and survreg's predict(type = "lp") to 1e-8. Bad OUTPUT
statements end the step with a message naming the fault.

usage: xbeta_check.py KAV
"""
import csv
import math
import os
import shutil
import subprocess
import sys
import tempfile

from kav_json import SAMPLES

R_SCRIPT = r"""
library(survival)
d <- read.csv(file.path(Sys.getenv("KAV_SAMPLES"), "lung.csv"))
d$ecog <- relevel(factor(d$ph.ecog), ref = "3")
f <- coxph(Surv(time, status == 2) ~ age + sex + ecog + wt.loss, data = d, ties = "breslow")
mf <- model.frame(~ age + sex + ecog + wt.loss, d, na.action = na.pass)
cox <- drop(model.matrix(~ age + sex + ecog + wt.loss, mf)[, -1] %*% coef(f))
w <- survreg(Surv(time, status == 2) ~ age + sex + wt.loss, data = d, dist = "weibull")
aft <- predict(w, newdata = d, type = "lp")
for (k in seq_along(cox)) cat(sprintf("%.17g %.17g\n", cox[k], aft[k]))
"""


def num(text):
    return math.nan if text in ("", "NA") else float(text)


def read(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def run(kav, tmp, text):
    path = os.path.join(tmp, "s.kav")
    with open(path, "w") as f:
        f.write(text)
    env = dict(os.environ, KAV_SAMPLES=SAMPLES)
    return subprocess.run([kav, path, "--quiet"], cwd=tmp, env=env, capture_output=True, text=True, timeout=600)


def brute_force(rows, estimates, by=None):
    """x'beta of each row from OUTEST= rows (per BY value when `by` names the BY column)."""
    out = []
    for r in rows:
        est = [e for e in estimates if by is None or num(e[by]) == num(r[by])]
        eta = 0.0
        for e in est:
            name, b = e["Parameter"], float(e["Estimate"])
            if name.startswith("_"):
                continue
            if name == "Intercept":
                x = 1.0
            elif name.startswith("ph_ecog"):
                level = num(r.get("ph.ecog", r.get("ph_ecog")))
                x = math.nan if math.isnan(level) else float(level == float(name[len("ph_ecog"):]))
            else:
                x = num(r[name] if name in r else r[name.replace("_", ".")])
            eta += b * x
        out.append(eta)
    return out


def compare(what, got, want, tol, faults):
    worst, pattern = 0.0, 0
    for g, w in zip(got, want):
        if math.isnan(g) != math.isnan(w):
            pattern += 1
        elif not math.isnan(g):
            worst = max(worst, abs(g - w))
    print(f"{what:40s} rows {len(got)} (expected {len(want)}), missing {sum(map(math.isnan, got))}, "
          f"largest difference {worst:.2e}, missing-pattern mismatches {pattern}")
    if len(got) != len(want) or pattern or worst > tol:
        faults.append(what)


def main():
    kav = os.path.abspath(sys.argv[1])
    lung = read(os.path.join(SAMPLES, "lung.csv"))
    faults = []
    with tempfile.TemporaryDirectory() as tmp:
        p = run(kav, tmp, f"""
libname o '{tmp}';
proc sort data=kavhelp.lung out=o.lungs;
  by sex;
run;
proc hazfit data=o.lungs outest=o.cest store=o.cox;
  by sex;
  class ph_ecog;
  model time*status(1) = age ph_ecog wt_loss;
  output out=o.cxb xbeta=eta;
run;
proc aftfit data=kavhelp.lung outest=o.aest store=o.aft;
  model time*status(1) = age sex wt_loss / dist=weibull;
  output out=o.axb xbeta=lp;
run;
proc survroc data=kavhelp.lung concordance=harrell;
  model time*status(1);
  roc 'aft' source=o.aft;
  output out=o.sxb xbeta=s;
run;
proc survroc data=o.lungs concordance=harrell;
  by sex;
  model time*status(1);
  roc 'cox' source=o.cox;
  output out=o.sbxb xbeta=s;
run;
""")
        if p.returncode != 0:
            raise SystemExit(f"kav: exit status {p.returncode}\n{p.stderr}")
        cxb, axb = read(os.path.join(tmp, "cxb.csv")), read(os.path.join(tmp, "axb.csv"))
        sxb, sbxb = read(os.path.join(tmp, "sxb.csv")), read(os.path.join(tmp, "sbxb.csv"))
        cest, aest = read(os.path.join(tmp, "cest.csv")), read(os.path.join(tmp, "aest.csv"))
        lungs = read(os.path.join(tmp, "lungs.csv"))
        if [int(r["_OBS_"]) for r in cxb] != list(range(1, len(lungs) + 1)) or \
           [num(r["sex"]) for r in cxb] != [num(r["sex"]) for r in lungs]:
            faults.append("HAZFIT OUTPUT: _OBS_ or the BY values are not the input's")
        cox = [num(r["eta"]) for r in cxb]
        aft = [num(r["lp"]) for r in axb]
        compare("HAZFIT BY sex, CLASS ph_ecog: brute force", cox, brute_force(lungs, cest, "sex"), 1e-12, faults)
        compare("AFTFIT WEIBULL: brute force", aft, brute_force(lung, aest), 1e-12, faults)
        compare("SURVROC SOURCE= of the AFT store", [num(r["s"]) for r in sxb], aft, 0.0, faults)
        compare("SURVROC BY sex SOURCE= of the Cox store", [num(r["s"]) for r in sbxb], cox, 0.0, faults)

        # Rows without a time are scored all the same (only explanatory values matter), by the
        # fitting step and by SURVROC.
        holes = os.path.join(tmp, "holes.csv")
        with open(os.path.join(SAMPLES, "lung.csv"), newline="") as src, open(holes, "w", newline="") as dst:
            rows = list(csv.reader(src))
            for r in rows[2:6]:
                r[1] = ""
            csv.writer(dst).writerows(rows)
        p = run(kav, tmp, f"""
libname o '{tmp}';
proc aftfit data='{holes}' outest=o.hest store=o.holes;
  model time*status(1) = age sex wt_loss / dist=weibull;
  output out=o.hxb xbeta=lp;
run;
proc survroc data='{holes}' concordance=harrell;
  model time*status(1);
  roc source=o.holes;
  output out=o.hsxb xbeta=lp;
run;
""")
        if p.returncode != 0:
            raise SystemExit(f"kav: exit status {p.returncode}\n{p.stderr}")
        hxb = [num(r["lp"]) for r in read(os.path.join(tmp, "hxb.csv"))]
        want = brute_force(read(holes), read(os.path.join(tmp, "hest.csv")))
        compare("AFTFIT, rows 2-5 without a time", hxb, want, 1e-12, faults)
        compare("SURVROC, rows 2-5 without a time", [num(r["lp"]) for r in read(os.path.join(tmp, "hsxb.csv"))],
                want, 0.0, faults)
        if any(math.isnan(v) for v in hxb[1:5]):
            faults.append("a row without a time was not scored")

        if shutil.which("Rscript"):
            p = run(kav, tmp, f"""
libname o '{tmp}';
proc hazfit data=kavhelp.lung;
  class ph_ecog;
  model time*status(1) = age sex ph_ecog wt_loss;
  output out=o.rxb xbeta=eta;
run;
""")
            if p.returncode != 0:
                raise SystemExit(f"kav: exit status {p.returncode}\n{p.stderr}")
            r = subprocess.run(["Rscript", "-e", R_SCRIPT], env=dict(os.environ, KAV_SAMPLES=SAMPLES),
                               capture_output=True, text=True, timeout=600)
            if r.returncode != 0:
                raise SystemExit(f"Rscript failed:\n{r.stderr}")
            ref = [[num(v) for v in ln.split()] for ln in r.stdout.strip().splitlines()]
            compare("R coxph uncentred x'beta", [num(x["eta"]) for x in read(os.path.join(tmp, "rxb.csv"))],
                    [v[0] for v in ref], 1e-8, faults)
            compare("R survreg predict(type='lp')", aft, [v[1] for v in ref], 1e-8, faults)
        else:
            print("Rscript not found: the comparison with R's survival package is left out")

        for stmt, message in [
            ("output xbeta=eta;", "the OUTPUT statement needs OUT="),
            (f"output out=o.x;", "the OUTPUT statement needs XBETA="),
            ("output out=o.x xbeta=eta pred=p;", "the OUTPUT statement option PRED is not valid"),
            ("output out=o.x xbeta=_obs_;", "_OBS_ is the observation number"),
            ("output out=nolib.x xbeta=eta;", "NOLIB"),
        ]:
            for proc in ("hazfit", "survroc"):
                body = "model time*status(1) = age;" if proc == "hazfit" else "model time*status(1); roc 'a' source=o.aft;"
                p = run(kav, tmp, f"libname o '{tmp}';\nproc {proc} data=kavhelp.lung concordance=harrell;\n"
                                  f"  {body}\n  {stmt}\nrun;\n")
                ok = p.returncode != 0 and message.lower() in p.stderr.lower() and \
                    not os.path.exists(os.path.join(tmp, "x.csv"))
                print(f"{proc:8s} {stmt:36s} exit {p.returncode}: {'ok' if ok else 'FAULT'}")
                if not ok:
                    faults.append(f"{proc} {stmt}: {p.stderr.strip()[:300]}")
    for f in faults:
        print("FAULT:", f)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
