#!/usr/bin/env python3
"""Competing risks (MODEL ... / EVENTCODE=) end to end.

usage: competing_check.py KAV

- pbc, death against transplant: the plain oracle (competing_oracle.py) under timeROC's
  conventions reproduces timeROC's AUC_1, AUC_2 and their influence-function standard errors
  (reference/peers/competing_pbc.csv) to 1e-9; kav equals the same oracle under kav's
  conventions to 1e-9, at every time and for both control definitions. The two conventions
  differ only where a time is tied: a failure exactly at t (timeROC counts neither case nor
  control), and the censoring Kaplan-Meier at a time with both an event and a censoring.
- small tie-heavy data (events of both causes and censorings at the same times, tied
  predictor values, frequencies): kav's AUC(t), standard errors and differences with their
  standard errors equal the oracle's to 1e-9.
- FREQ equals replicated rows; BY groups equal their subsets run alone.
- with no competing event present, AUC(t), the integrated AUC and the ROC curves equal the
  single-cause IPCW values.
"""
import csv
import math
import os
import random
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from competing_oracle import influence, integrated, se_of_difference  # noqa: E402
from kav_json import SAMPLES, run_script  # noqa: E402

# timeROC 0.4.1 on pbc (a copy of the reference peers' competing_pbc.csv).
PEERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "competing_pbc.csv")

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def close(a, b, tol):
    if a is None or b is None:
        return a is None and b is None
    return abs(a - b) <= tol


def table(tables, name):
    return [t for t in tables if t["name"] == name]


def rows_of(t):
    return t["rows"]


def auc_rows(tables):
    """{(source, time): (estimate, stderr)} of every AUC table of the run."""
    out = {}
    for t in table(tables, "AUC"):
        for r in rows_of(t):
            out[(r["Source"].strip(), r["Time"])] = (r["Estimate"], r.get("StdErr"))
    return out


def num(v):
    return None if v is None or v == "" or v == "." else float(v)


