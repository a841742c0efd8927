#!/usr/bin/env python3
"""BRIER(...) of PROC HAZFIT and AFTFIT end to end, against independent routes to the numbers.

- lung, age sex ph_ecog wt_loss (ph_ecog CLASS), TIES=EFRON and BRESLOW: the Brier scores of the
  model and the null model, their standard errors and IPA at 180, 365, 730 days equal
  riskRegression's Score (data/reference_brier.csv) to 1e-8 (standard errors 1e-6 relative),
  and the model's calibration slope on its own rows is 1;
- FREQ w equals the rows replicated w times: every number of every prediction-error table;
- BY grp (age below 63 or not) equals the two subsets run on their own;
- a Cox model stored by HAZFIT and restored by SURVROC on the rows it was fitted on gives the
  fitting step's own numbers; evaluated by SURVROC (ROC SOURCE=) on other rows it gives the
  definition evaluated here from the fit's Efron baseline hazard (formed here from the fitted
  linear predictors) and the new rows' linear predictors; a store without the baseline hazard
  (as stores were written before it was kept) gives a warning and no numbers for that source;
- AFTFIT DIST=WEIBULL: the Brier scores equal the definition evaluated here from the fitted
  linear predictors (OUTPUT XBETA=) and scale (OUTEST=), with the censoring Kaplan-Meier formed
  here (events before censorings at a tie).

usage: brier_check.py KAV
"""
import csv
import math
import os
import sqlite3
import sys
import tempfile

from kav_json import HERE, SAMPLES, run_script

FAULTS = []
TABLES = ("BrierScore", "BrierDiff", "IntegratedBrier", "Calibration", "CalibrationSummary", "CalibrationSlope")


def close(what, got, want, tol, rel=False):
    if got is None or want is None:
        if got is not want:
            FAULTS.append(f"{what}: {got} against {want}")
        return
    scale = abs(want) if rel else 1.0
    if abs(got - want) > tol * scale:
        FAULTS.append(f"{what}: {got} against {want}")


def tables(tabs, name):
    return [t["rows"] for t in tabs if t["name"] == name]


def same_tables(what, a, b, tol=1e-10):
    for name in TABLES:
        ta, tb = tables(a, name), tables(b, name)
        if len(ta) != len(tb) or not ta:
            FAULTS.append(f"{what}: {name} appears {len(ta)} and {len(tb)} times")
            continue
        for k, (ra, rb) in enumerate(zip(ta, tb)):
            if len(ra) != len(rb):
                FAULTS.append(f"{what}: {name}#{k} has {len(ra)} and {len(rb)} rows")
                continue
            for i, (x, y) in enumerate(zip(ra, rb)):
                for key in x:
                    u, v = x[key], y.get(key)
                    if isinstance(u, (int, float)) and isinstance(v, (int, float)):
                        close(f"{what}: {name}#{k} row {i} {key}", u, v, tol, rel=True)
                    elif u != v:
                        FAULTS.append(f"{what}: {name}#{k} row {i} {key}: {u} against {v}")


def lung_rows(keys):
    with open(os.path.join(SAMPLES, "lung.csv"), encoding="utf-8") as f:
        return [r for r in csv.DictReader(f) if all(r[k] not in ("", "NA") for k in keys)]


def write(path, rows, fields):
    with open(path, "w", newline="", encoding="utf-8") as f:
        w = csv.DictWriter(f, fieldnames=fields, extrasaction="ignore")
        w.writeheader()
        w.writerows(rows)


