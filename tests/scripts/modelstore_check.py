#!/usr/bin/env python3
"""PROC MODELSTORE: a model given by its coefficients scores like the fitted model it describes.

- R's Cox fits of the lung model (reference_fits.csv, ties Breslow and Efron; age sex ph_ecog
  wt_loss with ph_ecog a CLASS variable) given as COEF= with HAZFIT's covariance (its CovB table
  as COV=): the Harrell and Uno concordance, the IPCW AUC(t), and their perturbation standard
  errors equal those of HAZFIT's own store of the same model to 1e-9, as ROC SOURCE= and as
  RESTORE=.
- Round trips: HAZFIT's and AFTFIT's OUTEST= (with the _SCALE_ row) as COEF= and their CovB as
  COV= give stores that score to the bit like theirs, for a model with an interaction of a
  CLASS variable, a spline and a polynomial, per BY group.
- When Rscript with the survival package is on the PATH: coxph (Efron) and survreg (Weibull) fits
  of the lung model written as COEF= and COV= (vcov) by the R code of docs/stores.md give the
  same evaluation as HAZFIT's and AFTFIT's stores to 1e-9, R's covariance included.
- Without COV= the coefficients are fixed: the standard errors equal those of the model's linear
  predictor given as PRED= (a variable has no coefficients to perturb).
- A ROBUST fit's OUTEST= has RobustStdErr beside StdErr (the ParameterEstimates values); given
  back as COEF= with its CovB (model-based) as COV=, it gives a store that scores to the bit like
  the fit's own store, which keeps the model-based covariance (MODELSTORE reads Estimate and
  ignores both standard error columns).

usage: modelstore_check.py KAV REFERENCE_FITS.csv
"""
import csv
import os
import shutil
import subprocess
import sys
import tempfile

from kav_json import SAMPLES, run_script

EVAL = ("concordance=uno(se tau=730 seed=11 nsamples=60) "
        "rocoptions(method=ipcw auc cl at=(180 365 730) seed=5 nsamples=60)")
FAULTS = []


def run(kav, tmp, text):
    """(tables, log text) of the script: the log file holds the notes too."""
    log = os.path.join(tmp, "run.log")
    tables, _ = run_script(kav, tmp, f"libname t '{tmp}';\n" + text, ["--log", log])
    with open(log, encoding="utf-8") as f:
        return tables, f.read()


def tables_named(tables, name):
    return [t for t in tables if t["name"] == name]


def rows(tables, name, nth=0):
    found = tables_named(tables, name)
    if len(found) <= nth:
        raise SystemExit(f"no table {name} (#{nth}); tables: {[t['name'] for t in tables]}")
    return found[nth]["rows"]


def close(what, got, want, tol):
    if got is None or want is None or abs(got - want) > tol:
        FAULTS.append(f"{what}: {got} against {want}")


def write_csv(path, header, body):
    with open(path, "w", newline="", encoding="utf-8") as f:
        w = csv.writer(f)
        w.writerow(header)
        for r in body:
            w.writerow([repr(v) if isinstance(v, float) else v for v in r])


def write_cov(path, covb_tables, by=None):
    """The CovB tables (one per BY group) as a COV= data set: Parameter, Col1..Colp."""
    body, width = [], 0
    for k, t in enumerate(covb_tables):
        for r in t["rows"]:
            cols = sorted((c for c in r if c.startswith("Col")), key=lambda c: int(c[3:]))
            width = max(width, len(cols))
            body.append(([by[k]] if by else []) + [r["Parameter"]] + [float(r[c]) for c in cols])
    write_csv(path, (["grp"] if by else []) + ["Parameter"] + [f"Col{j + 1}" for j in range(width)], body)


def evaluation(tables):
    """Every number of the Concordance and AUC tables, keyed by table, source and column."""
    out = {}
    for name in ("Concordance", "AUC"):
        for t in tables_named(tables, name):
            for r in t["rows"]:
                key = (name, str(t.get("by", "")), r.get("Source"), r.get("Time"))
                for c, v in r.items():
                    if isinstance(v, (float, int)) and c != "ID":  # ID: the source's number
                        out[key + (c,)] = v
    return out


