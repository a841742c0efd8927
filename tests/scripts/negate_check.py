#!/usr/bin/env python3
"""ROC PRED=x / NEGATE against a data column holding -x, for every estimator and output.

usage: negate_check.py KAV

Lung with two more columns, the negated Karnofsky score and the negated ECOG score (its zeros
written as "-0.0"), is analysed twice per case: once with `/ NEGATE` on the original columns,
once with the negated columns, under the same labels. The two JSON documents (tables, graph data,
log) and the output data sets must be identical. Without a label a negated predictor is called
"-variable".
"""
import csv
import json
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SAMPLES = os.environ.get("KAV_SAMPLES", os.path.join(ROOT, "data", "kavhelp"))

# (name, PROC options, output data sets the options write)
CASES = [
    ("Harrell with standard error", "concordance=harrell(se)", []),
    ("Uno with perturbation standard error",
     "concordance=uno(se seed=11 nsamples=40 tau=730)", []),
    ("Uno differences", "concordance=uno(se diff seed=11 nsamples=40 tau=730)", []),
    ("IPCW AUC, limits, differences, curves",
     "rocoptions(method=ipcw at=(180 365 730) auc aucdiff iauc cl seed=7 nsamples=40 "
     "outroc='roc.csv') plots=roc", ["roc.csv"]),
    ("IPCW AUC over every event time", "rocoptions(method=ipcw outauc='auc.csv') plots=auc",
     ["auc.csv"]),
    ("Recursive", "rocoptions(method=recursive at=(180 365) auc aucdiff iauc outroc='roc.csv')",
     ["roc.csv"]),
    ("KM", "rocoptions(method=km at=(180 365) auc iauc outroc='roc.csv')", ["roc.csv"]),
    ("NNE", "rocoptions(method=nne at=(180 365) auc iauc outroc='roc.csv')", ["roc.csv"]),
]

NEGATED = """proc survroc data='lung.csv' {opts};
  model time*status(1);
  roc 'Karnofsky' pred=ph_karno / negate;
  roc 'ECOG' pred=ph_ecog / negate;
  roc 'Age' pred=age;
run;
"""
COLUMNS = """proc survroc data='lung.csv' {opts};
  model time*status(1);
  roc 'Karnofsky' pred=neg_karno;
  roc 'ECOG' pred=neg_ecog;
  roc 'Age' pred=age;
run;
"""


def write_lung(path):
    with open(os.path.join(SAMPLES, "lung.csv"), newline="") as f:
        rows = list(csv.reader(f))
    head = [h.replace(".", "_") for h in rows[0]]
    karno, ecog = head.index("ph_karno"), head.index("ph_ecog")

    def neg(text):
        return "" if text == "" else f"{-float(text):.1f}"  # 0 is written as -0.0

    with open(path, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(head + ["neg_karno", "neg_ecog"])
        for r in rows[1:]:
            w.writerow(r + [neg(r[karno]), neg(r[ecog])])


def run(kav, tmp, script, outputs):
    with open(os.path.join(tmp, "s.kav"), "w") as f:
        f.write(script)
    for o in outputs:
        if os.path.exists(os.path.join(tmp, o)):
            os.remove(os.path.join(tmp, o))
    proc = subprocess.run([kav, "s.kav", "--json", "out.json", "--quiet"], cwd=tmp,
                          capture_output=True, text=True, timeout=600)
    if not os.path.exists(os.path.join(tmp, "out.json")):
        raise SystemExit(f"exit status {proc.returncode}, no JSON document\n{proc.stderr}")
    with open(os.path.join(tmp, "out.json")) as f:
        doc = json.load(f)
    for entry in doc["log"]:
        entry["text"] = re.sub(r"used [0-9.]+ seconds", "used <t> seconds", entry["text"])
    files = {}
    for o in outputs:
        with open(os.path.join(tmp, o)) as f:
            files[o] = f.read()
    return proc.returncode, doc, files


def first_table(doc, name):
    return next(t for t in doc["tables"] if t["name"] == name)


def main():
    kav = os.path.abspath(sys.argv[1])
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        write_lung(os.path.join(tmp, "lung.csv"))
        for name, opts, outputs in CASES:
            ra, a, fa = run(kav, tmp, NEGATED.format(opts=opts), outputs)
            rb, b, fb = run(kav, tmp, COLUMNS.format(opts=opts), outputs)
            if ra != 0 or rb != 0:
                failures.append(f"{name}: exit status {ra} with NEGATE, {rb} with the columns")
                continue
            if not a["tables"]:
                failures.append(f"{name}: no table")
            for part in ("tables", "graphs", "log"):
                if a.get(part) != b.get(part):
                    failures.append(f"{name}: the {part} differ")
            for o in outputs:
                if fa[o] != fb[o]:
                    failures.append(f"{name}: {o} differs")

        # Negation turns Harrell's C into 1 - C, and an unlabelled negated variable is "-name".
        _, plain, _ = run(kav, tmp, "proc survroc data='lung.csv' concordance;\n"
                          "  model time*status(1);\n  roc pred=ph_karno;\n"
                          "  roc pred=ph_karno / negate;\nrun;\n", [])
        rows = first_table(plain, "Concordance")["rows"]
        if [r["Source"] for r in rows] != ["ROC1", "-ph_karno"]:
            failures.append(f"sources {[r['Source'] for r in rows]}, expected ROC1, -ph_karno")
        elif abs(rows[0]["Estimate"] + rows[1]["Estimate"] - 1) > 1e-12:
            failures.append(f"C {rows[0]['Estimate']} and of the negation {rows[1]['Estimate']}"
                            " do not add up to 1")
    for f in failures:
        print("FAIL:", f)
    print(f"{len(CASES) + 1} cases, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
