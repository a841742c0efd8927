#!/usr/bin/env python3
"""PROC AFTFIT with WEIGHT, STRATA (a scale per stratum) and ROBUST against R's survreg
(data/reference_aft_more.csv, whose header holds the R code), and the identities between these
inputs at the step: FREQ equals replicated rows, BY groups equal the fits of their subsets.

usage: aft_more_test.py KAV DATA_DIR

The tables are read from the JSON document: ParameterEstimates (coefficients by name; the Scale
rows in stratum order, whose StdErr is sigma times the standard error of log sigma, and whose
RobustStdErr likewise), FitStatistics (-2 log likelihood of the times, survreg's), the notes of
ROBUST, the OUTEST= rows of a stratified fit.
"""
import csv
import math
import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
from kav_json import run_script  # noqa: E402

failures = []

DISTS = {"weibull": "weibull", "exponential": "exponential", "lognormal": "lognormal",
         "loglogistic": "llogistic", "gaussian": "normal", "logistic": "logistic"}
LUNG = "age sex ph_karno"
VET = "karno age trt"

# case -> (data set, statements, model effects, MODEL options); the R call is in the file header.
CASES = {("lung_weights_" + r): ("d.lung_caseweights", "weight w;", LUNG, "dist=" + k) for r, k in DISTS.items()}
CASES.update({
    "veteran_strata_weibull": ("kavhelp.veteran", "strata celltype;", VET, "dist=weibull"),
    "veteran_strata_lognormal": ("kavhelp.veteran", "strata celltype;", VET, "dist=lognormal"),
    "lung_strata_sex_weibull": ("d.lung_caseweights", "strata sex;", "age ph_karno", "dist=weibull"),
    "lung_strata_sex_weights_loglogistic": ("d.lung_caseweights", "strata sex; weight w;", "age ph_karno",
                                            "dist=llogistic"),
    "lung_robust_weibull": ("d.lung_caseweights", "", LUNG, "dist=weibull robust"),
    "lung_robust_weights_lognormal": ("d.lung_caseweights", "weight w;", LUNG, "dist=lognormal robust"),
    "lung_cluster_inst_weibull": ("kavhelp.lung", "id inst;", LUNG, "dist=weibull robust"),
    "veteran_strata_cluster_celltype_weibull": ("kavhelp.veteran", "strata celltype; id celltype;", VET,
                                                "dist=weibull robust"),
})


def check(what, got, want, tol):
    err = abs(got - want) / max(abs(want), 1e-300)
    if not err <= tol:
        failures.append("%s: %.15g, reference %.15g (relative error %.3g > %g)" % (what, got, want, err, tol))


def tables_of(kav, tmp, script, what):
    tables, _ = run_script(kav, tmp, script, what=what)
    out = {}
    for t in tables:
        out.setdefault(t["name"], []).append(t)
    return out


def read_reference(path):
    ref = {}
    with open(path, newline="") as f:
        rows = [line for line in f if not line.startswith("#")]
    for row in csv.DictReader(rows):
        ref.setdefault(row["case"], {}).setdefault(row["stat"], {})[row["term"]] = float(row["value"])
    return ref


def m2logl_time(t):
    rows = {row["Criterion"]: row["Value"] for row in t["FitStatistics"][0]["rows"]}
    return rows.get("-2 Log Likelihood of time", rows.get("-2 Log Likelihood"))


def compare_case(kav, tmp, lib, case, ref):
    data, statements, effects, options = CASES[case]
    t = tables_of(kav, tmp, lib + "proc aftfit data=%s; %s\n  model time*status(%s) = %s / %s;\nrun;\n"
                  % (data, statements, "0" if "veteran" in data else "1", effects, options), case)
    rows = t["ParameterEstimates"][0]["rows"]
    coef = {r["Parameter"]: r for r in rows}
    scales = [r for r in rows if r["Parameter"] == "Scale" and r["DF"] == 1]
    robust = "robust" in options
    r = ref
    for term, b in r["Estimate"].items():
        if term.startswith("LogScale"):
            s = scales[int(term[len("LogScale"):]) - 1]
            check(case + " log scale " + term, math.log(s["Estimate"]), b, 1e-6)
            check(case + " SE of log scale " + term, s["StdErr"] / s["Estimate"], r["StdErr"][term], 1e-5)
            if robust:
                check(case + " robust SE of log scale " + term, s["RobustStdErr"] / s["Estimate"],
                      r["RobustStdErr"][term], 1e-5)
            continue
        name = term.replace(".", "_")
        check(case + " estimate " + term, coef[name]["Estimate"], b, 1e-6)
        check(case + " StdErr " + term, coef[name]["StdErr"], r["StdErr"][term], 1e-5)
        if robust:
            rse = coef[name]["RobustStdErr"]
            check(case + " RobustStdErr " + term, rse, r["RobustStdErr"][term], 1e-5)
            # The limits follow the robust standard error.
            check(case + " upper limit " + term, coef[name]["UpperCL"], coef[name]["Estimate"] + 1.959963984540054 * rse, 1e-9)
    n_scales = sum(1 for term in r["Estimate"] if term.startswith("LogScale"))
    if len(scales) != n_scales:
        failures.append("%s: %d Scale rows, %d expected" % (case, len(scales), n_scales))
    check(case + " -2LogL", m2logl_time(t), r["-2LogL"]["_model_"], 1e-7)
    notes = " ".join(str(n) for n in t["ParameterEstimates"][0].get("notes", []))
    if robust != ("robust (sandwich)" in notes):
        failures.append("%s: robust note %s (%r)" % (case, "missing" if robust else "unexpected", notes))
    if "strata" in statements and "in stratum 1" not in scales[0]["Label"]:
        failures.append("%s: the scale of stratum 1 is labelled %r" % (case, scales[0]["Label"]))


