#!/usr/bin/env python3
"""PROC HAZFIT's residuals (OUTPUT RESMART= RESDEV= RESSCH= RESSCO= WTRESSCH=) and its test of
proportional hazards (ZPH) end to end.

1. lung, age + sex + ph_karno, TIES=EFRON: R's figures (survival 3.5.3: residuals.coxph and
   cox.zph(transform = "km", terms = FALSE)): the martingale and deviance residuals' sums of
   squares (relative 1e-8) and first values (1e-8), the PHTest chi-squares and p-values (1e-6);
   the observation with a missing ph_karno has missing residuals; Schoenfeld residuals are
   missing exactly on the censored rows; the martingale residuals sum to 0.
2. BY and FREQ: a BY sex, FREQ w run against the same data with every row written w times and
   no FREQ: every row's residuals equal its replicates', and each group's PHTest (TRANSFORM=RANK)
   is the replicated data's.
3. BY groups with different parameters (a CLASS level absent from the second group): each
   group's residuals sit under its parameters' names, as in a run of that group alone.
4. Case weights, (start, stop] rows and strata together, with ROBUST and ID (heart, WEIGHT w,
   STRATA year > 3): every residual of every observation and the PHTest (TRANSFORM=KM) against
   R's (data/reference_cox_diagnostics.csv, whose header holds the R code); the score residuals
   are per observation, not summed over the ID's subjects. kav's estimates stop a little short
   of R's, so the residuals are compared to 1e-7 here (fit/ compares them at R's estimates to
   1e-8).
5. A missing or a zero weight leaves its observation out of a weighted (start, stop] fit: a note
   (1054-900) counts them, their residuals are missing, and the others' residuals and the
   PHTest are those of the data without them.

usage: cox_residuals_check.py KAV
"""
import csv
import math
import os
import shutil
import sys
import tempfile

from kav_json import SAMPLES, run_script

FAULTS = []


def num(text):
    return math.nan if text in ("", ".", "NA") else float(text)


def close(what, got, want, tol):
    if not (abs(got - want) <= tol):
        FAULTS.append(f"{what}: {got!r} against {want!r}")


def tables_named(tables, name):
    return [t for t in tables if t["name"] == name]


def rows_of(table):
    """The rows of a JSON table as dicts by column name."""
    names = [c["name"] for c in table["columns"]]
    return [dict(zip(names, r)) if isinstance(r, list) else r for r in table["rows"]]


