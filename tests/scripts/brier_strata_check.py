#!/usr/bin/env python3
"""BRIER(...) of a stratified Cox model (STRATA) end to end: HAZFIT's own fit and its store.

- veteran, karno age trt with a baseline per cell type, TIES=EFRON and BRESLOW: the Brier
  scores of the model and of the null model (the pooled Kaplan-Meier), their standard errors
  and IPA at 30, 90 and 180 days equal riskRegression's Score (data/reference_brier_strata.csv)
  to 1e-8, and the model's (stratified) calibration slope on its own rows is 1;
- the model fitted on the odd rows and stored (STORE=), evaluated by SURVROC (ROC SOURCE=) on
  the even rows: riskRegression's Score of that fit on those rows, to 1e-8;
- the store restored (RESTORE=) on the rows it was fitted on gives HAZFIT's own BRIER OUT=;
- FREQ w equals the rows replicated w times, BY equals the subsets run on their own, and the
  store of the BY fit restored BY groups gives the fit's numbers;
- rows of a cell type the store does not know (and a missing one) are left out with warning
  1054-880: the same numbers as the data without those rows.

usage: brier_strata_check.py KAV
"""
import csv
import os
import sys
import tempfile

from kav_json import HERE, SAMPLES, run_script

FAULTS = []
TABLES = ("BrierScore", "IntegratedBrier", "CalibrationSummary", "CalibrationSlope")
AT = "at=(30 90 180)"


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


def same_tables(what, a, b, names=TABLES, tol=1e-10):
    for name in names:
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


def veteran():
    with open(os.path.join(SAMPLES, "veteran.csv"), encoding="utf-8") as f:
        return list(csv.DictReader(f))


FIELDS = ["trt", "celltype", "time", "status", "karno", "age"]


def write(path, rows, fields=FIELDS):
    with open(path, "w", newline="", encoding="utf-8") as f:
        w = csv.DictWriter(f, fieldnames=fields, extrasaction="ignore")
        w.writeheader()
        w.writerows(rows)


def peer_values():
    want = {}
    with open(os.path.join(HERE, "..", "..", "data", "reference_brier_strata.csv"), encoding="utf-8") as f:
        for r in csv.DictReader(line for line in f if not line.startswith("#")):
            want[(r["case"], r["model"], r["stat"], float(r["t"]))] = float(r["value"])
    return want


def check_brier(what, rows, case, model, want):
    for r in rows:
        name = "null" if r["Source"].startswith("Null") else model
        t = float(r["Time"])
        close(f"{what} {name} Brier {t}", r["Brier"], want[(case, name, "Brier", t)], 1e-8)
        close(f"{what} {name} SE {t}", r["StdErr"], want[(case, name, "BrierSE", t)], 1e-8)
        if name != "null":
            close(f"{what} IPA {t}", r["IPA"], want[(case, name, "IPA", t)], 1e-8)
    if len(rows) != 6:
        FAULTS.append(f"{what}: {len(rows)} Brier rows, not 6")


def peers(kav, tmp, want):
    for ties in ("efron", "breslow"):
        tabs, _ = run_script(kav, tmp, f"""
proc hazfit data=kavhelp.veteran brier({AT} se calibration);
  strata celltype;
  model time*status(0) = karno age trt / ties={ties};
run;
""")
        check_brier(f"HAZFIT {ties}", tables(tabs, "BrierScore")[0], "veteran", f"cox-{ties}", want)
        for r in tables(tabs, "CalibrationSlope")[0]:
            close(f"{ties} stratified calibration slope", r["Slope"], 1.0, 1e-6)


