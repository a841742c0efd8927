#!/usr/bin/env python3
"""PROC HAZFIT and PROC AFTFIT reproduce the reference fits, and their stores score like them.

usage: fit_reference_test.py KAV FITS.csv

For every case and method of FITS.csv (R's survival::coxph with Breslow and Efron ties, and
survreg with Weibull, exponential, lognormal and loglogistic distributions, on lung, veteran and
pbc) the model is fitted by the procedure, written with STORE=, and evaluated as the current model
of the fitting step. Checked:
- estimates to 1e-6 relative, standard errors to 1e-5 relative, -2 log likelihoods to 1e-8
  relative (AFT: the likelihood of the times, as survreg reports it), LR/score/Wald to 1e-6
  relative, the AFT scale to 1e-6 and the standard error of log(scale) to 1e-5;
- Harrell's C of the current model equals the reference to 1e-9; Uno's C to 2e-6 (survC1 sums
  in single precision);
- round trip: PROC SURVROC with ROC SOURCE= on the store gives the same Concordance and AUC
  tables as the current model of the fitting step (1e-12), and the same values as the linear
  predictor of the reference coefficients given as a PRED= variable (1e-9); the store made the
  current model with RESTORE= gives the same Harrell C;
- the IPCW AUC(t) of the reference linear predictor under TIMETIES=STRICT (timeROC's tie
  convention) equals timeROC's AUC_IPCW to 1e-8; under the default convention it differs where
  a failure or a censoring is tied with another failure.
"""
import csv
import math
import os
import sys
import tempfile

# The reference linear predictors as PRED= variables: the same data the store tests score.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "store"))
from reference_fits_test import read_terms, run, write_with_predictors  # noqa: E402

CASES = {
    "lung": {"model": "time*status(1) = age sex ph_ecog wt_loss", "class": "ph_ecog", "tau": 730},
    "veteran": {"model": "time*status(0) = trt celltype karno diagtime age prior", "class": "trt celltype",
                "tau": 180},
    "pbc": {"model": "time*status(0 1) = age sex edema bili albumin protime", "class": "sex edema",
            "tau": 3000},
}
OPTION = {"cox-breslow": ("hazfit", "ties=breslow"), "cox-efron": ("hazfit", "ties=efron"),
          "aft-weibull": ("aftfit", "dist=weibull"), "aft-exponential": ("aftfit", "dist=exponential"),
          "aft-lognormal": ("aftfit", "dist=lognormal"), "aft-loglogistic": ("aftfit", "dist=llogistic")}


def read_fits(path):
    ref = {}
    with open(path, newline="") as f:
        for row in csv.DictReader(f):
            r = ref.setdefault((row["case"], row["method"]), {"est": {}, "se": {}, "auc": {}, "stat": {}})
            v = float(row["value"])
            if row["stat"] == "Estimate":
                r["est"][row["term"]] = v
            elif row["stat"] == "StdErr":
                r["se"][row["term"]] = v
            elif row["stat"] == "AUC_IPCW":
                r["auc"][float(row["term"].split("=")[1])] = v
            else:
                r["stat"][row["stat"]] = v
    return ref


def label_of(term):
    """Our parameter label of an R term: 'ph.ecog_c0' -> 'ph_ecog 0', 'wt.loss' -> 'wt_loss'."""
    if term == "(Intercept)":
        return "Intercept"
    if "_c" in term:
        var, lev = term.split("_c", 1)
        return var.replace(".", "_") + " " + lev
    return term.replace(".", "_")


def rel(a, b):
    return abs(a - b) / max(abs(b), 1e-300)