def read(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def value(v):
    return math.nan if v is None else float(v)


RES = "output out=o.r resmart=mart resdev=dev ressch=sch ressco=sco wtressch=ssch"


def lung_against_r(kav, tmp):
    tables, _ = run_script(kav, tmp, "libname o '.';\nproc hazfit data=kavhelp.lung zph;\n"
                           "  model time*status(1) = age sex ph_karno / ties=efron;\n"
                           f"  {RES};\nrun;\n", what="lung")
    ph = tables_named(tables, "PHTest")
    if len(ph) != 1:
        FAULTS.append(f"lung: {len(ph)} PHTest tables")
        return
    want = {"age": (0.478235900500191, 0.489222469621824), "sex": (3.08529723266738, 0.0790028294547227),
            "ph_karno": (8.01720859410123, 0.00463349321561082), "GLOBAL": (10.3589845408429, 0.0157486420131667)}
    got = {r["Parameter"]: r for r in rows_of(ph[0])}
    for name, (chi, p) in want.items():
        if name not in got:
            FAULTS.append(f"lung PHTest: no row {name}")
            continue
        close(f"lung PHTest {name} chi-square", value(got[name]["ChiSq"]), chi, 1e-6)
        close(f"lung PHTest {name} p-value", value(got[name]["ProbChiSq"]), p, 1e-6)
    close("lung PHTest GLOBAL DF", value(got["GLOBAL"]["DF"]), 3, 0)
    rows = read(os.path.join(tmp, "r.csv"))
    lung = read(os.path.join(SAMPLES, "lung.csv"))
    if len(rows) != len(lung):
        FAULTS.append(f"lung: {len(rows)} rows of residuals for {len(lung)} observations")
        return
    used = [r for r, d in zip(rows, lung) if d["ph.karno"] not in ("", "NA")]
    unused = [r for r, d in zip(rows, lung) if d["ph.karno"] in ("", "NA")]
    if len(used) != 227 or any(not math.isnan(num(r[c])) for r in unused for c in r if c != "_OBS_"):
        FAULTS.append("lung: the observation with a missing ph_karno must have missing residuals only")
    mart = [num(r["mart"]) for r in used]
    dev = [num(r["dev"]) for r in used]
    mss, dss = sum(m * m for m in mart), sum(d * d for d in dev)
    close("lung martingale sum of squares (relative)", mss / 183.050037820152, 1, 1e-8)
    close("lung martingale first row", mart[0], 0.154284984986296, 1e-8)
    close("lung deviance sum of squares (relative)", dss / 293.185043938754, 1, 1e-8)
    close("lung deviance first row", dev[0], 0.163020568188125, 1e-8)
    close("lung martingale sum", sum(mart), 0, 1e-8)
    for r, d in zip(used, [d for d in lung if d["ph.karno"] not in ("", "NA")]):
        censored = d["status"] == "1"
        for c in ("sch1", "sch2", "sch3", "ssch1", "ssch2", "ssch3"):
            if math.isnan(num(r[c])) != censored:
                FAULTS.append(f"lung observation {r['_OBS_']}: {c} is {r[c]!r} on a row with status {d['status']}")
                return
        for c in ("sco1", "sco2", "sco3"):
            if math.isnan(num(r[c])):
                FAULTS.append(f"lung observation {r['_OBS_']}: {c} is missing")
                return


def by_freq_against_replicates(kav, tmp):
    lung = [d for d in read(os.path.join(SAMPLES, "lung.csv")) if d["ph.karno"] not in ("", "NA")]
    lung.sort(key=lambda d: d["sex"])  # BY needs the data sorted; sort is stable
    fields = ["time", "status", "sex", "age", "ph_karno", "w"]
    with open(os.path.join(tmp, "f.csv"), "w", newline="") as f, open(os.path.join(tmp, "rep.csv"), "w", newline="") as g:
        wf, wg = csv.writer(f), csv.writer(g)
        wf.writerow(fields)
        wg.writerow(fields[:-1])
        for i, d in enumerate(lung):
            row = [d["time"], d["status"], d["sex"], d["age"], d["ph.karno"]]
            w = 1 + i % 3
            wf.writerow(row + [w])
            for _ in range(w):
                wg.writerow(row)
    step = ("libname o '.';\nproc hazfit data='{data}' zph(transform=rank);\n  by sex;\n{freq}"
            "  model time*status(1) = age ph_karno / ties=efron;\n  output out={out} resmart=mart resdev=dev ressch=sch ressco=sco;\nrun;\n")
    t1, _ = run_script(kav, tmp, step.format(data="f.csv", freq="  freq w;\n", out="o.a"), what="FREQ run")
    t2, _ = run_script(kav, tmp, step.format(data="rep.csv", freq="", out="o.b"), what="replicated run")
    p1, p2 = tables_named(t1, "PHTest"), tables_named(t2, "PHTest")
    if len(p1) != 2 or len(p2) != 2:
        FAULTS.append(f"BY: {len(p1)} and {len(p2)} PHTest tables, not 2 each")
        return
    for g in range(2):
        for ra, rb in zip(rows_of(p1[g]), rows_of(p2[g])):
            close(f"BY group {g + 1} PHTest {ra['Parameter']} (relative)", value(ra["ChiSq"]) / value(rb["ChiSq"]), 1, 1e-8)
    a = read(os.path.join(tmp, "a.csv"))
    b = read(os.path.join(tmp, "b.csv"))
    k = 0
    for i, ra in enumerate(a):
        w = 1 + i % 3
        for _ in range(w):
            rb = b[k]
            k += 1
            for c in ("mart", "dev", "sch1", "sch2", "sco1", "sco2"):
                x, y = num(ra[c]), num(rb[c])
                if math.isnan(x) != math.isnan(y) or (not math.isnan(x) and abs(x - y) > 1e-8):
                    FAULTS.append(f"FREQ row {i + 1} {c}: {ra[c]} against replicate {k}: {rb[c]}")
                    return
    if k != len(b):
        FAULTS.append(f"{len(b)} replicated rows, {k} expected")


def by_parameters(kav, tmp):
    rows = ["g,c,x,time,status"]
    for g in (1, 2):
        for i in range(30):
            c = "abc"[i % 3] if g == 1 else "ab"[i % 2]
            rows.append(f"{g},{c},{math.sin(7 * i + g):.4f},{1 + (i * 17 + g * 5) % 41},{(i * 11 + g) % 4 != 0:d}")
    with open(os.path.join(tmp, "cls.csv"), "w") as f:
        f.write("\n".join(rows) + "\n")
    step = ("libname o '.';\nproc hazfit data='cls.csv'{where};\n{by}  class c;\n"
            "  model time*status(0) = c x / ties=efron;\n  output out=o.{out} resmart=m ressco=u_;\nrun;\n")
    run_script(kav, tmp, step.format(where="", by="  by g;\n", out="all"), what="BY run with a class")
    run_script(kav, tmp, step.format(where="(where=(g=2))", by="", out="two"), what="second group alone")
    both = [r for r in read(os.path.join(tmp, "all.csv")) if r["g"] == "2"]
    alone = read(os.path.join(tmp, "two.csv"))
    if len(both) != len(alone) or list(read(os.path.join(tmp, "all.csv"))[0].keys())[-3:] != ["u_1", "u_2", "u_3"]:
        FAULTS.append("BY with a class: the second group's rows or the residual variables differ")
        return
    for a, b in zip(both, alone):  # all: ca cb x; the second group alone: ca x
        for got, want in ((a["u_1"], b["u_1"]), (a["u_3"], b["u_2"]), (a["m"], b["m"])):
            close(f"BY with a class, observation {a['_OBS_']}", num(got), num(want), 1e-12)
        if not math.isnan(num(a["u_2"])):
            FAULTS.append(f"BY with a class, observation {a['_OBS_']}: u_2 (level b, absent) is {a['u_2']}")


DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "data")


