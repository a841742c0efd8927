#!/usr/bin/env python3
"""PROC HAZFIT with STRATA, (start, stop] rows, WEIGHT and ROBUST against R's coxph, and the
identities that hold between these inputs.

usage: cox_more_test.py KAV DATA_DIR

DATA_DIR holds reference_cox_more.csv (R survival 3.5.3: veteran stratified by cell type, the
Stanford heart data in (start, stop] form with and without cluster = id, lung with case weights),
lung_caseweights.csv (lung's 227 complete rows with their weights w, set.seed(5);
round(runif(n, 0.5, 2), 3)) and heart.csv (the heart data with a column w of weights,
set.seed(7); round(runif(172, 0.5, 2), 3)). Three more fits come from R 4.2 with survival on the
same files:
  coxph(Surv(start, stop, event) ~ age + year + surgery + transplant, ties = "exact")  # DISCRETE
  coxph(Surv(start, stop, event) ~ age + year + surgery + transplant, ties = "breslow", cluster = id)
  coxph(Surv(start, stop, event) ~ age + year + surgery + transplant + strata(year > 3),
        weights = w, ties = "efron", cluster = id)   # sqrt(diag(naive.var)), sqrt(diag(var))
R's lung_caseweights fit reports as its variance the robust one (each row its own cluster, as
coxph does for non-integer weights): it is compared with ROBUST's column, and the model-based
standard errors with R's naive.var.
Identities (on lung and heart): one stratum equals no STRATA; integer weights equal FREQ
(BRESLOW); a
subject's follow-up split into (start, stop] pieces at times without events gives the plain fit
for every tie method; rows of a zero-event stratum change nothing.
"""
import csv
import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
from kav_json import run_script  # noqa: E402

HEART = "age year surgery transplant"
TERMS = ["age", "year", "surgery", "transplant"]
# R 4.2 / survival (the commands in the docstring): estimate, model-based SE, robust SE, -2 log L.
EXTRA = {
    "heart_discrete": ("ties=discrete", "", {
        "Estimate": [0.0273304377378133, -0.1471941512139542, -0.6380391055087460, -0.0123616340973615],
        "StdErr": [0.0137661970421089, 0.0707101714702654, 0.3676784424029519, 0.3145933344836394]},
        560.638198171419),
    "heart_breslow_cluster": ("ties=breslow robust", "id id;", {
        "Estimate": [0.0271520807645268, -0.1461157500025985, -0.6358434755981514, -0.0118958509638207],
        "RobustStdErr": [0.0138757999222073, 0.0727522307811466, 0.3574236162462255, 0.3154174389637338]},
        581.589069295347),
    "heart_weighted_strata_cluster": ("ties=efron robust", "id id; weight w; strata late;", {
        "Estimate": [0.02781658420851587, -0.49355307001383414, -1.38237783200285369, -0.00682284349378869],
        "StdErr": [0.0120387812263082, 0.1503394324445706, 0.4112869985191875, 0.2752803679062010],
        "RobustStdErr": [0.0142845930695249, 0.1757299141261547, 0.4777808126820157, 0.3013259321632129]},
        649.237935503403),
}

# sqrt(diag(fit$naive.var)) of R's lung_caseweights fit (R 4.2, survival 3.5.3).
NAIVE_LUNG = [0.00884733668092336, 0.14983318534125734, 0.00513702671766953]

failures = []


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


def estimates(t):
    return {row["Parameter"]: row for row in t["ParameterEstimates"][0]["rows"]}


def m2logl(t):
    return {row["Criterion"]: row for row in t["FitStatistics"][0]["rows"]}["-2 LOG L"]["WithCovariates"]


def same_fit(what, a, b, tol=1e-9):
    """Two fits agree: estimates, model-based SE and -2 log L."""
    ea, eb = estimates(a), estimates(b)
    for name, row in eb.items():
        check(what + " estimate " + name, ea[name]["Estimate"], row["Estimate"], tol)
        check(what + " SE " + name, ea[name]["StdErr"], row["StdErr"], tol)
    check(what + " -2LogL", m2logl(a), m2logl(b), tol)


def write_lung_variants(lung, tmp):
    """l1: lung with one = 1 and f = 1, 2, 3 in turn; pieces: every follow-up longer than 100.5
    split there into (0, 100.5] censored and (100.5, time] (no event time is 100.5); ls: lung
    with g = 1 and five more rows in a stratum g = 2, all censored."""
    with open(lung, newline="") as f:
        rows = list(csv.DictReader(f))
    names = list(rows[0].keys())

    def write(name, cols, out):
        with open(os.path.join(tmp, name + ".csv"), "w", newline="") as f:
            w = csv.writer(f)
            w.writerow(cols)
            w.writerows(out)

    write("l1", names + ["one", "f"], [[r[n] for n in names] + [1, 1 + i % 3] for i, r in enumerate(rows)])
    pieces = []
    for r in rows:
        t, ev = float(r["time"]), 1 if r["status"] == "2" else 0
        base = [r[n] for n in names]
        if t > 100.5:
            pieces += [base + [0, 100.5, 0], base + [100.5, t, ev]]
        else:
            pieces.append(base + [0, t, ev])
    write("pieces", names + ["start", "stop", "event"], pieces)
    extra = [[r[n] if n != "status" else "1" for n in names] + [2] for r in rows[:5]]
    write("ls", names + ["g"], [[r[n] for n in names] + [1] for r in rows] + extra)


