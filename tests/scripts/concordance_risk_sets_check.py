#!/usr/bin/env python3
"""Harrell's concordance with STRATA and MODEL (start, stop) against R's survival::concordance.

The reference values are in data/reference_concordance.csv (its header names the R call of each
case; tests/scripts/concordance_risk_sets.R writes them). PROC HAZFIT's own fits (veteran
stratified by cell type, heart in (start, stop] form) and PROC SURVROC on variables must give
R's counts exactly (our NTiesT is R's tied.y + tied.xy: every pair of events at one time) and
the estimate and standard error to 1e-10; Harrell's difference of two predictors with its
standard error likewise. Then: FREQ equals replicated rows, BY groups equal the subsets, and
the evaluations that do not take such data are refused by name.

usage: concordance_risk_sets_check.py KAV DATA_DIR
"""
import csv
import os
import subprocess
import sys
import tempfile

from kav_json import SAMPLES, run_script

TOL = 1e-10


def reference(data_dir):
    ref = {}
    with open(os.path.join(data_dir, "reference_concordance.csv"), encoding="utf-8") as f:
        for row in csv.DictReader(line for line in f if not line.startswith("#")):
            ref.setdefault(row["case"], {})[row["stat"]] = float(row["value"])
    return ref


def concordance_rows(tables, name="Concordance"):
    return [(t.get("by", ""), r) for t in tables if t["name"] == name for r in t["rows"]]


