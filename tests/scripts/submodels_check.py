#!/usr/bin/env python3
"""ROC sub-models of PROC HAZFIT and PROC AFTFIT against independent routes to the same numbers.

On lung, the model age sex ph_ecog wt_loss (ph_ecog a CLASS variable) with the sub-model
'No ECOG' (age sex wt_loss):
- the sub-model's estimates equal a direct HAZFIT fit of age sex wt_loss on the rows the full
  model used (the rows with every model variable present), to 1e-6;
- its Harrell and Uno concordance and its AUC(t) equal those of its linear predictor given as
  PRED= to PROC SURVROC (the plain predictor path);
- the Uno and AUC differences full against sub-model equal the differences of the two, and the
  standard errors are the same in a second run with the same seeds;
- a statement naming every effect (1054-215), one naming an unknown effect (1054-210) and one in
  PROC SURVROC each give their warning while the rest of the step runs;
- a sub-model that does not converge (PROC AFTFIT, DIST=GAMMA, MAXITER=2: the model converges,
  the sub-model of wt_loss alone does not) is warned about and left out, the other sub-models'
  tables are produced and the step ends with status 0;
- PLOTS=AUCDIFF of a step with sub-models draws, in the HTML report, one curve per pair of the
  "AUCDiff" table with a point per row and its confidence band.

usage: submodels_check.py KAV
"""
import csv
import os
import re
import sys
import tempfile

from kav_json import SAMPLES, run_script

AT = "(180 365 730)"


def run(kav, tmp, text, html=None):
    return run_script(kav, tmp, f"libname t '{tmp}';\n" + text,
                      ["--html", html] if html else [])


def table(tables, name, nth=0):
    found = [t for t in tables if t["name"] == name]
    if len(found) <= nth:
        raise SystemExit(f"no table {name} (#{nth}); tables: {[t['name'] for t in tables]}")
    return found[nth]["rows"]


FAULTS = []


def close(what, got, want, tol):
    if got is None or want is None or abs(got - want) > tol:
        FAULTS.append(f"{what}: {got} against {want}")