def compare(got, want, tol, what):
    """Every number of the Concordance and AUC tables of two runs (or of two sources of one run,
    `got` and `want` mapping the keys alike)."""
    n = 0
    for key, v in want.items():
        close(f"{what}: {' '.join(str(k) for k in key if k not in (None, ''))}", got.get(key), v, tol)
        n += 1
    if n < 10 or len(got) != len(want):
        FAULTS.append(f"{what}: {len(got)} values against {len(want)}")


def by_source(tables, source):
    """evaluation() of one source, its name left out of the key."""
    return {k[:2] + k[3:]: v for k, v in evaluation(tables).items() if k[2] == source}


def restored(kav, tmp, data, store, by=""):
    """The current model of RESTORE=store evaluated on data (EVAL: Uno and the IPCW AUC with
    perturbation standard errors, which perturb the stored coefficients), and Harrell's C with
    its standard error."""
    out = {}
    for i, conc in enumerate((EVAL, "concordance=harrell(se)")):
        tabs, _ = run(kav, tmp, f"proc survroc data={data} restore={store} {conc};\n{by}  model time*status(1);\nrun;\n")
        out.update({(i,) + k: v for k, v in evaluation(tabs).items()})
    return out


def r_coefficients(fits, method):
    """R's lung Cox coefficients of `method` as COEF= rows (term names mapped to kav's)."""
    out = []
    with open(fits, newline="", encoding="utf-8") as f:
        for r in csv.DictReader(f):
            if r["case"] != "lung" or r["method"] != method or r["stat"] != "Estimate":
                continue
            term = r["term"]
            if "_c" in term:  # a factor level: R names it ph.ecog_c0, kav "ph_ecog 0"
                var, level = term.split("_c", 1)
                term = var.replace(".", "_") + " " + level
            out.append((term.replace(".", "_"), float(r["value"])))
    if len(out) != 6:
        raise SystemExit(f"{len(out)} lung coefficients of {method} in {fits}")
    return out


LUNG_MODEL = "  class ph_ecog;\n  model time*status(1) = age sex ph_ecog wt_loss{opt};\n"


def r_peer(kav, tmp, fits):
    for method, ties in (("cox-breslow", "breslow"), ("cox-efron", "efron")):
        tabs, _ = run(kav, tmp, f"proc hazfit data=kavhelp.lung store=t.fitted show=fit;\n"
                                + LUNG_MODEL.format(opt=f" / ties={ties} covb") + "run;\n")
        write_cov(os.path.join(tmp, "v.csv"), tables_named(tabs, "CovB"))
        write_csv(os.path.join(tmp, "b.csv"), ["Parameter", "Estimate"], r_coefficients(fits, method))
        _, log = run(kav, tmp, f"""
proc modelstore data=kavhelp.lung coef=t.b cov=t.v store=t.given type=cox ties={ties};
{LUNG_MODEL.format(opt='')}run;
""")
        if "1054-818" not in log:
            FAULTS.append(f"{method}: no note 1054-818 on the written store\n{log}")
        compare(restored(kav, tmp, "kavhelp.lung", "t.given"), restored(kav, tmp, "kavhelp.lung", "t.fitted"), 1e-9,
                f"R's {method} coefficients against HAZFIT (RESTORE=)")
        tabs, _ = run(kav, tmp, f"""proc survroc data=kavhelp.lung {EVAL};
  model time*status(1);
  roc 'Fitted' source=t.fitted;
  roc 'Given' source=t.given;
run;
""")
        compare(by_source(tabs, "Given"), by_source(tabs, "Fitted"), 1e-9, f"R's {method} coefficients against HAZFIT (SOURCE=)")


ROUND_TRIP = """
  class sex e;
  effect s = spline(age / naturalcubic knotmethod=equal(3));
  effect p = polynomial(wt_loss / degree=2);
  model time*status(1) = s p sex e sex*e{opt};
"""


