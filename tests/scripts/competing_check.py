#!/usr/bin/env python3
"""Competing risks (MODEL ... / EVENTCODE=) end to end.

usage: competing_check.py KAV

- pbc, death against transplant: kav under TIMETIES=STRICT gives timeROC's AUC_1 and AUC_2
  (reference/peers/competing_pbc.csv) to 1e-8 and their influence-function standard errors to
  1e-6; the plain oracle (competing_oracle.py) reproduces timeROC under the strict convention
  and kav under both to 1e-9, at every time and for both control definitions. The two
  conventions differ only where a time is tied: a failure exactly at t (strict: neither case
  nor control), and the censoring Kaplan-Meier at a time with both an event and a censoring.
- every check below runs under both conventions (TIMETIES=INCLUSIVE, the default, and STRICT).
- small tie-heavy data (events of both causes and censorings at the same times, tied
  predictor values, frequencies): kav's AUC(t), standard errors and differences with their
  standard errors equal the oracle's to 1e-9.
- FREQ equals replicated rows; BY groups equal their subsets run alone.
- with no competing event present, AUC(t), the integrated AUC and the ROC curves equal the
  single-cause IPCW values under the same convention.
- concordance for competing risks (CONCORDANCE=UNO under EVENTCODE=): the estimate equals the
  pair-by-pair oracle to 1e-12 on tie-heavy data (both causes and censorings tied, FREQ);
  FREQ equals replicated rows and BY groups equal their subsets, standard errors and
  differences included; without competing events the estimate is Uno's; the perturbation
  standard error agrees with the oracle's own perturbation (its own random weights) within
  the Monte Carlo error of both, and with Uno's (the same weights, linearized) closely.
"""
import csv
import math
import os
import random
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from competing_oracle import concordance, influence, integrated, se_of_difference  # noqa: E402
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


CONVENTIONS = ("inclusive", "strict")