def main():
    kav = os.path.abspath(sys.argv[1])
    data_dir = os.path.abspath(sys.argv[2])
    heart = os.path.join(data_dir, "heart.csv")
    ref = reference(data_dir)
    faults = []

    def same_counts(case, row):
        want = ref[case]
        got = (row["NConc"], row["NDisc"], row["NTiesX"], row["NTiesT"])
        exp = (want["concordant"], want["discordant"], want["tied.x"], want["tied.y"] + want["tied.xy"])
        if got != exp:
            faults.append(f"{case}: counts {got}, R {exp}")
        for col, stat in (("Estimate", "concordance"), ("StdErr", "stderr")):
            if abs(row[col] - want[stat]) > TOL:
                faults.append(f"{case}: {col} {row[col]!r}, R {want[stat]!r}")
        print(f"{case}: {got} C={row['Estimate']:.15g} SE={row['StdErr']:.15g}")

    with tempfile.TemporaryDirectory() as tmp:
        tabs, _ = run_script(kav, tmp, f"""
proc hazfit data=kavhelp.veteran concordance=harrell(se);
  strata celltype;
  model time*status(0) = karno age trt / ties=efron;
run;
proc hazfit data='{heart}' concordance=harrell(se);
  model (start, stop)*event(0) = age year surgery transplant / ties=efron;
run;
proc survroc data=kavhelp.veteran concordance=harrell(se);
  strata celltype;
  model time*status(0);
  roc 'karno' pred=karno;
run;
proc survroc data='{heart}' concordance=harrell(se);
  model (start, stop)*event(0);
  roc 'age' pred=age;
run;
proc survroc data='{heart}' concordance=harrell(se diff);
  strata surgery;
  model (start, stop)*event(0);
  roc 'age' pred=age;
  roc 'year' pred=year / negate;
run;
""")
        rows = concordance_rows(tabs)
        cases = ["veteran_strata_celltype", "heart_startstop", "veteran_karno_strata", "heart_age_startstop",
                 "heart_age_startstop_strata"]
        if len(rows) != 6:
            raise SystemExit(f"expected 6 Concordance rows, got {len(rows)}")
        for case, (_, row) in zip(cases, rows):
            same_counts(case, row)
        diff = concordance_rows(tabs, "ConcordanceDiff")
        want = ref["heart_age_year_strata_diff"]
        d = diff[0][1] if diff else None
        if d is None or abs(d["Estimate"] - want["difference"]) > TOL or abs(d["StdErr"] - want["stderr"]) > TOL:
            faults.append(f"heart_age_year_strata_diff: {d}, R {want}")
        else:
            print(f"heart_age_year_strata_diff: {d['Estimate']:.15g} SE={d['StdErr']:.15g}")
        notes = [n for t in tabs if t["name"] == "Concordance" for n in t.get("notes", [])]
        if not any("within the strata of celltype" in n for n in notes) or not any("start < t <= stop" in n for n in notes):
            faults.append(f"the Concordance tables do not say how the pairs were formed: {notes}")

        # FREQ equals replicated rows; BY groups equal their subsets.
        with open(heart, encoding="utf-8") as f:
            lines = f.read().splitlines()
        freq_path, rep_path = os.path.join(tmp, "heart_f.csv"), os.path.join(tmp, "heart_rep.csv")
        with open(freq_path, "w", encoding="utf-8") as ff, open(rep_path, "w", encoding="utf-8") as fr:
            ff.write(lines[0] + ',"f"\n')
            fr.write(lines[0] + "\n")
            for i, line in enumerate(lines[1:]):
                k = 1 + i % 3
                ff.write(f"{line},{k}\n")
                fr.write((line + "\n") * k)
        step = """
proc survroc data='{data}' concordance=harrell(se);
  {freq} strata surgery;
  model (start, stop)*event(0);
  roc 'age' pred=age;
  roc 'year' pred=year;
run;
"""
        a, _ = run_script(kav, tmp, step.format(data=freq_path, freq="freq f;"))
        b, _ = run_script(kav, tmp, step.format(data=rep_path, freq=""))
        if concordance_rows(a) != concordance_rows(b):
            faults.append(f"FREQ differs from replicated rows:\n{concordance_rows(a)}\n{concordance_rows(b)}")
        by, _ = run_script(kav, tmp, """
proc survroc data=kavhelp.veteran concordance=harrell(se);
  by trt; strata celltype; model time*status(0); roc 'karno' pred=karno;
run;
""")
        subsets = []
        for trt in (1, 2):
            t, _ = run_script(kav, tmp, f"""
proc survroc data=kavhelp.veteran(where=(trt = {trt})) concordance=harrell(se);
  strata celltype; model time*status(0); roc 'karno' pred=karno;
run;
""")
            subsets += [r for _, r in concordance_rows(t)]
        if [r for _, r in concordance_rows(by)] != subsets:
            faults.append(f"BY groups differ from their subsets:\n{concordance_rows(by)}\n{subsets}")

        # Refused by name, before any output: every AUC(t) estimator, Uno's concordance, ROC
        # sub-models of a stratified fit.
        env = dict(os.environ, KAV_SAMPLES=SAMPLES)
        refusals = [(f"proc survroc data='{heart}' rocoptions(method={m} at=100); model (start, stop)*event(0); roc pred=age; run;",
                     f"METHOD={m} does not take (start, stop] rows") for m in ("RECURSIVE", "IPCW", "KM", "NNE", "HZ")]
        refusals += [
            ("proc survroc data=kavhelp.veteran concordance=uno; strata celltype; model time*status(0); roc pred=karno; run;",
             "Uno's concordance (CONCORDANCE=UNO) does not take strata (STRATA celltype)"),
            ("proc survroc data=kavhelp.veteran plots=auc; strata celltype; model time*status(0); roc pred=karno; run;",
             "does not take strata (STRATA celltype)"),
            ("proc hazfit data=kavhelp.veteran concordance; strata celltype; model time*status(0) = karno age; roc karno; run;",
             "ROC statements of sub-models are not built for strata (STRATA celltype)"),
        ]
        for text, expect in refusals:
            path = os.path.join(tmp, "r.kav")
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
            p = subprocess.run([kav, path, "--quiet"], cwd=tmp, env=env, capture_output=True, text=True, timeout=600)
            if p.returncode == 0 or expect not in p.stderr:
                faults.append(f"not refused by name ({expect}): exit {p.returncode}\n{p.stderr}")
    if faults:
        raise SystemExit("\n".join(faults))
    print("ok")


if __name__ == "__main__":
    main()