def heart_weighted_counting_process(kav, tmp):
    case = "heart_weighted_strata_efron"
    ref = {}
    with open(os.path.join(DATA, "reference_cox_diagnostics.csv"), newline="") as f:
        for r in csv.DictReader(line for line in f if not line.startswith("#")):
            if r["case"] == case:
                ref[(r["type"], int(r["row"]), int(r["col"]))] = float(r["value"])
    terms = ["age", "year", "surgery", "transplant"]
    tables, _ = run_script(kav, tmp, f"libname o '.';\nlibname d '{DATA}';\ndata hw; set d.heart; late = year > 3; run;\n"
                           "proc hazfit data=hw zph;\n  id id;\n  weight w;\n  strata late;\n"
                           f"  model (start, stop)*event(0) = {' '.join(terms)} / ties=efron robust;\n"
                           "  output out=o.h resmart=mart resdev=dev ressch=sch ressco=sco wtressch=ssch;\nrun;\n",
                           what="heart, weights, strata, (start, stop]")
    ph = tables_named(tables, "PHTest")
    if len(ph) != 1:
        FAULTS.append(f"heart: {len(ph)} PHTest tables")
        return
    got = {r["Parameter"]: r for r in rows_of(ph[0])}
    for j, name in enumerate(terms + ["GLOBAL"], start=1):
        close(f"heart PHTest {name} chi-square", value(got[name]["ChiSq"]), ref[("zph_km_chisq", 0, j)], 1e-6)
        close(f"heart PHTest {name} p-value", value(got[name]["ProbChiSq"]), ref[("zph_km_p", 0, j)], 1e-6)
    rows = read(os.path.join(tmp, "h.csv"))
    if len(rows) != 172:
        FAULTS.append(f"heart: {len(rows)} rows of residuals for 172 observations")
        return
    compared = 0
    for i, r in enumerate(rows, start=1):
        cols = [("mart", "martingale", 1), ("dev", "deviance", 1)]
        cols += [(f"{prefix}{j}", kind, j) for prefix, kind in (("sco", "score"), ("sch", "schoenfeld"),
                                                                 ("ssch", "scaledsch")) for j in range(1, 5)]
        for column, kind, j in cols:
            want = ref.get((kind, i, j), math.nan)
            got_v = num(r[column])
            if math.isnan(want):
                if not math.isnan(got_v):
                    FAULTS.append(f"heart observation {i}: {column} is {r[column]}, R has none")
                continue
            close(f"heart observation {i} {column}", got_v, want, 1e-7 * max(1.0, abs(want)))
            compared += 1
    if compared != 172 * 6 + 75 * 8:
        FAULTS.append(f"heart: {compared} residuals compared")