def round_trip(kav, tmp):
    # The lung data sorted by a BY variable of two groups (institutions up to 10 and the others).
    with open(os.path.join(SAMPLES, "lung.csv"), encoding="utf-8") as f:
        data = list(csv.DictReader(f))
    for r in data:
        r["grp"] = "1" if r["inst"] not in ("", "NA") and float(r["inst"]) <= 10 else "2"
        # ECOG 3 (one patient) joined to 2, so that every group has each crossing of sex and e.
        r["e"] = r["ph.ecog"] if r["ph.ecog"] in ("", "NA") else str(min(int(float(r["ph.ecog"])), 2))
    data.sort(key=lambda r: r["grp"])
    with open(os.path.join(tmp, "d.csv"), "w", newline="", encoding="utf-8") as f:
        w = csv.DictWriter(f, fieldnames=list(data[0].keys()))
        w.writeheader()
        w.writerows(data)
    for proc, opt, extra in (("hazfit", " / ties=efron covb", "type=cox ties=efron"),
                             ("aftfit", " / dist=weibull covb", "type=aft dist=weibull")):
        tabs, _ = run(kav, tmp, f"proc {proc} data=t.d store=t.fitted outest=t.b show=fit;\n  by grp;\n"
                                + ROUND_TRIP.format(opt=opt) + "run;\n")
        write_cov(os.path.join(tmp, "v.csv"), tables_named(tabs, "CovB"), by=["1", "2"])
        run(kav, tmp, f"""
proc modelstore data=t.d coef=t.b cov=t.v store=t.given {extra};
  by grp;
{ROUND_TRIP.format(opt='')}run;
""")
        compare(restored(kav, tmp, "t.d", "t.given", "  by grp;\n"), restored(kav, tmp, "t.d", "t.fitted", "  by grp;\n"),
                0.0, f"{proc} round trip")


R_FITS = r"""
library(survival)
d <- read.csv(file.path(Sys.getenv("KAV_SAMPLES"), "lung.csv"))
d$ph.ecog <- relevel(factor(d$ph.ecog), ref = "3")
kav_name <- function(n) gsub(":", "", gsub(".", "_", n, fixed = TRUE), fixed = TRUE)
out <- function(fit, stem) {
  b <- coef(fit)
  write.csv(data.frame(Parameter = kav_name(names(b)), Estimate = unname(b)), paste0(stem, "b.csv"), row.names = FALSE)
  k <- length(b)
  v <- vcov(fit)[1:k, 1:k]
  colnames(v) <- paste0("Col", seq_len(k))
  write.csv(data.frame(Parameter = kav_name(rownames(v)), v), paste0(stem, "v.csv"), row.names = FALSE)
}
out(coxph(Surv(time, status == 2) ~ age + sex + ph.ecog + wt.loss, data = d, ties = "efron"), "cox")
w <- survreg(Surv(time, status == 2) ~ age + sex + ph.ecog + wt.loss, data = d, dist = "weibull")
out(w, "aft")
cat(sprintf("%.17g\n", w$scale), file = "scale.txt")
"""


def r_vcov(kav, tmp):
    if shutil.which("Rscript") is None:
        print("modelstore_check: Rscript not found, R's own fits are not checked")
        return
    p = subprocess.run(["Rscript", "-e", R_FITS], cwd=tmp, capture_output=True, text=True,
                       env=dict(os.environ, KAV_SAMPLES=SAMPLES), timeout=300)
    if p.returncode != 0:
        print("modelstore_check: R's survival package did not run, R's own fits are not checked\n" + p.stderr[-500:])
        return
    with open(os.path.join(tmp, "scale.txt"), encoding="utf-8") as f:
        scale = f.read().strip()
    for stem, proc, opt, given in (("cox", "hazfit", " / ties=efron", "type=cox ties=efron"),
                                   ("aft", "aftfit", " / dist=weibull", f"type=aft dist=weibull scale={scale}")):
        run(kav, tmp, f"""proc {proc} data=kavhelp.lung store=t.fitted show=fit;
{LUNG_MODEL.format(opt=opt)}run;
proc modelstore data=kavhelp.lung coef=t.{stem}b cov=t.{stem}v store=t.given {given};
{LUNG_MODEL.format(opt='')}run;
""")
        compare(restored(kav, tmp, "kavhelp.lung", "t.given"), restored(kav, tmp, "kavhelp.lung", "t.fitted"), 1e-9,
                f"R's {stem} fit and covariance against {proc}")