def main():
    kav = os.path.abspath(sys.argv[1])
    with tempfile.TemporaryDirectory() as tmp:
        # The rows the full model uses: every model variable present.
        with open(os.path.join(SAMPLES, "lung.csv"), encoding="utf-8") as f:
            rows = [r for r in csv.DictReader(f)
                    if all(r[k] not in ("", "NA") for k in ("time", "status", "age", "sex", "ph.ecog", "wt.loss"))]
        full = f"""
proc hazfit data=kavhelp.lung concordance=uno(se tau=730 seed=11 nsamples=80)
            rocoptions(method=ipcw auc at={AT});
  class ph_ecog;
  model time*status(1) = age sex ph_ecog wt_loss;
  roc 'No ECOG' AGE sex Wt_Loss;
  roc 'Everything' age sex ph_ecog wt_loss;
  roc 'Unknown' age karnofsky;
run;
"""
        tabs, log = run(kav, tmp, full)
        for code, label in (("1054-215", "Everything"), ("1054-210", "Unknown")):
            if not any(code in line and label in line for line in log.splitlines()):
                FAULTS.append(f"no warning {code} for {label}")
        sub = {r["Parameter"]: r for r in table(tabs, "SubModelEstimates")}
        if sorted(sub) != ["age", "sex", "wt_loss"]:
            FAULTS.append(f"sub-model parameters {sorted(sub)}")
        # The direct fit on the same rows.
        with open(os.path.join(tmp, "used.csv"), "w", newline="", encoding="utf-8") as f:
            w = csv.DictWriter(f, fieldnames=list(rows[0].keys()) + ["lp"])
            w.writeheader()
            for r in rows:
                r = dict(r)
                r["lp"] = repr(sum(float(sub[k]["Estimate"]) * float(r[c])
                                   for k, c in (("age", "age"), ("sex", "sex"), ("wt_loss", "wt.loss"))))
                w.writerow(r)
        direct, _ = run(kav, tmp, f"""
proc hazfit data=t.used concordance=uno(se tau=730 seed=11 nsamples=80) rocoptions(method=ipcw auc at={AT});
  model time*status(1) = age sex wt_loss;
run;
""")
        # Scored as a sub-model or fitted as the step's own model, the same seeds give the same
        # perturbation standard errors.
        own = {r["Source"]: r for r in table(tabs, "Concordance")}["No ECOG"]
        close("Uno standard error against the direct fit", own["StdErr"], table(direct, "Concordance")[0]["StdErr"], 1e-12)
        for r in table(direct, "ParameterEstimates"):
            close(f"estimate {r['Parameter']}", sub[r["Parameter"]]["Estimate"], r["Estimate"], 1e-6)
            close(f"standard error {r['Parameter']}", sub[r["Parameter"]]["StdErr"], r["StdErr"], 1e-6)
        # Its linear predictor through the plain predictor path.
        plain, _ = run(kav, tmp, f"""
proc survroc data=t.used concordance=uno(tau=730) rocoptions(method=ipcw auc at={AT});
  model time*status(1);
  roc 'LP' pred=lp;
run;
""")
        conc = {r["Source"]: r["Estimate"] for r in table(tabs, "Concordance")}
        close("Uno concordance", conc.get("No ECOG"), table(plain, "Concordance")[0]["Estimate"], 1e-9)
        # Harrell's concordance the same way.
        hfull, _ = run(kav, tmp, full.replace("concordance=uno(se tau=730 seed=11 nsamples=80)", "concordance=harrell"))
        hplain, _ = run(kav, tmp, f"""
proc survroc data=t.used concordance=harrell;
  model time*status(1);
  roc 'LP' pred=lp;
run;
""")
        hconc = {r["Source"]: r["Estimate"] for r in table(hfull, "Concordance")}
        close("Harrell concordance", hconc.get("No ECOG"), table(hplain, "Concordance")[0]["Estimate"], 1e-9)
        auc = {(r["Source"], r["Time"]): r["Estimate"] for r in table(tabs, "AUC")}
        for r in table(plain, "AUC"):
            close(f"AUC at {r['Time']}", auc.get(("No ECOG", r["Time"])), r["Estimate"], 1e-9)
        # Differences full against sub-model, twice with the same seeds.
        diff = f"""
proc hazfit data=kavhelp.lung concordance=uno(se diff tau=730 seed=11 nsamples=80)
            rocoptions(method=ipcw aucdiff cl at={AT} seed=5 nsamples=80);
  class ph_ecog;
  model time*status(1) = age sex ph_ecog wt_loss;
  roc 'No ECOG' age sex wt_loss;
run;
"""
        d1, _ = run(kav, tmp, diff)
        d2, _ = run(kav, tmp, diff)
        cd = table(d1, "ConcordanceDiff")
        if len(cd) != 1:
            FAULTS.append(f"ConcordanceDiff rows {cd}")
        else:
            sign = 1 if cd[0]["Source"] == "No ECOG" else -1
            close("Uno difference", sign * cd[0]["Estimate"], conc["No ECOG"] - conc["Model"], 1e-9)
            se = cd[0]["StdErr"]
            if not (se > 0):
                FAULTS.append(f"Uno difference standard error {se}")
        ad = table(d1, "AUCDiff")
        if len(ad) != 3:
            FAULTS.append(f"AUCDiff rows {ad}")
        for r in ad:
            want = auc[("No ECOG", r["Time"])] - auc[("Model", r["Time"])]
            sign = 1 if r["Pair"].startswith("No ECOG") else -1
            close(f"AUC difference at {r['Time']}", sign * r["Estimate"], want, 1e-9)
            if not (r["StdErr"] > 0):
                FAULTS.append(f"AUC difference standard error {r['StdErr']}")
        if table(d1, "ConcordanceDiff") != table(d2, "ConcordanceDiff") or table(d1, "AUCDiff") != table(d2, "AUCDiff"):
            FAULTS.append("the difference tables differ between two runs with the same seeds")
        # PROC AFTFIT: the sub-model keeps the intercept and has its own scale; scored as a
        # sub-model or fitted directly on the same rows, the same seeds give the same tables.
        opts = f"concordance=uno(se tau=730 seed=11 nsamples=60) rocoptions(method=ipcw auc cl at={AT} seed=3 nsamples=40)"
        asub, _ = run(kav, tmp, f"""
proc aftfit data=kavhelp.lung {opts};
  class ph_ecog;
  model time*status(1) = age sex ph_ecog wt_loss / dist=weibull;
  roc 'No ECOG' age sex wt_loss;
run;
""")
        adir, _ = run(kav, tmp, f"""
proc aftfit data=t.used {opts};
  model time*status(1) = age sex wt_loss / dist=weibull;
run;
""")
        aest = {r["Parameter"]: r for r in table(asub, "SubModelEstimates")}
        for r in table(adir, "ParameterEstimates"):
            if r["Parameter"] in ("Intercept", "age", "sex", "wt_loss", "Scale"):
                close(f"AFT estimate {r['Parameter']}", aest.get(r["Parameter"], {}).get("Estimate"), r["Estimate"], 1e-6)
        mine = {r["Source"]: r for r in table(asub, "Concordance")}.get("No ECOG", {})
        other = table(adir, "Concordance")[0]
        close("AFT Uno concordance", mine.get("Estimate"), other["Estimate"], 1e-9)
        close("AFT Uno standard error", mine.get("StdErr"), other["StdErr"], 1e-9)
        asauc = {r["Time"]: r for r in table(asub, "AUC") if r["Source"] == "No ECOG"}
        for r in table(adir, "AUC"):
            close(f"AFT AUC at {r['Time']}", asauc.get(r["Time"], {}).get("Estimate"), r["Estimate"], 1e-9)
            close(f"AFT AUC standard error at {r['Time']}", asauc.get(r["Time"], {}).get("StdErr"), r["StdErr"], 1e-9)
        # A sub-model that does not converge is left out; the others run.
        nc, log = run(kav, tmp, """
proc aftfit data=kavhelp.lung concordance=harrell;
  class ph_ecog;
  model time*status(1) = age sex ph_ecog wt_loss / dist=gamma maxiter=2;
  roc 'No ECOG' age sex wt_loss;
  roc 'Wt' wt_loss;
  roc 'ECOG' ph_ecog;
run;
""")
        if not any("did not converge" in line and "Wt" in line for line in log.splitlines()):
            FAULTS.append("no warning for the sub-model that does not converge")
        if not any("1054-211" in line and "Wt" in line for line in log.splitlines()):
            FAULTS.append("no 1054-211 for the sub-model that does not converge")
        if [r["Source"] for r in table(nc, "Concordance")] != ["No ECOG", "ECOG", "Model"]:
            FAULTS.append(f"sources with a sub-model left out: {[r['Source'] for r in table(nc, 'Concordance')]}")
        subs = sorted({r["Source"] for t in nc if t["name"] == "SubModelEstimates" for r in t["rows"]})
        if subs != ["ECOG", "No ECOG"]:
            FAULTS.append(f"sub-model estimate tables {subs}")
        # The AUC difference graph: a curve and a band per pair, a point per row.
        html = os.path.join(tmp, "g.html")
        g, _ = run(kav, tmp, """
proc hazfit data=kavhelp.lung rocoptions(method=ipcw cl seed=5 nsamples=20) plots=aucdiff;
  class ph_ecog;
  model time*status(1) = age sex ph_ecog wt_loss;
  roc 'No ECOG' age sex wt_loss;
  roc 'ECOG only' ph_ecog;
run;
""", html=html)
        with open(html, encoding="utf-8") as f:
            page = f.read()
        rows = {}
        for r in table(g, "AUCDiff"):
            pair = " ".join(r["Pair"].split())  # the table pads the first label
            rows[pair] = rows.get(pair, 0) + 1
        if sorted(rows) != sorted(["No ECOG - ECOG only", "No ECOG - Model", "ECOG only - Model"]):
            FAULTS.append(f"AUCDiff pairs {sorted(rows)}")
        for pair, n in rows.items():
            for kind, points in (("curve", n), ("band", 2 * n)):
                found = re.findall(rf'<path class="{kind}" data-group="{re.escape(pair)}"[^>]* d="([^"]*)"', page)
                if len(found) != 1 or len(re.findall(r"[ML]", found[0])) != points:
                    FAULTS.append(f"AUC difference graph: {kind} of {pair}: {[len(re.findall(r'[ML]', d)) for d in found]} points, want {points}")
        # SURVROC has no fitted model: the statement is ignored and the predictor evaluated.
        sr, log = run(kav, tmp, """
proc survroc data=kavhelp.lung concordance=harrell;
  model time*status(1);
  roc 'Sub' age sex;
  roc 'Age' pred=age;
run;
""")
        if "PROC SURVROC fits no model" not in log:
            FAULTS.append("no warning for a sub-model statement in SURVROC")
        if [r["Source"] for r in table(sr, "Concordance")] != ["Age"]:
            FAULTS.append("SURVROC did not evaluate the other predictor")
    for f in FAULTS:
        print(f)
    return 1 if FAULTS else 0


if __name__ == "__main__":
    sys.exit(main())