def weights_left_out(kav, tmp):
    rows = ["id,start,stop,status,x,w", "1,0,5,0,0.3,1", "1,5,9,1,0.3,1", "2,0,4,1,0.9,0.5", "3,2,8,0,0.1,2",
            "4,0,6,1,0.5,1.5", "5,1,7,1,0.2,1", "6,0,3,1,-0.4,0.7", "7,3,10,1,1.2,1.3", "8,0,8,0,0.8,",
            "9,2,6,1,-0.1,0"]
    kept = [r for r in rows if not r.endswith(",") and not r.endswith(",0")]
    step = ("libname o '.';\nproc hazfit data='{data}' zph(transform=identity);\n  weight w;\n"
            "  model (start, stop)*status(0) = x / ties=efron;\n  output out=o.{out} resmart=m ressco=u_ ressch=s_;\nrun;\n")
    for name, body in (("all.csv", rows), ("kept.csv", kept)):
        with open(os.path.join(tmp, name), "w") as f:
            f.write("\n".join(body) + "\n")
    log = os.path.join(tmp, "w.log")
    t1, _ = run_script(kav, tmp, step.format(data="all.csv", out="wa"), ["--log", log], what="weights left out")
    t2, _ = run_script(kav, tmp, step.format(data="kept.csv", out="wk"), what="rows kept")
    with open(log, encoding="utf-8") as f:
        notes = [l for l in f.read().splitlines() if "(1054-900)" in l]
    if len(notes) != 1 or "2 observation(s) of 'all.csv' with a missing or zero weight w are left out" not in notes[0]:
        FAULTS.append(f"weights left out: notes {notes}")
    p1, p2 = rows_of(tables_named(t1, "PHTest")[0]), rows_of(tables_named(t2, "PHTest")[0])
    for a, b in zip(p1, p2):
        close(f"weights left out: PHTest {a['Parameter']}", value(a["ChiSq"]), value(b["ChiSq"]), 1e-12)
    got, want = read(os.path.join(tmp, "wa.csv")), read(os.path.join(tmp, "wk.csv"))
    k = 0
    for r in got:
        if r["_OBS_"] in ("9", "10"):
            if any(not math.isnan(num(r[c])) for c in ("m", "u_1", "s_1")):
                FAULTS.append(f"weights left out: observation {r['_OBS_']} has residuals {r}")
            continue
        for c in ("m", "u_1", "s_1"):
            x, y = num(r[c]), num(want[k][c])
            if math.isnan(x) != math.isnan(y) or (not math.isnan(x) and abs(x - y) > 1e-12):
                FAULTS.append(f"weights left out: observation {r['_OBS_']} {c}: {r[c]} against {want[k][c]}")
        k += 1
    if k != len(want):
        FAULTS.append(f"weights left out: {k} rows compared, {len(want)} kept")


def main():
    kav = sys.argv[1]
    tmp = tempfile.mkdtemp(prefix="kav-coxres-")
    try:
        lung_against_r(kav, tmp)
        by_freq_against_replicates(kav, tmp)
        by_parameters(kav, tmp)
        heart_weighted_counting_process(kav, tmp)
        weights_left_out(kav, tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    if FAULTS:
        print("\n".join(FAULTS))
        return 1
    print("cox residuals: lung against R, BY and FREQ against replicated rows: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