def main():
    kav, fits = sys.argv[1:3]
    ref = read_fits(fits)
    data_dir = os.environ.get("KAV_SAMPLES") or os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "data", "kavhelp")
    failures = []
    checked = [0]

    def check(what, got, want, tol, relative=True):
        checked[0] += 1
        err = rel(got, want) if relative else abs(got - want)
        if not (err <= tol):
            failures.append("%s: %.12g, reference %.12g (error %.3g > %g)" % (what, got, want, err, tol))

    with tempfile.TemporaryDirectory() as d:
        for case in CASES:
            write_with_predictors(case, read_terms(fits), data_dir, os.path.join(d, case + ".csv"))
        for (case, method), r in sorted(ref.items()):
            proc, opt = OPTION[method]
            c = CASES[case]
            name = "%s_%s" % (case, method.replace("-", "_"))
            times = " ".join("%g" % t for t in sorted(r["auc"]))
            model = c["model"].split("=")[0].strip()
            script = (
                "libname rs '{d}';\n"
                "proc {proc} data=rs.{case} store=rs.{name} concordance=harrell rocoptions(method=ipcw auc at=({times}));\n"
                "  class {cls};\n  model {m} / {opt};\nrun;\n"
                "proc {proc} data=rs.{case} concordance=uno(tau={tau});\n"
                "  class {cls};\n  model {m} / {opt};\nrun;\n"
                "proc survroc data=rs.{case} concordance=harrell rocoptions(method=ipcw auc at=({times}));\n"
                "  model {model};\n  roc 'S' source=rs.{name};\n  roc 'LP' pred=lp_{lp};\nrun;\n"
                "proc survroc data=rs.{case} concordance=uno(tau={tau});\n"
                "  model {model};\n  roc 'S' source=rs.{name};\n  roc 'LP' pred=lp_{lp};\nrun;\n"
                "proc survroc data=rs.{case} restore=rs.{name} concordance=harrell;\n  model {model};\nrun;\n"
                "proc survroc data=rs.{case} rocoptions(method=ipcw auc at=({times}) timeties=strict);\n"
                "  model {model};\n  roc 'LP' pred=lp_{lp};\nrun;\n"
            ).format(d=d, proc=proc, case=case, name=name, times=times, cls=c["class"], m=c["model"], opt=opt,
                     tau=c["tau"], model=model, lp=method.replace("-", "_"))
            tables = run(kav, script, d)
            tag = "%s %s" % (case, method)
            byname = {}
            for t in tables:
                byname.setdefault(t["name"], []).append(t)
            pe = {row["Label"]: row for row in byname["ParameterEstimates"][0]["rows"]}
            for term, b in r["est"].items():
                if term == "Scale":
                    check(tag + " scale", pe["Scale"]["Estimate"], b, 1e-6)
                    continue
                row = pe[label_of(term)]
                check(tag + " estimate " + term, row["Estimate"], b, 1e-6)
            for term, s in r["se"].items():
                if term == "Log(scale)":
                    check(tag + " SE log(scale)", pe["Scale"]["StdErr"] / pe["Scale"]["Estimate"], s, 1e-5)
                    continue
                check(tag + " SE " + term, pe[label_of(term)]["StdErr"], s, 1e-5)
            if method.startswith("cox"):
                # Hazard-ratio limits as R's summary(coxph)$conf.int forms them: exp(b -/+ z se),
                # z = qnorm(0.975), from the reference estimate and standard error.
                for term, b in r["est"].items():
                    row, s = pe[label_of(term)], r["se"][term]
                    check(tag + " HR lower " + term, row["HRLowerCL"], math.exp(b - 1.959963984540054 * s), 1e-5)
                    check(tag + " HR upper " + term, row["HRUpperCL"], math.exp(b + 1.959963984540054 * s), 1e-5)
            fs = {row["Criterion"]: row for row in byname["FitStatistics"][0]["rows"]}
            if method.startswith("cox"):
                check(tag + " -2LogL", fs["-2 LOG L"]["WithCovariates"], r["stat"]["-2LogL"], 1e-8)
                check(tag + " -2LogL0", fs["-2 LOG L"]["WithoutCovariates"], r["stat"]["-2LogL0"], 1e-8)
                gt = {row["Test"]: row["ChiSq"] for row in byname["GlobalTests"][0]["rows"]}
                check(tag + " LR", gt["Likelihood Ratio"], r["stat"]["LR"], 1e-6)
                check(tag + " Score", gt["Score"], r["stat"]["Score"], 1e-6)
                check(tag + " Wald", gt["Wald"], r["stat"]["Wald"], 1e-6)
            else:
                check(tag + " -2LogL", fs["-2 Log Likelihood of time"]["Value"], r["stat"]["-2LogL"], 1e-8)
            nobs = {row["Label"]: row["N"] for row in byname["NObs"][0]["rows"]}
            check(tag + " n", nobs["Number of Observations Used"], r["stat"]["n"], 0, False)
            conc = byname["Concordance"]
            cur_h, cur_u = conc[0]["rows"], conc[1]["rows"]
            check(tag + " HarrellC", cur_h[0]["Estimate"], r["stat"]["HarrellC"], 1e-9, False)
            check(tag + " UnoC", cur_u[0]["Estimate"], r["stat"]["UnoC_tau"], 2e-6, False)
            # Round trip: the store scored by SURVROC equals the current model of the fit, and
            # the reference linear predictor.
            check(tag + " RESTORE= Harrell C vs current model", conc[4]["rows"][0]["Estimate"], cur_h[0]["Estimate"], 1e-12, False)
            cur_auc = byname["AUC"][0]["rows"]
            for cur, t in ((cur_h, conc[2]), (cur_u, conc[3]), (cur_auc, byname["AUC"][1])):
                s_rows = [x for x in t["rows"] if x["Source"] == "S"]
                lp_rows = [x for x in t["rows"] if x["Source"] == "LP"]
                if not (len(s_rows) == len(lp_rows) == len(cur)):
                    failures.append("%s: %s has %d store, %d oracle, %d current-model rows" %
                                    (tag, t["name"], len(s_rows), len(lp_rows), len(cur)))
                    continue
                for a, b, m in zip(s_rows, lp_rows, cur):
                    for col, v in a.items():
                        if isinstance(v, float) and col in m:
                            check("%s %s %s store vs current model" % (tag, t["name"], col), v, m[col], 1e-12, False)
                            check("%s %s %s store vs reference LP" % (tag, t["name"], col), v, b[col], 1e-9, False)
            strict = {x["Time"]: x["Estimate"] for x in byname["AUC"][2]["rows"] if x["Source"] == "LP"}
            for t, a in sorted(r["auc"].items()):
                if t not in strict:
                    failures.append("%s: no TIMETIES=STRICT AUC at t=%g" % (tag, t))
                    continue
                check("%s AUC(%g) TIMETIES=STRICT vs timeROC" % (tag, t), strict[t], a, 1e-8, False)
    for f in failures:
        print("FAIL", f)
    print("%d fits, %d values checked, %d differences" % (len(ref), checked[0], len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