def main():
    kav, data = sys.argv[1:3]
    ref = {}
    with open(os.path.join(data, "reference_cox_more.csv"), newline="") as f:
        for row in csv.DictReader(f):
            ref.setdefault(row["case"], {}).setdefault(row["stat"], {})[row["term"]] = float(row["value"])
    lib = "libname d '%s';\n" % data
    peers = {
        "veteran_strata_celltype": "proc hazfit data=kavhelp.veteran; strata celltype;\n"
                                   "  model time*status(0) = karno age trt / ties=efron;\nrun;\n",
        "heart_startstop": "proc hazfit data=d.heart; model (start, stop)*event(0) = %s / ties=efron;\nrun;\n" % HEART,
        "heart_startstop_cluster": "proc hazfit data=d.heart; id id;\n"
                                   "  model (start, stop)*event(0) = %s / ties=efron robust;\nrun;\n" % HEART,
        "lung_caseweights": "proc hazfit data=d.lung_caseweights; weight w;\n"
                            "  model time*status(1) = age sex ph_karno / ties=breslow robust;\nrun;\n",
    }
    with tempfile.TemporaryDirectory() as tmp:
        for case, script in peers.items():
            t = tables_of(kav, tmp, lib + script, case)
            pe = estimates(t)
            r = ref[case]
            for term, b in r["Estimate"].items():
                name = "transplant" if term == "transplant1" else term.replace(".", "_")
                check(case + " estimate " + term, pe[name]["Estimate"], b, 1e-6)
                for stat in ("StdErr", "RobustStdErr"):
                    if term in r.get(stat, {}):
                        # R's coxph with non-integer weights reports the robust variance (each
                        # row its own cluster) as its var; the model-based one is naive.var.
                        ours = "RobustStdErr" if case == "lung_caseweights" else stat
                        check(case + " " + stat + " " + term, pe[name][ours], r[stat][term], 1e-5)
            if case == "lung_caseweights":
                for term, v in zip(("age", "sex", "ph_karno"), NAIVE_LUNG):
                    check(case + " model-based StdErr " + term, pe[term]["StdErr"], v, 1e-5)
            check(case + " -2LogL", m2logl(t), r["-2LogL"][""], 1e-7)
        # The extra R fits on the heart data (late: a stratum per value of year > 3).
        heart = lib + "data hw; set d.heart; late = year > 3; run;\n"
        for case, (options, statements, want, m2) in EXTRA.items():
            t = tables_of(kav, tmp, heart + "proc hazfit data=hw; %s\n  model (start, stop)*event(0) = %s / %s;\nrun;\n"
                          % (statements, HEART, options), case)
            pe = estimates(t)
            for stat, values in want.items():
                for term, v in zip(TERMS, values):
                    check(case + " " + stat + " " + term, pe[term][stat], v, 1e-6 if stat == "Estimate" else 1e-5)
            check(case + " -2LogL", m2logl(t), m2, 1e-7)

        # Identities. One stratum is no stratum; integer weights are frequencies; follow-up split
        # into pieces at a time without an event is the same fit, for every tie method; a
        # stratum without an event adds nothing.
        write_lung_variants(os.path.join(os.environ.get("KAV_SAMPLES", ""), "lung.csv"), tmp)
        lung = "libname t '%s';\nproc hazfit data=t.%%s; %%s model %%s = age sex ph_karno / ties=%%s;\nrun;\n" % tmp
        for ties in ("breslow", "efron", "discrete", "exact"):
            plain = tables_of(kav, tmp, lung % ("l1", "", "time*status(1)", ties), "plain " + ties)
            one = tables_of(kav, tmp, lung % ("l1", "strata one;", "time*status(1)", ties), "one stratum " + ties)
            same_fit("one stratum " + ties, one, plain)
            pieces = tables_of(kav, tmp, lung % ("pieces", "", "(start, stop)*event(0)", ties), "split " + ties)
            same_fit("split follow-up " + ties, pieces, plain, 1e-7)
        # (EFRON: R's weighted Efron divides a tie into as many parts as it has rows, whatever
        # their weights, where FREQ counts replicates; the two agree only without tied events.)
        for ties in ("breslow",):
            by_freq = tables_of(kav, tmp, lung % ("l1", "freq f;", "time*status(1)", ties), "freq " + ties)
            by_weight = tables_of(kav, tmp, lung % ("l1", "weight f;", "time*status(1)", ties), "weight " + ties)
            same_fit("integer weights = FREQ " + ties, by_weight, by_freq)
        # Rows of a stratum without events: the fit is the one without them, and a note names it.
        with_empty = tables_of(kav, tmp, lung % ("ls", "strata g;", "time*status(1)", "efron"), "empty stratum")
        without = tables_of(kav, tmp, lung % ("l1", "", "time*status(1)", "efron"), "without it")
        same_fit("stratum without events", with_empty, without)
        notes = " ".join(str(n) for n in with_empty["StrataSummary"][0].get("notes", []))
        if "has no event" not in notes:
            failures.append("stratum without events: no note in StrataSummary (%r)" % notes)
    for f in failures:
        print("FAIL", f)
    if failures:
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