def peers(kav, tmp):
    want = {}
    with open(os.path.join(HERE, "..", "..", "data", "reference_brier.csv"), encoding="utf-8") as f:
        for r in csv.DictReader(f):
            want[(r["model"], r["stat"], float(r["t"]))] = float(r["value"])
    for ties in ("efron", "breslow"):
        tabs, _ = run_script(kav, tmp, f"""
proc hazfit data=kavhelp.lung brier(at=(180 365 730) se calibration);
  class ph_ecog;
  model time*status(1) = age sex ph_ecog wt_loss / ties={ties};
run;
""")
        for r in tables(tabs, "BrierScore")[0]:
            model = "null" if r["Source"].startswith("Null") else f"cox-{ties}"
            t = float(r["Time"])
            close(f"{ties} {model} Brier {t}", r["Brier"], want[(model, "Brier", t)], 1e-8)
            close(f"{ties} {model} SE {t}", r["StdErr"], want[(model, "BrierSE", t)], 1e-6, rel=True)
            if model != "null":
                close(f"{ties} IPA {t}", r["IPA"], want[(model, "IPA", t)], 1e-8)
        # On the rows it was fitted on, a Cox model's own linear predictor has slope 1.
        for r in tables(tabs, "CalibrationSlope")[0]:
            close(f"{ties} calibration slope of {r['Source']}", r["Slope"], 1.0, 1e-6)


STEP = """proc hazfit data='{data}' brier(at=(180 365 600) se diff tau=700 calibration groups=3);
{extra}  model time*status(1) = age sex / ties=efron;
  roc 'Age' age;
run;
"""


def freq_and_by(kav, tmp):
    rows = lung_rows(("time", "status", "age", "sex"))
    for i, r in enumerate(rows):
        r["w"] = str(1 + (i * 7) % 3)
        r["grp"] = "1" if float(r["age"]) < 63 else "2"
    fields = ["time", "status", "age", "sex", "w", "grp"]
    write(os.path.join(tmp, "f.csv"), rows, fields)
    write(os.path.join(tmp, "r.csv"), [r for r in rows for _ in range(int(r["w"]))], fields)
    a, _ = run_script(kav, tmp, STEP.format(data="f.csv", extra="  freq w;\n"))
    b, _ = run_script(kav, tmp, STEP.format(data="r.csv", extra=""))
    same_tables("FREQ against replicated rows", a, b)
    by = sorted(rows, key=lambda r: int(r["grp"]))
    write(os.path.join(tmp, "by.csv"), by, fields)
    whole, _ = run_script(kav, tmp, STEP.format(data="by.csv", extra="  by grp;\n"))
    parts = []
    for s in ("1", "2"):
        write(os.path.join(tmp, f"s{s}.csv"), [r for r in by if r["grp"] == s], fields)
        t, _ = run_script(kav, tmp, STEP.format(data=f"s{s}.csv", extra=""))
        parts.extend(t)
    same_tables("BY groups against subsets", whole, parts)


def censoring_km(time, event):
    """G(s) (strictly=False) or G(s-) (strictly=True): the censoring Kaplan-Meier, events
    leaving first at a tie."""
    n = len(time)
    cens = sorted({time[i] for i in range(n) if event[i] == 0})

    def g(s, strictly):
        out = 1.0
        for c in cens:
            if (c >= s) if strictly else (c > s):
                break
            at_risk = sum(1 for i in range(n) if time[i] > c or (time[i] == c and event[i] == 0))
            out *= 1 - sum(1 for i in range(n) if time[i] == c and event[i] == 0) / at_risk
        return out
    return g


def brier_by_definition(time, event, surv, t):
    """The IPCW Brier score at t of predicted survival surv[i] = S(t | row i)."""
    g = censoring_km(time, event)
    gt = g(t, False)
    total = 0.0
    for i in range(len(time)):
        if time[i] <= t and event[i]:
            total += surv[i] ** 2 / g(time[i], True)
        elif time[i] > t:
            total += (1 - surv[i]) ** 2 / gt
    return total / len(time)


