#!/usr/bin/env python3
"""Stored models of the reference fits score their data like the reference implementations.

usage: reference_fits_test.py KAV KAV_REFSTORES FITS.csv

kav-refstores writes one store per case and method of FITS.csv (Cox and AFT models fitted by
R's survival package on lung, veteran and pbc); each store is then evaluated with ROC SOURCE=
on its own data:
- Harrell's C equals the reference (survival::concordance) to 1e-9;
- Uno's C at the reference tau equals the reference (survC1, which sums in single precision)
  to 2e-6 (the store source itself equals its plain linear predictor to 1e-9);
- every table value of the store source equals that of its linear predictor computed here
  from the coefficients (negated for AFT models) and given as a PRED= variable, to 1e-9: the
  IPCW AUC of timeROC differs from ours at tied event times by definition (see
  peers/lung_age.txt), so the AUC is checked through this plain oracle instead.
A second run evaluates the Cox stores as the current model (RESTORE=) and must give the same
Harrell C.
"""
import csv
import json
import os
import subprocess
import sys
import tempfile

CASES = {
    "lung": {"model": "time*status(1)", "tau": 730},
    "veteran": {"model": "time*status(0)", "tau": 180},
    "pbc": {"model": "time*status(0 1)", "tau": 3000},
}
TOL = 1e-9
TOL_UNO = 2e-6  # survC1 sums in single precision (peers/lung_age.txt); pbc Cox needs 1.1e-6
MODELS = {
    "lung": ["age", "sex", "ph.ecog", "wt.loss"],
    "veteran": ["trt", "celltype", "karno", "diagtime", "age", "prior"],
    "pbc": ["age", "sex", "edema", "bili", "albumin", "protime"],
}


def read_terms(path):
    terms = {}
    with open(path, newline="") as f:
        for row in csv.DictReader(f):
            if row["stat"] == "Estimate" and row["term"] not in ("Scale", "Log(scale)", ""):
                terms.setdefault((row["case"], row["method"]), {})[row["term"]] = float(row["value"])
    return terms


def level_text(v):
    try:
        return "%g" % float(v)
    except ValueError:
        return v


def write_with_predictors(case, terms, data_dir, out):
    """The case's data with one column per model: the linear predictor (risk oriented)."""
    with open(os.path.join(data_dir, case + ".csv"), newline="") as f:
        rows = list(csv.DictReader(f))
    cols = {}
    for (c, method), t in terms.items():
        if c != case:
            continue
        name = "lp_" + method.replace("-", "_")
        sign = -1.0 if method.startswith("aft") else 1.0
        vals = []
        for r in rows:
            if any(r[v] in ("", "NA") for v in MODELS[case]):
                vals.append("")
                continue
            eta = 0.0
            for term, b in t.items():
                if term == "(Intercept)":
                    eta += b
                elif "_c" in term:
                    var, lev = term.split("_c", 1)
                    eta += b if level_text(r[var]) == lev else 0.0
                else:
                    eta += b * float(r[term])
            vals.append(repr(sign * eta))
        cols[name] = vals
    names = list(rows[0].keys()) + sorted(cols)
    with open(out, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(names)
        for i, r in enumerate(rows):
            w.writerow([r[n] for n in rows[0].keys()] + [cols[n][i] for n in sorted(cols)])


def read_reference(path):
    ref = {}
    with open(path, newline="") as f:
        for row in csv.DictReader(f):
            key = (row["case"], row["method"])
            r = ref.setdefault(key, {"auc": {}})
            if row["stat"] == "HarrellC":
                r["harrell"] = float(row["value"])
            elif row["stat"] == "UnoC_tau":
                r["uno"] = float(row["value"])
            elif row["stat"] == "AUC_IPCW":
                r["auc"][float(row["term"].split("=")[1])] = float(row["value"])
    return ref


def run(kav, script, workdir):
    path = os.path.join(workdir, "s.kav")
    out = os.path.join(workdir, "s.json")
    with open(path, "w") as f:
        f.write(script)
    p = subprocess.run([kav, path, "--quiet", "--json", out], capture_output=True, text=True)
    if p.returncode != 0:
        raise AssertionError("kav failed (%d): %s" % (p.returncode, p.stderr))
    with open(out) as f:
        return json.load(f)["tables"]


def main():
    kav, tool, fits = sys.argv[1:4]
    ref = read_reference(fits)
    failures = []
    with tempfile.TemporaryDirectory() as d:
        p = subprocess.run([tool, fits, d], capture_output=True, text=True)
        if p.returncode != 0:
            print(p.stderr)
            return 1
        terms = read_terms(fits)
        data_dir = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "data", "kavhelp")
        for case in CASES:
            write_with_predictors(case, terms, data_dir, os.path.join(d, case + ".csv"))
        for (case, method), r in sorted(ref.items()):
            store = "%s_%s" % (case, method.replace("-", "_"))
            c = CASES[case]
            times = " ".join("%g" % t for t in sorted(r["auc"]))
            script = (
                "libname rs '%s';\n"
                "proc survroc data=rs.%s concordance=harrell rocoptions(method=ipcw auc at=(%s));\n"
                "  model %s;\n  roc 'M' source=rs.%s;\n  roc 'LP' pred=lp_%s;\nrun;\n"
                "proc survroc data=rs.%s concordance=uno(tau=%d);\n  model %s;\n  roc 'M' source=rs.%s;\n"
                "  roc 'LP' pred=lp_%s;\nrun;\n"
            ) % (d, case, times, c["model"], store, method.replace("-", "_"), case, c["tau"], c["model"], store,
                 method.replace("-", "_"))
            tables = run(kav, script, d)
            conc = [t for t in tables if t["name"] == "Concordance"]
            auc = [t for t in tables if t["name"] == "AUC"][0]
            got = {"harrell": conc[0]["rows"][0]["Estimate"], "uno": conc[1]["rows"][0]["Estimate"]}
            for k, tol in (("harrell", TOL), ("uno", TOL_UNO)):
                if abs(got[k] - r[k]) > tol:
                    failures.append("%s %s: %s %.12f, reference %.12f" % (case, method, k, got[k], r[k]))
                    print("  (oracle %s: %.12f)" % (k, [x for x in conc[0 if k == "harrell" else 1]["rows"] if x["Source"] == "LP"][0]["Estimate"]))
            for t in [conc[0], conc[1], auc]:
                rows = t["rows"]
                model = [x for x in rows if x["Source"] == "M"]
                oracle = [x for x in rows if x["Source"] == "LP"]
                if len(model) != len(oracle) or not model:
                    failures.append("%s %s: %s has %d model rows and %d oracle rows" % (case, method, t["name"], len(model), len(oracle)))
                    continue
                for a, b in zip(model, oracle):
                    for col, v in a.items():
                        if isinstance(v, float) and abs(v - b[col]) > TOL:
                            failures.append("%s %s: %s %s %.12f, oracle %.12f" % (case, method, t["name"], col, v, b[col]))
            if method.startswith("cox"):
                script = (
                    "libname rs '%s';\nproc survroc data=rs.%s restore=rs.%s concordance=harrell;\n"
                    "  model %s;\nrun;\n") % (d, case, store, c["model"])
                tables = run(kav, script, d)
                est = [t for t in tables if t["name"] == "Concordance"][0]["rows"][0]["Estimate"]
                if abs(est - r["harrell"]) > TOL:
                    failures.append("%s %s: RESTORE= Harrell %.12f, reference %.12f" % (case, method, est, r["harrell"]))
    for f in failures:
        print("FAIL", f)
    print("%d models checked, %d differences" % (len(ref), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