def fixed_coefficients(kav, tmp):
    run(kav, tmp, "proc hazfit data=kavhelp.lung outest=t.b show=fit;\n" + LUNG_MODEL.format(opt="")
        + "  output out=t.lp xbeta=lp;\nrun;\n")
    with open(os.path.join(SAMPLES, "lung.csv"), encoding="utf-8") as f:
        data = list(csv.DictReader(f))
    with open(os.path.join(tmp, "lp.csv"), encoding="utf-8") as f:
        lp = list(csv.DictReader(f))
    for r, s in zip(data, lp):
        r["lp"] = s["lp"]
    with open(os.path.join(tmp, "d.csv"), "w", newline="", encoding="utf-8") as f:
        w = csv.DictWriter(f, fieldnames=list(data[0].keys()))
        w.writeheader()
        w.writerows(data)
    _, log = run(kav, tmp, f"""
proc modelstore data=t.d coef=t.b store=t.given;
{LUNG_MODEL.format(opt='')}run;
""")
    if "1054-819" not in log:
        FAULTS.append(f"no note 1054-819 on a store without covariance\n{log}")
    plain = {}
    for i, conc in enumerate((EVAL, "concordance=harrell(se)")):
        tabs, _ = run(kav, tmp, f"proc survroc data=t.d {conc};\n  model time*status(1);\n  roc 'Model' pred=lp;\nrun;\n")
        plain.update({(i,) + k: v for k, v in evaluation(tabs).items()})
    compare(restored(kav, tmp, "t.d", "t.given"), plain, 1e-12, "fixed coefficients against the linear predictor")


def robust_outest(kav, tmp):
    tabs, _ = run(kav, tmp, "proc hazfit data=kavhelp.lung store=t.fitted outest=t.b show=fit;\n"
                  + LUNG_MODEL.format(opt=" / ties=efron covb robust") + "run;\n")
    pe = {r["Parameter"]: r for r in rows(tabs, "ParameterEstimates")}
    with open(os.path.join(tmp, "b.csv"), newline="", encoding="utf-8") as f:
        est = list(csv.DictReader(f))
    if not est or list(est[0].keys())[:5] != ["Parameter", "DF", "Estimate", "StdErr", "RobustStdErr"]:
        FAULTS.append(f"robust OUTEST=: columns {list(est[0].keys()) if est else None}")
        return
    for r in est:
        want = pe[r["Parameter"]]
        for col in ("Estimate", "StdErr", "RobustStdErr"):
            if r["DF"] == "0":
                continue
            close(f"robust OUTEST= {r['Parameter']} {col}", float(r[col]), want[col], 1e-12 * max(1.0, abs(want[col])))
    write_cov(os.path.join(tmp, "v.csv"), tables_named(tabs, "CovB"))
    run(kav, tmp, "proc modelstore data=kavhelp.lung coef=t.b cov=t.v store=t.given type=cox ties=efron;\n"
        + LUNG_MODEL.format(opt="") + "run;\n")
    compare(restored(kav, tmp, "kavhelp.lung", "t.given"), restored(kav, tmp, "kavhelp.lung", "t.fitted"), 0.0,
            "a ROBUST fit's OUTEST= given back")


def main():
    kav = os.path.abspath(sys.argv[1])
    fits = sys.argv[2]
    for check in (lambda t: r_peer(kav, t, fits), lambda t: round_trip(kav, t), lambda t: r_vcov(kav, t),
                  lambda t: fixed_coefficients(kav, t), lambda t: robust_outest(kav, t)):
        with tempfile.TemporaryDirectory() as tmp:
            check(tmp)
    if FAULTS:
        print("\n".join(FAULTS[:40]))
        sys.exit(1)
    print("modelstore_check: all checks passed")


if __name__ == "__main__":
    main()