def oracle(T, st, M, t, cause, freq=None, ties="inclusive"):
    """competing_oracle.influence under kav's convention `ties`. Strict: T < t, failures out of
    the censoring risk set first, and the martingale subject by subject with the failures of a
    tied time before its censorings (the subjects ordered so here)."""
    if ties == "inclusive":
        return influence(T, st, M, t, cause, freq=freq)
    order = sorted(range(len(T)), key=lambda i: (T[i], 1 if st[i] == 0 else 0))
    pick = (lambda x: None if x is None else [x[i] for i in order])
    return influence(pick(T), pick(st), pick(M), t, cause, freq=pick(freq), strict=True, positional=True,
                     events_first=True)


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
    for ties in CONVENTIONS:
        for controls in (1, 2):
            tables, _ = run_script(kav, tmp, STEP.format(data=os.path.join(SAMPLES, "pbc.csv"), times="1000 2000 3000",
                                                         extra="cl timeties=" + ties, controls=controls, stmts="",
                                                         code=2, rocs=rocs))
            got[ties, controls] = auc_rows(tables)
    for p in peers:
        m, t = p["marker"], float(p["t"])
        ref = influence(T, st, markers[m], t, {2}, strict=True, positional=True, events_first=True)
        for col, v in zip(("AUC_1", "SE_1", "AUC_2", "SE_2"), ref[:4]):
            check(close(v, float(p[col]), 1e-9), f"pbc {m} t={t}: the oracle under timeROC's conventions gives "
                                                  f"{col} {v}, timeROC {p[col]}")
        for ties in CONVENTIONS:
            ours = oracle(T, st, markers[m], t, {2}, ties=ties)
            for controls, (a, s) in ((1, ours[0:2]), (2, ours[2:4])):
                est, se = got[ties, controls].get((m, t), (None, None))
                check(close(est, a, 1e-9) and close(se, s, 1e-9),
                      f"pbc {m} t={t} TIMETIES={ties} CONTROLS={controls}: kav {est} ({se}), oracle {a} ({s})")
                col, scol = "AUC_%d" % controls, "SE_%d" % controls
                if ties == "strict":
                    # The peers themselves, through the CLI.
                    check(close(est, float(p[col]), 1e-8) and close(se, float(p[scol]), 1e-6),
                          f"pbc {m} t={t} TIMETIES=STRICT CONTROLS={controls}: kav {est} ({se}), "
                          f"timeROC {p[col]} ({p[scol]})")
                print(f"pbc {m:8s} t={t:6g} {ties:9s} {col}: kav {est:.10f}  timeROC {float(p[col]):.10f}  "
                      f"difference {est - float(p[col]):+.2e}; SE kav {se:.8f} timeROC {float(p[scol]):.8f} "
                      f"difference {se - float(p[scol]):+.2e}")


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
    for ties, controls in ((ties, controls) for ties in CONVENTIONS for controls in (1, 2)):
        tables, _ = run_script(kav, tmp, STEP.format(data=data, times="3 5 8", extra="cl aucdiff timeties=" + ties,
                                                     controls=controls, stmts="freq w;", code="(1 3)", rocs=rocs))
        aucs = auc_rows(tables)
        diffs = {}
        for t in table(tables, "AUCDiff"):
            for r in rows_of(t):
                diffs[r["Time"]] = (r["Estimate"], r.get("StdErr"), r.get("ChiSq"), r.get("ProbChiSq"))
        for t in times:
            ox = oracle(T, st, X, t, {1, 3}, freq=W, ties=ties)
            oy = oracle(T, st, Y, t, {1, 3}, freq=W, ties=ties)
            k = 0 if controls == 1 else 2
            for name, o in (("x", ox), ("y", oy)):
                est, se = aucs.get((name, t), (None, None))
                check(close(est, o[k], 1e-9) and close(se, o[k + 1], 1e-9),
                      f"ties {name} t={t} {ties} CONTROLS={controls}: kav {est} ({se}), oracle {o[k]} ({o[k + 1]})")
            est, se, chi, prob = diffs.get(t, (None, None, None, None))
            if ox[k] is None or oy[k] is None:
                # No case (strict: t is the first event time): no difference either.
                check(est is None, f"ties difference t={t} {ties} CONTROLS={controls}: kav {est}, oracle none")
                continue
            d = ox[k] - oy[k]
            sd = se_of_difference(ox[4 + k // 2], oy[4 + k // 2])
            check(close(est, d, 1e-9) and close(se, sd, 1e-9),
                  f"ties difference t={t} {ties} CONTROLS={controls}: kav {est} ({se}), oracle {d} ({sd})")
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
    for ties, controls in ((ties, controls) for ties in CONVENTIONS for controls in (1, 2)):
        got = outauc(kav, tmp, data, "freq w;", 1, controls, extra=" timeties=" + ties)
        k = 0 if controls == 1 else 2
        # OUTAUC= leaves out the times whose AUC(t) is missing or 0.
        times = [t for t in sorted({t for t, s in zip(T, st) if s == 1})
                 if (oracle(T, st, X, t, {1}, freq=W, ties=ties)[k] or 0) > 0]
        check([num(r["time"]) for r in got] == times,
              f"every time {ties} CONTROLS={controls}: {[r['time'] for r in got]}, oracle {times}")
        for r in got:
            o = oracle(T, st, X, num(r["time"]), {1}, freq=W, ties=ties)
            check(close(num(r["_AUC_"]), o[k], 1e-9) and close(num(r["_StdErr_"]), o[k + 1], 1e-9),
                  f"every time t={r['time']} {ties} CONTROLS={controls}: kav {r['_AUC_']} ({r['_StdErr_']}), "
                  f"oracle {o[k]} ({o[k + 1]})")
        text = (f"proc survroc data='{data}' rocoptions(method=ipcw iauc tau=8 controls={controls} timeties={ties});\n"
                "  freq w;\n  model time*status(0) / eventcode=1;\n  roc 'x' pred=x;\nrun;\n")
        tables, _ = run_script(kav, tmp, text)
        est = [r["Estimate"] for t in table(tables, "IAUC") for r in rows_of(t)]
        ref = integrated(T, st, X, {1}, controls, freq=W, tau=8, strict=ties == "strict")
        check(len(est) == 1 and close(est[0], ref, 1e-9),
              f"integrated AUC {ties} CONTROLS={controls}: kav {est}, oracle {ref}")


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
    for ties, controls in ((ties, controls) for ties in CONVENTIONS for controls in (1, 2)):
        a = outauc(kav, tmp, weighted, "freq w;", 1, controls, extra=" timeties=" + ties)
        b = outauc(kav, tmp, expanded, "", 1, controls, extra=" timeties=" + ties)
        check(len(a) == len(b) and len(a) > 0, f"FREQ {ties}: {len(a)} rows against {len(b)} replicated")
        for ra, rb in zip(a, b):
            for col in ("time", "_AUC_", "_StdErr_"):
                check(close(num(ra[col]), num(rb[col]), 1e-12),
                      f"FREQ {ties} CONTROLS={controls} {col}: {ra[col]} against replicated rows {rb[col]}")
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
    for opts in ("auc iauc", "auc at=(180 365 730)", "at=(180 365) outroc='r.csv'",
                 "auc iauc timeties=strict", "auc at=(180 365 730) timeties=strict",
                 "at=(180 365) outroc='r.csv' timeties=strict"):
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


def conc_rows(tables):
    """({source: (estimate, stderr)}, {(source, source2): (estimate, stderr, chisq)})."""
    est, diff = {}, {}
    for t in table(tables, "Concordance"):
        for r in rows_of(t):
            est[r["Source"].strip()] = (r["Estimate"], r.get("StdErr"))
    for t in table(tables, "ConcordanceDiff"):
        for r in rows_of(t):
            diff[(r["Source"].strip(), r["Source2"].strip())] = (r["Estimate"], r.get("StdErr"), r.get("ChiSq"))
    return est, diff


CONC = """proc survroc data='{data}' concordance=uno(tau={tau} {opts});
  {stmts}
  model time*status(0){model};
  roc 'x' pred=x;
  roc 'y' pred=y;
run;
"""


def perturbed_se(T, st, X, Y, cause, tau, W, samples, seed):
    """The oracle's perturbation standard errors of C_x, C_y and C_x - C_y: every subject
    weighted by -ln u, the estimator formed again."""
    rnd = random.Random(seed)
    n = sum(W)
    cx, cy, d = [], [], []
    for _ in range(samples):
        xi = [rnd.expovariate(1.0) for _ in range(n)]
        a = concordance(T, st, X, cause, tau, freq=W, weight=xi)
        b = concordance(T, st, Y, cause, tau, freq=W, weight=xi)
        cx.append(a)
        cy.append(b)
        d.append(a - b)
    return tuple(math.sqrt(sum((v - sum(x) / len(x)) ** 2 for v in x) / (len(x) - 1)) for x in (cx, cy, d))


def concordance_check(kav, tmp):
    rows = tie_data(13, 40, True)
    T, st, X, W = ([r[i] for r in rows] for i in range(4))
    Y = [round(x * 3 - t / 4, 2) for t, x in zip(T, X)]
    data = os.path.join(tmp, "conc.csv")
    write(data, ["time", "status", "x", "y", "w"], [(t, s, x, y, f) for (t, s, x, f), y in zip(rows, Y)])
    expanded = os.path.join(tmp, "conc_e.csv")
    write(expanded, ["time", "status", "x", "y"],
          [(t, s, x, y) for (t, s, x, f), y in zip(rows, Y) for _ in range(f)])
    opts = "se diff seed=321 nsamples=4000"
    for code, cause in (("(1 3)", {1, 3}), ("2", {2})):
        model = " / eventcode=" + code
        tables, _ = run_script(kav, tmp, CONC.format(data=data, tau=9, opts=opts, stmts="freq w;", model=model))
        est, diff = conc_rows(tables)
        ox = concordance(T, st, X, cause, 9, freq=W)
        oy = concordance(T, st, Y, cause, 9, freq=W)
        check(close(est.get("x", (None,))[0], ox, 1e-12) and close(est.get("y", (None,))[0], oy, 1e-12),
              f"concordance EVENTCODE={code}: kav {est}, oracle x {ox} y {oy}")
        d = diff.get(("x", "y"), (None, None, None))
        check(close(d[0], ox - oy, 1e-12), f"concordance difference EVENTCODE={code}: kav {d[0]}, oracle {ox - oy}")
        if d[1] is not None and d[2] is not None:
            check(close(d[2], (d[0] / d[1]) ** 2, 1e-9 * max(1.0, d[2])), f"concordance chi-square: {d}")
        else:
            check(False, f"concordance difference EVENTCODE={code} has no standard error: {d}")
        # The oracle's own perturbation, within the Monte Carlo error of both (4000 and 1500
        # samples: about 1.1% and 1.8%, so 10% is beyond four standard errors of the difference).
        ref = perturbed_se(T, st, X, Y, cause, 9, W, 1500, 99)
        for name, got, want in (("x", est["x"][1], ref[0]), ("y", est["y"][1], ref[1]), ("x - y", d[1], ref[2])):
            check(got is not None and abs(got / want - 1) < 0.10,
                  f"concordance SE {name} EVENTCODE={code}: kav {got}, oracle perturbation {want}")
            print(f"concordance EVENTCODE={code} {name}: SE kav {got:.6f}, oracle perturbation {want:.6f}")
        # FREQ equals replicated rows, standard errors and differences included.
        rep, _ = run_script(kav, tmp, CONC.format(data=expanded, tau=9, opts=opts, stmts="", model=model))
        er, dr = conc_rows(rep)
        for key in ("x", "y"):
            check(close(est[key][0], er[key][0], 1e-12) and close(est[key][1], er[key][1], 1e-12),
                  f"concordance FREQ EVENTCODE={code} {key}: {est[key]} against replicated rows {er[key]}")
        check(close(d[1], dr[("x", "y")][1], 1e-12), f"concordance FREQ difference: {d} against {dr}")
    # BY groups equal their subsets.
    g1, g2 = tie_data(21, 25, False), tie_data(22, 25, False)
    both = os.path.join(tmp, "conc_by.csv")
    write(both, ["g", "time", "status", "x", "y"],
          [(g, t, s, x, round(x - t, 2)) for g, rs in ((1, g1), (2, g2)) for t, s, x, _ in rs])
    by, _ = run_script(kav, tmp, CONC.format(data=both, tau=9, opts="se diff seed=5", stmts="by g;",
                                             model=" / eventcode=1"))
    by_est = [conc_rows([t]) for t in table(by, "Concordance")]
    check(len(by_est) == 2, f"concordance BY: {len(by_est)} tables")
    for g, rs in ((1, g1), (2, g2)):
        alone = os.path.join(tmp, f"conc_g{g}.csv")
        write(alone, ["time", "status", "x", "y"], [(t, s, x, round(x - t, 2)) for t, s, x, _ in rs])
        ref, _ = run_script(kav, tmp, CONC.format(data=alone, tau=9, opts="se diff seed=5", stmts="",
                                                  model=" / eventcode=1"))
        mine = by_est[g - 1][0] if len(by_est) == 2 else {}
        check(mine == conc_rows(ref)[0], f"concordance BY g={g}: {mine} against the subset's {conc_rows(ref)[0]}")
    # No competing event (lung: 1 censored, 2 dead): Uno's estimate; the standard error of the
    # same replicate weights, the estimator formed again rather than linearized, close to Uno's.
    lung = os.path.join(SAMPLES, "lung.csv")
    text = ("proc survroc data='{d}' concordance=uno(tau=730 se seed=77 nsamples=2000);\n"
            "  model time*status(1){m};\n  roc 'Age' pred=age;\n  roc 'ECOG' pred=ph_ecog;\nrun;\n")
    plain, _ = run_script(kav, tmp, text.format(d=lung, m=""))
    cr, _ = run_script(kav, tmp, text.format(d=lung, m=" / eventcode=2"))
    pe, ce = conc_rows(plain)[0], conc_rows(cr)[0]
    check(set(pe) == set(ce) == {"Age", "ECOG"}, f"no competing event: sources {set(pe)} {set(ce)}")
    for key in pe:
        if key not in ce:
            continue
        check(close(pe[key][0], ce[key][0], 1e-12), f"no competing event {key}: Uno {pe[key]}, competing {ce[key]}")
        check(abs(ce[key][1] / pe[key][1] - 1) < 0.05,
              f"no competing event {key}: SE {ce[key][1]} against Uno's {pe[key][1]}")
        print(f"no competing event {key}: C {ce[key][0]:.10f} (Uno {pe[key][0]:.10f}); "
              f"SE {ce[key][1]:.6f} (Uno's linearized {pe[key][1]:.6f})")


PEC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "competing_cindex_pec.csv")


def pec_check(kav, tmp):
    """pec's C-index for competing risks (data/competing_cindex_pec.R) on pbc with its times
    untied (time + i/1000), where its definition and ours coincide: to 1e-10."""
    rows = read_csv(os.path.join(SAMPLES, "pbc.csv"))
    data = os.path.join(tmp, "pbc_untied.csv")
    write(data, ["time", "status", "bili", "albumin"],
          [("%.3f" % (float(r["time"]) + (i + 1) / 1000.0), r["status"], r["bili"], r["albumin"])
           for i, r in enumerate(rows)])
    peers = read_csv(PEC)
    check(len(peers) == 6, f"the peer file {PEC} has 6 rows")
    for tau in sorted({p["tau"] for p in peers}):
        text = (f"proc survroc data='{data}' concordance=uno(tau={tau});\n  model time*status(0) / eventcode=2;\n"
                "  roc 'bili' pred=bili;\n  roc 'albumin' pred=albumin / negate;\nrun;\n")
        tables, _ = run_script(kav, tmp, text)
        est = conc_rows(tables)[0]
        for p in (p for p in peers if p["tau"] == tau):
            got = est.get(p["marker"], (None,))[0]
            check(close(got, float(p["cindex"]), 1e-10), f"pec tau={tau} {p['marker']}: kav {got}, pec {p['cindex']}")
            print(f"pec tau={tau} {p['marker']:8s}: kav {got:.12f}  pec {float(p['cindex']):.12f}")


def main():
    kav = sys.argv[1]
    with tempfile.TemporaryDirectory() as tmp:
        concordance_check(kav, tmp)
        pec_check(kav, tmp)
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