def weibull(kav, tmp):
    tabs, _ = run_script(kav, tmp, f"""libname t '{tmp}';
proc aftfit data=kavhelp.lung outest=t.est brier(at=(180 365) se);
  model time*status(1) = age sex / dist=weibull;
  output out=t.xb xbeta=xb;
run;
""")
    with open(os.path.join(tmp, "est.csv"), encoding="utf-8") as f:
        sigma = [float(r["Estimate"]) for r in csv.DictReader(f) if r["Parameter"] == "_SCALE_"][0]
    with open(os.path.join(tmp, "xb.csv"), encoding="utf-8") as f:
        xb = [float(r["xb"]) for r in csv.DictReader(f)]
    rows = lung_rows(("time", "status", "age", "sex"))
    time = [float(r["time"]) for r in rows]
    event = [1 if r["status"] == "2" else 0 for r in rows]
    n = len(rows)

    got = {float(r["Time"]): r["Brier"] for r in tables(tabs, "BrierScore")[0] if r["Source"] == "Model"}
    for t in (180.0, 365.0):
        surv = [math.exp(-math.exp((math.log(t) - xb[i]) / sigma)) for i in range(n)]
        close(f"Weibull Brier {t}", got.get(t), brier_by_definition(time, event, surv, t), 1e-7)



def efron_baseline(time, event, xb):
    """The Efron-type baseline cumulative hazard at the linear predictor's mean, as R's survfit
    gives it for a coxph fit with ties = "efron": at an event time with d events,
    dH = sum_{l<d} 1 / (sum_R r - l/d sum_D r), r = exp(xb - mean)."""
    centre = sum(xb) / len(xb)
    r = [math.exp(x - centre) for x in xb]
    steps = []
    for t in sorted({time[i] for i in range(len(time)) if event[i]}):
        risk = sum(r[i] for i in range(len(time)) if time[i] >= t)
        dead = [i for i in range(len(time)) if time[i] == t and event[i]]
        rd = sum(r[i] for i in dead)
        d = len(dead)
        steps.append((t, sum(1 / (risk - l / d * rd) for l in range(d))))
    def cumhaz(s):
        return sum(h for (u, h) in steps if u <= s)
    return centre, cumhaz


BRIER_STEP = "brier(at=(180 365 540) se calibration groups=3 out=t.{out})"