def stored(kav, tmp, want):
    rows = veteran()
    odd, even = rows[0::2], rows[1::2]
    write(os.path.join(tmp, "odd.csv"), odd)
    write(os.path.join(tmp, "even.csv"), even)
    # Even rows with cell types the store does not know (and a missing one): left out.
    strange = [dict(r) for r in even]
    for i in (3, 17, 40):
        strange[i]["celltype"] = "mesothelial"
    strange[25]["celltype"] = ""
    write(os.path.join(tmp, "strange.csv"), strange)
    write(os.path.join(tmp, "known.csv"), [r for i, r in enumerate(strange) if i not in (3, 17, 40, 25)])
    brier = f"brier({AT} se calibration tau=150 out=t.{{}})"
    tabs, log = run_script(kav, tmp, f"""libname t '{tmp}';
proc hazfit data='odd.csv' store=t.strat {brier.format("fitted")};
  strata celltype;
  model time*status(0) = karno age trt / ties=efron;
run;
proc survroc data='odd.csv' restore=t.strat concordance {brier.format("restored")};
  model time*status(0);
run;
proc survroc data='even.csv' concordance {brier.format("external")};
  model time*status(0);
  roc 'Cox' source=t.strat;
run;
proc survroc data='strange.csv' concordance {brier.format("strange")};
  model time*status(0);
  roc 'Cox' source=t.strat;
run;
proc survroc data='known.csv' concordance {brier.format("known")};
  model time*status(0);
  roc 'Cox' source=t.strat;
run;
proc survroc data='even.csv' concordance {brier.format("withstrata")};
  strata celltype;
  model time*status(0);
  roc 'Cox' source=t.strat;
run;
""")
    brier_tables = tables(tabs, "BrierScore")
    if len(brier_tables) != 6:
        FAULTS.append(f"stored: {len(brier_tables)} Brier tables, not 6")
        return
    check_brier("SOURCE= on new rows", brier_tables[2], "veteran_even", "cox-efron", want)

    def out_rows(name):
        with open(os.path.join(tmp, name + ".csv"), encoding="utf-8") as f:
            return list(csv.DictReader(f))

    def same_out(what, a, b, tol):
        if len(a) != 6 or len(a) != len(b):
            FAULTS.append(f"{what}: {len(a)} and {len(b)} rows")
        for x, y in zip(a, b):
            for k in x:
                if k == "Source" or x[k] == y[k]:
                    continue
                if x[k] == "" or y[k] == "":
                    FAULTS.append(f"{what}: {x['Source']} {x['Time']} {k}: {x[k]!r} against {y[k]!r}")
                else:
                    close(f"{what}: {x['Source']} {x['Time']} {k}", float(y[k]), float(x[k]), tol, rel=True)

    same_out("restored on its fitting rows", out_rows("fitted"), out_rows("restored"), 1e-12)
    same_out("unknown strata left out", out_rows("known"), out_rows("strange"), 1e-12)
    # A STRATA statement in the evaluating step groups the concordance pairs only: each row's
    # predicted survival still comes from the store's own strata.
    same_out("STRATA beside BRIER", out_rows("external"), out_rows("withstrata"), 0)
    if "1054-880) BRIER: 4 observations have a stratum that the model store T.STRAT does not know" not in log:
        FAULTS.append("unknown strata: no warning 1054-880 counting the 4 rows")


def freq_and_by(kav, tmp):
    rows = veteran()
    for i, r in enumerate(rows):
        r["w"] = str(1 + (i * 5) % 3)
        r["grp"] = "1" if float(r["age"]) < 60 else "2"
    fields = FIELDS + ["w", "grp"]
    step = """libname t '{tmp}';
proc hazfit data='{data}' {store}brier(at=(30 90 180) se diff tau=200 calibration groups=3 out=t.{out});
{extra}  strata celltype;
  model time*status(0) = karno age trt / ties=breslow;
run;
"""
    write(os.path.join(tmp, "f.csv"), rows, fields)
    write(os.path.join(tmp, "r.csv"), [r for r in rows for _ in range(int(r["w"]))], fields)
    def fmt(data, extra, store="", out="pe"):
        return step.format(tmp=tmp, data=data, extra=extra, store=store, out=out)
    a, _ = run_script(kav, tmp, fmt("f.csv", "  freq w;\n"), what="FREQ")
    b, _ = run_script(kav, tmp, fmt("r.csv", ""), what="replicated")
    same_tables("FREQ against replicated rows", a, b)
    by = sorted(rows, key=lambda r: int(r["grp"]))
    write(os.path.join(tmp, "by.csv"), by, fields)
    whole, _ = run_script(kav, tmp, fmt("by.csv", "  by grp;\n", store="store=t.bys ", out="byfit"), what="BY")
    parts = []
    for s in ("1", "2"):
        write(os.path.join(tmp, f"s{s}.csv"), [r for r in by if r["grp"] == s], fields)
        t, _ = run_script(kav, tmp, fmt(f"s{s}.csv", ""), what=f"subset {s}")
        parts.extend(t)
    same_tables("BY groups against subsets", whole, parts)
    # The store of the BY fit keeps each group's strata: restored BY groups on the same rows, it
    # gives the fitting step's numbers group by group.
    restored, _ = run_script(kav, tmp, f"""libname t '{tmp}';
proc survroc data='by.csv' restore=t.bys concordance
             brier(at=(30 90 180) se diff tau=200 calibration groups=3 out=t.byrest);
  by grp;
  model time*status(0);
run;
""", what="BY store restored")
    same_tables("BY store restored against the BY fit", whole, restored)


def main():
    kav = os.path.abspath(sys.argv[1])
    want = peer_values()
    with tempfile.TemporaryDirectory() as tmp:
        peers(kav, tmp, want)
        stored(kav, tmp, want)
        freq_and_by(kav, tmp)
    if FAULTS:
        print("\n".join(FAULTS[:40]))
        print(f"{len(FAULTS)} faults")
        return 1
    print("brier_strata_check: all checks hold")
    return 0


if __name__ == "__main__":
    sys.exit(main())