def estimates(t):
    return [(r["Parameter"], r.get("Label"), r.get("Estimate"), r.get("StdErr"), r.get("RobustStdErr"))
            for g in t["ParameterEstimates"] for r in g["rows"]]


def same(what, a, b, tol):
    ea, eb = estimates(a), estimates(b)
    if len(ea) != len(eb):
        failures.append("%s: %d rows against %d" % (what, len(ea), len(eb)))
        return
    for x, y in zip(ea, eb):
        if x[:2] != y[:2]:
            failures.append("%s: row %r against %r" % (what, x[:2], y[:2]))
        for k in (2, 3, 4):
            if x[k] is not None or y[k] is not None:
                check("%s %s %s" % (what, x[0], x[1]), x[k], y[k], tol)


def identities(kav, tmp):
    """FREQ f equals f copies of the row (with weights, strata and ROBUST: without an ID each
    replicate is its own cluster); BY trt equals the fits of the two subsets."""
    with open(os.path.join(os.environ.get("KAV_SAMPLES", ""), "veteran.csv"), newline="") as f:
        rows = list(csv.DictReader(f))
    names = list(rows[0].keys())

    def write(name, cols, out):
        with open(os.path.join(tmp, name + ".csv"), "w", newline="") as f:
            w = csv.writer(f)
            w.writerow(cols)
            w.writerows(out)

    counted = [[r[n] for n in names] + [1 + i % 3, 0.5 + (i % 5) * 0.25] for i, r in enumerate(rows)]
    write("counted", names + ["f", "w"], counted)
    write("copies", names + ["f", "w"], [row[:-2] + [1, row[-1]] for row in counted for _ in range(row[-2])])
    for trt in ("1", "2"):
        write("trt" + trt, names + ["f", "w"], [row for row in counted if row[0] == trt])
    step = ("libname t '%s';\nproc aftfit data=t.%%s; %%s\n  model time*status(0) = karno age / %%s;\nrun;\n" % tmp)
    for options in ("dist=weibull robust", "dist=lognormal robust", "dist=gamma"):
        by_freq = tables_of(kav, tmp, step % ("counted", "freq f; weight w; strata celltype;", options), "freq")
        by_rows = tables_of(kav, tmp, step % ("copies", "weight w; strata celltype;", options), "copies")
        # (GAMMA's shape derivatives are differences: its Newton stops within about 1e-6.)
        same("FREQ = replicated rows, " + options, by_freq, by_rows, 1e-5 if "gamma" in options else 1e-7)
        by = tables_of(kav, tmp, step % ("counted", "by trt; weight w; strata celltype;", options), "by")
        for k, trt in enumerate(("1", "2")):
            alone = tables_of(kav, tmp, step % ("trt" + trt, "weight w; strata celltype;", options), "trt " + trt)
            one = {"ParameterEstimates": [by["ParameterEstimates"][k]]}
            same("BY trt=%s = subset, %s" % (trt, options), one, alone, 1e-10)
    # OUTEST= of a stratified fit: _SCALE_1 ... in stratum order.
    tables_of(kav, tmp, step.replace("proc aftfit data=t.%s;", "proc aftfit data=t.%s outest=t.est;")
              % ("counted", "strata celltype;", "dist=weibull"), "outest")
    with open(os.path.join(tmp, "est.csv"), newline="") as f:
        params = [r["Parameter"] for r in csv.DictReader(f)]
    if params[-4:] != ["_SCALE_1", "_SCALE_2", "_SCALE_3", "_SCALE_4"]:
        failures.append("OUTEST= of a stratified fit: %r" % params)


def main():
    kav, data = sys.argv[1:3]
    ref = read_reference(os.path.join(data, "reference_aft_more.csv"))
    missing = set(ref) ^ set(CASES)
    if missing:
        failures.append("cases without a reference or without a script: %r" % sorted(missing))
    lib = "libname d '%s';\n" % data
    with tempfile.TemporaryDirectory() as tmp:
        for case in CASES:
            if case in ref:
                compare_case(kav, tmp, lib, case, ref[case])
        identities(kav, tmp)
    for f in failures:
        print("FAIL", f)
    if failures:
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