def stored(kav, tmp):
    keys = ("time", "status", "age", "sex", "ph.ecog")
    rows = lung_rows(keys)
    fields = list(keys)
    fit_rows, new_rows = rows[0::2], rows[1::2]
    write(os.path.join(tmp, "fitrows.csv"), fit_rows, fields)
    write(os.path.join(tmp, "newrows.csv"), new_rows, fields)
    tabs, _ = run_script(kav, tmp, f"""libname t '{tmp}';
proc hazfit data='fitrows.csv' store=t.cox {BRIER_STEP.format(out="fitted")};
  model time*status(1) = age sex ph_ecog / ties=efron;
  output out=t.xbfit xbeta=xb;
run;
proc survroc data='fitrows.csv' restore=t.cox concordance {BRIER_STEP.format(out="restored")};
  model time*status(1);
run;
proc survroc data='newrows.csv' concordance {BRIER_STEP.format(out="external").replace(" out=", " plots out=")};
  model time*status(1);
  roc 'Cox' source=t.cox;
  roc 'Age' pred=age;
  output out=t.xbnew xbeta=xb;
run;
""")

    def out_rows(name):
        with open(os.path.join(tmp, name + ".csv"), encoding="utf-8") as f:
            return list(csv.DictReader(f))

    fitted, restored = out_rows("fitted"), out_rows("restored")
    if len(fitted) != 6 or len(fitted) != len(restored):
        FAULTS.append(f"stored model: {len(fitted)} rows fitted, {len(restored)} restored")
    for a, b in zip(fitted, restored):
        for k in a:
            if k == "Source" or a[k] == b[k]:
                continue
            if a[k] == "" or b[k] == "":
                FAULTS.append(f"stored model: {a['Source']} {a['Time']} {k}: {a[k]!r} against {b[k]!r}")
            else:
                close(f"stored model: {a['Source']} {a['Time']} {k}", float(b[k]), float(a[k]), 1e-12, rel=True)
    # The stored model on rows it never saw, against the definition.
    def column(name):
        with open(os.path.join(tmp, name + ".csv"), encoding="utf-8") as f:
            return [float(r["xb"]) for r in csv.DictReader(f)]
    centre, cumhaz = efron_baseline([float(r["time"]) for r in fit_rows],
                                    [r["status"] == "2" for r in fit_rows], column("xbfit"))
    xb_new = column("xbnew")
    time = [float(r["time"]) for r in new_rows]
    event = [r["status"] == "2" for r in new_rows]
    external = [r for r in out_rows("external") if r["Source"] == "Cox"]
    if len(external) != 3:
        FAULTS.append(f"stored model on new rows: {len(external)} rows for the source Cox")
    for r in external:
        t = float(r["Time"])
        surv = [math.exp(-cumhaz(t) * math.exp(x - centre)) for x in xb_new]
        close(f"stored model on new rows: Brier {t}", float(r["Brier"]), brier_by_definition(time, event, surv, t), 1e-9)
    # PLOTS: the Brier score over time passes through the table's values at the AT= times, and
    # the calibration plot holds the calibration table's groups.
    listed = {(r["Source"], r["Time"]): r["Brier"] for r in tables(tabs, "BrierScore")[-1]}
    curve = {(r["Source"], r["Time"]): r["Brier"] for r in tables(tabs, "BrierCurve")[-1]} if tables(tabs, "BrierCurve") else {}
    for key, value in listed.items():
        close(f"Brier curve at {key}", curve.get(key), value, 1e-12)
    if len(curve) <= len(listed):
        FAULTS.append(f"Brier curve: {len(curve)} points, no more than the {len(listed)} of the table")
    cal = tables(tabs, "Calibration")[-1]
    plot = tables(tabs, "CalibrationCurve")[-1] if tables(tabs, "CalibrationCurve") else []
    if sorted((r["Predicted"], r["Observed"]) for r in cal if r.get("Observed") is not None) != \
            sorted((r["FN"], r["TP"]) for r in plot):
        FAULTS.append("calibration plot: its points are not the calibration table's groups")
    if any(r["Source"] == "Age" for r in out_rows("external")):
        FAULTS.append("stored model on new rows: the predictor variable Age has prediction-error rows")

    # A store as written before the baseline hazard was kept: no seal, no BaseHazard member.
    old = os.path.join(tmp, "old.kst")
    with open(os.path.join(tmp, "cox.kst"), "rb") as f, open(old, "wb") as g:
        g.write(f.read())
    db = sqlite3.connect(old)
    db.execute("DELETE FROM member WHERE CAST(name AS TEXT) = 'BaseHazard'")
    db.execute("DROP TABLE store_seal")
    db.execute("PRAGMA user_version = 0")
    db.commit()
    db.close()
    tabs, log = run_script(kav, tmp, f"""libname t '{tmp}';
proc survroc data='newrows.csv' concordance {BRIER_STEP.format(out="old")};
  model time*status(1);
  roc 'Old' source=t.old;
run;
""")
    if "1054-508" not in log:
        FAULTS.append("a store without the baseline hazard: no warning 1054-508")
    if tables(tabs, "BrierScore"):
        FAULTS.append("a store without the baseline hazard: a Brier score table was made")
    if os.path.exists(os.path.join(tmp, "old.csv")):
        FAULTS.append("a store without the baseline hazard: BRIER OUT= was written")


def main():
    kav = os.path.abspath(sys.argv[1])
    with tempfile.TemporaryDirectory() as tmp:
        peers(kav, tmp)
        freq_and_by(kav, tmp)
        weibull(kav, tmp)
        stored(kav, tmp)
    if FAULTS:
        print("\n".join(FAULTS[:40]))
        print(f"{len(FAULTS)} faults")
        return 1
    print("brier_check: all checks hold")
    return 0


if __name__ == "__main__":
    sys.exit(main())