def read_csv(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


STEP = """proc survroc data='{data}' rocoptions(method=ipcw at=({times}) auc {extra} controls={controls});
  {stmts}
  model time*status(0) / eventcode={code};
{rocs}run;
"""


def pbc_check(kav, tmp):
    rows = read_csv(os.path.join(SAMPLES, "pbc.csv"))
    T = [float(r["time"]) for r in rows]
    st = [int(r["status"]) for r in rows]
    markers = {"bili": [float(r["bili"]) for r in rows], "albumin": [-float(r["albumin"]) for r in rows]}
    peers = read_csv(PEERS) if os.path.exists(PEERS) else []
    check(len(peers) == 6, f"the peer file {PEERS} has 6 rows")
    rocs = "  roc 'bili' pred=bili;\n  roc 'albumin' pred=albumin / negate;\n"
    got = {}
    for controls in (1, 2):
        tables, _ = run_script(kav, tmp, STEP.format(data=os.path.join(SAMPLES, "pbc.csv"), times="1000 2000 3000",
                                                     extra="cl", controls=controls, stmts="", code=2, rocs=rocs))
        got[controls] = auc_rows(tables)
    for p in peers:
        m, t = p["marker"], float(p["t"])
        ref = influence(T, st, markers[m], t, {2}, strict=True, positional=True, events_first=True)
        for col, v in zip(("AUC_1", "SE_1", "AUC_2", "SE_2"), ref[:4]):
            check(close(v, float(p[col]), 1e-9), f"pbc {m} t={t}: the oracle under timeROC's conventions gives "
                                                  f"{col} {v}, timeROC {p[col]}")
        ours = influence(T, st, markers[m], t, {2})
        for controls, (a, s) in ((1, ours[0:2]), (2, ours[2:4])):
            est, se = got[controls].get((m, t), (None, None))
            check(close(est, a, 1e-9) and close(se, s, 1e-9),
                  f"pbc {m} t={t} CONTROLS={controls}: kav {est} ({se}), oracle {a} ({s})")
            col = "AUC_%d" % controls
            print(f"pbc {m:8s} t={t:6g} {col}: kav {est:.10f}  timeROC {float(p[col]):.10f}  "
                  f"difference {est - float(p[col]):+.2e}; SE kav {se:.8f} timeROC {float(p['SE_%d' % controls]):.8f}")


def tie_data(seed, n, with_freq):
    rnd = random.Random(seed)
    rows = []
    for i in range(n):
        t = rnd.choice([2, 3, 3, 5, 5, 5, 7, 8, 8, 11])
        s = rnd.choice([0, 0, 1, 1, 1, 2, 2, 3])
        x = rnd.choice([0.5, 1.0, 1.0, 1.5, 2.0, 2.5, 3.0])
        rows.append((t, s, x, rnd.choice([1, 2, 3]) if with_freq else 1))
    return rows


def write(path, header, rows):
    with open(path, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(header)
        w.writerows(rows)


def ties_check(kav, tmp):
    """Both causes (codes 1 and 3 of interest, 2 competing), censorings and predictor values tied."""
    rows = tie_data(7, 40, True)
    data = os.path.join(tmp, "ties.csv")
    write(data, ["time", "status", "x", "y", "w"], [(t, s, x, round(x * 3 - t / 4, 2), f) for t, s, x, f in rows])
    T = [r[0] for r in rows]
    st = [r[1] for r in rows]
    X = [r[2] for r in rows]
    Y = [round(r[2] * 3 - r[0] / 4, 2) for r in rows]
    W = [r[3] for r in rows]
    times = [3, 5, 8]
    rocs = "  roc 'x' pred=x;\n  roc 'y' pred=y;\n"
    for controls in (1, 2):
        tables, _ = run_script(kav, tmp, STEP.format(data=data, times="3 5 8", extra="cl aucdiff", controls=controls,
                                                     stmts="freq w;", code="(1 3)", rocs=rocs))
        aucs = auc_rows(tables)
        diffs = {}
        for t in table(tables, "AUCDiff"):
            for r in rows_of(t):
                diffs[r["Time"]] = (r["Estimate"], r.get("StdErr"), r.get("ChiSq"), r.get("ProbChiSq"))
        for t in times:
            ox = influence(T, st, X, t, {1, 3}, freq=W)
            oy = influence(T, st, Y, t, {1, 3}, freq=W)
            k = 0 if controls == 1 else 2
            for name, o in (("x", ox), ("y", oy)):
                est, se = aucs.get((name, t), (None, None))
                check(close(est, o[k], 1e-9) and close(se, o[k + 1], 1e-9),
                      f"ties {name} t={t} CONTROLS={controls}: kav {est} ({se}), oracle {o[k]} ({o[k + 1]})")
            d = ox[k] - oy[k]
            sd = se_of_difference(ox[4 + k // 2], oy[4 + k // 2])
            est, se, chi, prob = diffs.get(t, (None, None, None, None))
            check(close(est, d, 1e-9) and close(se, sd, 1e-9),
                  f"ties difference t={t} CONTROLS={controls}: kav {est} ({se}), oracle {d} ({sd})")
            if se is not None and chi is not None:
                check(close(chi, (d / sd) ** 2, 1e-6 * max(1.0, chi)), f"ties chi-square t={t}: {chi}")
                check(close(prob, math.erfc(math.sqrt(chi / 2)), 1e-9), f"ties Pr > ChiSq t={t}: {prob}")


def every_time_check(kav, tmp):
    """AUC(t) at every event time of interest (OUTAUC= without AT=) and the integrated AUC up to
    TAU= against the oracle, on tie-heavy data with frequencies."""
    rows = tie_data(5, 30, True)
    data = os.path.join(tmp, "every.csv")
    write(data, ["time", "status", "x", "w"], rows)
    T, st, X, W = ([r[i] for r in rows] for i in range(4))
    for controls in (1, 2):
        got = outauc(kav, tmp, data, "freq w;", 1, controls)
        k = 0 if controls == 1 else 2
        # OUTAUC= leaves out the times whose AUC(t) is missing or 0.
        times = [t for t in sorted({t for t, s in zip(T, st) if s == 1})
                 if (influence(T, st, X, t, {1}, freq=W)[k] or 0) > 0]
        check([num(r["time"]) for r in got] == times, f"every time CONTROLS={controls}: {[r['time'] for r in got]}")
        for r in got:
            o = influence(T, st, X, num(r["time"]), {1}, freq=W)
            check(close(num(r["_AUC_"]), o[k], 1e-9) and close(num(r["_StdErr_"]), o[k + 1], 1e-9),
                  f"every time t={r['time']} CONTROLS={controls}: kav {r['_AUC_']} ({r['_StdErr_']}), oracle {o[k]} ({o[k + 1]})")
        text = (f"proc survroc data='{data}' rocoptions(method=ipcw iauc tau=8 controls={controls});\n  freq w;\n"
                "  model time*status(0) / eventcode=1;\n  roc 'x' pred=x;\nrun;\n")
        tables, _ = run_script(kav, tmp, text)
        est = [r["Estimate"] for t in table(tables, "IAUC") for r in rows_of(t)]
        ref = integrated(T, st, X, {1}, controls, freq=W, tau=8)
        check(len(est) == 1 and close(est[0], ref, 1e-9), f"integrated AUC CONTROLS={controls}: kav {est}, oracle {ref}")


def outauc(kav, tmp, data, stmts, code, controls, extra="", times=None, name="a.csv"):
    path = os.path.join(tmp, name)
    opts = f"method=ipcw auc cl outauc='{path}' controls={controls}" + (f" at=({times})" if times else "")
    text = (f"proc survroc data='{data}' rocoptions({opts}{extra});\n  {stmts}\n"
            f"  model time*status(0){' / eventcode=' + str(code) if code is not None else ''};\n"
            "  roc 'x' pred=x;\nrun;\n")
    run_script(kav, tmp, text)
    return read_csv(path)


def freq_by_check(kav, tmp):
    rows = tie_data(11, 30, True)
    weighted = os.path.join(tmp, "w.csv")
    expanded = os.path.join(tmp, "e.csv")
    write(weighted, ["time", "status", "x", "w"], rows)
    write(expanded, ["time", "status", "x"], [(t, s, x) for t, s, x, f in rows for _ in range(f)])
    for controls in (1, 2):
        a = outauc(kav, tmp, weighted, "freq w;", 1, controls)
        b = outauc(kav, tmp, expanded, "", 1, controls)
        check(len(a) == len(b) and len(a) > 0, f"FREQ: {len(a)} rows against {len(b)} replicated")
        for ra, rb in zip(a, b):
            for col in ("time", "_AUC_", "_StdErr_"):
                check(close(num(ra[col]), num(rb[col]), 1e-12),
                      f"FREQ CONTROLS={controls} {col}: {ra[col]} against replicated rows {rb[col]}")
    # BY groups: two groups in one run equal each group run alone.
    g1, g2 = tie_data(3, 25, False), tie_data(4, 25, False)
    both = os.path.join(tmp, "by.csv")
    write(both, ["g", "time", "status", "x"], [(1, t, s, x) for t, s, x, _ in g1] + [(2, t, s, x) for t, s, x, _ in g2])
    by = outauc(kav, tmp, both, "by g;", 1, 2)
    for g, rows_g in ((1, g1), (2, g2)):
        alone = os.path.join(tmp, f"g{g}.csv")
        write(alone, ["time", "status", "x"], [(t, s, x) for t, s, x, _ in rows_g])
        ref = outauc(kav, tmp, alone, "", 1, 2)
        mine = [r for r in by if num(r["g"]) == g]
        check(len(mine) == len(ref) and len(ref) > 0, f"BY g={g}: {len(mine)} rows against {len(ref)} alone")
        for ra, rb in zip(mine, ref):
            for col in ("time", "_AUC_", "_StdErr_"):
                check(num(ra[col]) == num(rb[col]), f"BY g={g} {col}: {ra[col]} against the subset's {rb[col]}")
            check(ra["_Event_"] == "1" and ra["_Controls_"] == "NOEVENT", f"BY g={g}: _Event_/_Controls_ {ra}")


def single_cause_check(kav, tmp):
    """Lung has no competing event (status 1 censored, 2 dead): EVENTCODE=2 changes nothing."""
    lung = os.path.join(SAMPLES, "lung.csv")
    base = ("proc survroc data='{d}' rocoptions(method=ipcw {o});\n  model time*status(1){m};\n"
            "  roc 'Age' pred=age;\n  roc 'ECOG' pred=ph_ecog;\nrun;\n")
    for opts in ("auc iauc", "auc at=(180 365 730)", "at=(180 365) outroc='r.csv'"):
        plain, _ = run_script(kav, tmp, base.format(d=lung, o=opts, m=""))
        plain_roc = open(os.path.join(tmp, "r.csv")).read() if "outroc" in opts else None
        for controls in (1, 2):
            cr, err = run_script(kav, tmp, base.format(d=lung, o=opts + f" controls={controls}", m=" / eventcode=2"))
            for name in ("AUC", "IAUC"):
                a, b = table(plain, name), table(cr, name)
                check(len(a) == len(b), f"single cause {opts}: {len(a)} {name} tables against {len(b)}")
                for ta, tb in zip(a, b):
                    for ra, rb in zip(rows_of(ta), rows_of(tb)):
                        tol = 0.0 if controls == 1 else 1e-12
                        check(abs(ra["Estimate"] - rb["Estimate"]) <= tol,
                              f"single cause {opts} CONTROLS={controls} {name}: {ra} against {rb}")
            if plain_roc is not None:
                mine = read_csv(os.path.join(tmp, "r.csv"))
                ref = list(csv.DictReader(plain_roc.splitlines()))
                check(len(mine) == len(ref), "single cause OUTROC rows")
                for ra, rb in zip(mine, ref):
                    for col in ("_Specificity_", "_Sensitivity_"):
                        check(close(num(ra[col]), num(rb[col]), 1e-12), f"single cause OUTROC {col}: {ra} {rb}")


def main():
    kav = sys.argv[1]
    with tempfile.TemporaryDirectory() as tmp:
        pbc_check(kav, tmp)
        ties_check(kav, tmp)
        every_time_check(kav, tmp)
        freq_by_check(kav, tmp)
        single_cause_check(kav, tmp)
    for f in failures:
        print("FAIL:", f)
    print(f"{len(failures)} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
