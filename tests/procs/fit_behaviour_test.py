#!/usr/bin/env python3
"""PROC HAZFIT and PROC AFTFIT: frequencies, BY groups, stores of BY groups, and bad input.

usage: fit_behaviour_test.py KAV

- FREQ equals replicated rows: every table value of a fit with a FREQ variable (tie-heavy data,
  a CLASS variable, every Cox tie method and two AFT distributions, with its concordance) equals
  that of the fit to the data with each row repeated FREQ times (1e-9; counts of observations
  aside).
- BY groups equal separate fits: each BY group's estimates, fit statistics and concordance
  equal those of a step run on that group's rows alone.
- A Cox model with a spline effect fits, stores and scores the same from its store.
- PARAM=GLM gives the estimates of PARAM=REF with the last level aliased.
- A store written with BY groups scores each group of new data with its own model: PROC SURVROC
  BY group with ROC SOURCE= gives the concordance of the fitting step's current model per group.
- Stores scored through SOURCE= and RESTORE= give the tables of the fitting step's current
  model (1e-12): a PARAM=GLM model with aliased columns, and AFT models fitted BY groups, each
  with its own scale (and GAMMA shape).
- Bad input (no events, a CLASS variable with one level, a collinear design, a negative time, a
  fit that does not converge): an error naming the problem, no store (an existing store keeps
  its bytes), and the next step runs. A ROC statement naming effects gives a warning and the
  step runs on.
"""
import csv
import json
import math
import os
import random
import subprocess
import sys
import tempfile


def run(kav, script, d, expect_ok=True):
    path = os.path.join(d, "s.kav")
    out = os.path.join(d, "s.json")
    log = os.path.join(d, "s.log")
    with open(path, "w") as f:
        f.write(script)
    p = subprocess.run([kav, path, "--quiet", "--json", out, "--log", log], capture_output=True, text=True)
    if expect_ok and p.returncode != 0:
        raise AssertionError("kav failed (%d): %s" % (p.returncode, p.stderr))
    with open(out) as f:
        doc = json.load(f)
    with open(log) as f:
        return doc["tables"], f.read(), p.returncode


def numbers(tables, skip=("NObs", "CensoredSummary", "ConvergenceStatus", "ModelInfo")):
    """Every number of every table, keyed by table, row and column (counts of rows aside)."""
    out = {}
    seen = {}
    for t in tables:
        if t["name"] in skip:
            continue
        k = seen[t["name"]] = seen.get(t["name"], 0) + 1
        for i, row in enumerate(t["rows"]):
            for col, v in row.items():
                if isinstance(v, float) and col not in ("Iterations", "RelGradient", "Concordant", "Discordant",
                                                        "TiedPred", "TiedTime", "TiedInPredictor", "TiedInTime"):
                    out[(t["name"], k, i, col)] = v
    return out


def compare(what, a, b, tol, failures):
    if set(a) != set(b):
        failures.append("%s: different table cells: %s" % (what, sorted(set(a) ^ set(b))[:5]))
        return
    for k in a:
        x, y = a[k], b[k]
        if x != x and y != y:
            continue
        if not abs(x - y) <= tol * max(1.0, abs(y)):
            failures.append("%s: %s %.12g vs %.12g" % (what, k, x, y))


def main():
    kav = sys.argv[1]
    failures = []
    rnd = random.Random(11)
    with tempfile.TemporaryDirectory() as d:
        rows = []
        for i in range(80):
            g = rnd.choice(["a", "b", "c"])
            grp = 1 + i % 2
            x = round(rnd.gauss(0, 1), 3)
            t = rnd.choice([1, 2, 3, 4, 5, 6])  # heavy ties
            s = 1 if rnd.random() < 0.7 else 0
            w = rnd.choice([1, 2, 3])
            rows.append(dict(id=i + 1, grp=grp, g=g, x=x, x2=2 * x, time=t, status=s, w=w, one="k",
                             neg=-1 if i == 6 else t, none=0))
        rows.sort(key=lambda r: r["grp"])
        names = list(rows[0])
        with open(os.path.join(d, "small.csv"), "w", newline="") as f:
            w = csv.DictWriter(f, names)
            w.writeheader()
            w.writerows(rows)
        with open(os.path.join(d, "rep.csv"), "w", newline="") as f:
            w = csv.DictWriter(f, names)
            w.writeheader()
            for r in rows:
                for _ in range(r["w"]):
                    w.writerow(r)
        for grp in (1, 2):
            with open(os.path.join(d, "grp%d.csv" % grp), "w", newline="") as f:
                w = csv.DictWriter(f, names)
                w.writeheader()
                w.writerows([r for r in rows if r["grp"] == grp])

        # FREQ equals replicated rows.
        for proc, opt in (("hazfit", "ties=breslow"), ("hazfit", "ties=efron"), ("hazfit", "ties=discrete"),
                          ("hazfit", "ties=exact"), ("aftfit", "dist=weibull"), ("aftfit", "dist=lognormal")):
            body = "  class g;\n  model time*status(0) = x g / %s;\nrun;\n" % opt
            head = "libname d '%s';\nproc %s data=d.%%s concordance=harrell rocoptions(auc at=(2 4));\n" % (d, proc)
            a, _, _ = run(kav, head % "small" + "  freq w;\n" + body, d)
            b, _, _ = run(kav, head % "rep" + body, d)
            na, nb = numbers(a), numbers(b)
            compare("FREQ vs replicated rows (%s %s)" % (proc, opt), na, nb, 1e-9, failures)
            if len(na) < 20:
                failures.append("FREQ test saw only %d values" % len(na))

        # PARAM=GLM (less than full rank) equals PARAM=REF with the last level as reference: the
        # same estimates for the other levels, the last level aliased (DF 0, estimate 0), the
        # same likelihood and concordance.
        for proc in ("hazfit", "aftfit"):
            fits = {}
            for param in ("ref", "glm"):
                fits[param], _, _ = run(kav, "libname d '%s';\nproc %s data=d.small concordance=harrell;\n  class g / param=%s;\n"
                                             "  model time*status(0) = x g;\nrun;\n" % (d, proc, param), d)
            pe = {p: {r["Parameter"]: r for r in [t for t in fits[p] if t["name"] == "ParameterEstimates"][0]["rows"]}
                  for p in fits}
            last = pe["glm"].get("gc")
            if last is None or last["DF"] != 0 or last["Estimate"] != 0 or "gc" in pe["ref"]:
                failures.append("%s PARAM=GLM: the last level is not aliased: %s" % (proc, last))
            glm = {k: v for k, v in pe["glm"].items() if k != "gc"}
            for k, v in pe["ref"].items():
                if k not in glm or abs(glm[k]["Estimate"] - v["Estimate"]) > 1e-9 or abs(glm[k]["StdErr"] - v["StdErr"]) > 1e-9:
                    failures.append("%s PARAM=GLM vs REF: %s %s vs %s" % (proc, k, glm.get(k), v))
            for name in ("FitStatistics", "Concordance"):
                a = numbers([t for t in fits["glm"] if t["name"] == name])
                b = numbers([t for t in fits["ref"] if t["name"] == name])
                compare("%s PARAM=GLM vs REF %s" % (proc, name), a, b, 1e-9, failures)

        # BY groups equal separate fits; a BY store scores each group with its own model.
        for proc, opt in (("hazfit", "ties=efron"), ("aftfit", "dist=weibull")):
            body = "  class g;\n  model time*status(0) = x g / %s;\nrun;\n" % opt
            store = " store=d.bystore" if proc == "hazfit" else ""
            by, _, _ = run(kav, "libname d '%s';\nproc %s data=d.small concordance=harrell%s;\n  by grp;\n%s" % (d, proc, store, body), d)
            for grp in (1, 2):
                sep, _, _ = run(kav, "libname d '%s';\nproc %s data=d.grp%d concordance=harrell;\n%s" % (d, proc, grp, body), d)
                mine = [t for t in by if t["by"] == {"grp": grp}]
                compare("BY group %d vs separate fit (%s)" % (grp, proc), numbers(mine), numbers(sep), 1e-12, failures)
        tables, _, _ = run(kav, "libname d '%s';\nproc survroc data=d.small concordance=harrell;\n  by grp;\n"
                                "  model time*status(0);\n  roc 'S' source=d.bystore;\nrun;\n" % d, d)
        scored = [t["rows"][0]["Estimate"] for t in tables if t["name"] == "Concordance"]
        cur, _, _ = run(kav, "libname d '%s';\nproc hazfit data=d.small concordance=harrell;\n  by grp;\n"
                             "  class g;\n  model time*status(0) = x g / ties=efron;\nrun;\n" % d, d)
        fitted = [t["rows"][0]["Estimate"] for t in cur if t["name"] == "Concordance"]
        if len(scored) != 2 or len(fitted) != 2 or any(abs(a - b) > 1e-12 for a, b in zip(scored, fitted)):
            failures.append("BY store: SOURCE= concordance %s, current model %s" % (scored, fitted))
        if len(set(scored)) != 2:
            failures.append("BY store: the two groups have the same concordance %s" % scored)

        # Stores scored through SOURCE= and RESTORE= equal the fitting step's current model, group
        # by group, in the concordance and AUC estimates (1e-12):
        # - a PARAM=GLM Cox model with a class variable, a continuous one and their crossing
        #   (aliased columns: the last level of g and of g*x have zero estimates);
        # - AFT models fitted BY groups, each group with its own scale (GAMMA: and shape).
        # RESTORE= also checks the total score at the stored estimates with the group's scale
        # (error 1054-220 otherwise), and its Uno standard errors come from influence rows with
        # that scale: every number of each BY group equals RESTORE= of a store fitted on that
        # group's rows alone.
        cont = []
        for i in range(120):
            grp = 1 + i // 60
            x = round(rnd.gauss(0, 1), 3)
            t = round(math.exp(0.4 * grp + (0.5 if grp == 1 else -0.3) * x + (0.4 if grp == 1 else 0.9) * rnd.gauss(0, 1)), 4)
            cont.append(dict(grp=grp, x=x, time=t, status=1 if rnd.random() < 0.8 else 0))
        for name, part in (("cont", cont), ("cont1", cont[:60]), ("cont2", cont[60:])):
            with open(os.path.join(d, name + ".csv"), "w", newline="") as f:
                w = csv.DictWriter(f, list(cont[0]))
                w.writeheader()
                w.writerows(part)

        def estimates(tables, what):
            out = {}
            for t in tables:
                if t["name"] in ("Concordance", "AUC"):
                    for i, row in enumerate(t["rows"]):
                        out[(json.dumps(t.get("by")), t["name"], i)] = row["Estimate"]
            if len([k for k in out if k[1] == "Concordance"]) == 0 or len([k for k in out if k[1] == "AUC"]) == 0:
                failures.append("%s: no concordance or AUC" % what)
            return out

        def step(script, what):
            tables, log, rc = run(kav, "libname d '%s';\n%s" % (d, script), d, expect_ok=False)
            if rc != 0:
                failures.append("%s: rc %d: %s" % (what, rc, log[-800:]))
            return tables

        auc = "rocoptions(auc at=(%s))"
        cases = [
            ("glm", "hazfit", "small", "", "2 4", "  class g / param=glm;\n  model time*status(0) = g x g*x / ties=efron;\n"),
            ("aftweib", "aftfit", "cont", "  by grp;\n", "1 2", "  model time*status(0) = x / dist=weibull;\n"),
            ("aftlogn", "aftfit", "cont", "  by grp;\n", "1 2", "  model time*status(0) = x / dist=lognormal;\n"),
            ("aftgam", "aftfit", "cont", "  by grp;\n", "1 2", "  model time*status(0) = x / dist=gamma;\n"),
        ]
        for name, proc, data, by, at, body in cases:
            # Uno's standard errors perturb the coefficients through the influence rows, which for
            # GAMMA need the group's fitted shape (stored per group, or under the root without BY).
            ev = "concordance=uno(se seed=2718) " + auc % at
            fit = step("proc %s data=d.%s store=d.%s %s;\n%s%srun;\n" % (proc, data, name, ev, by, body), name + " fit")
            if not os.path.exists(os.path.join(d, name + ".kst")):
                failures.append("%s: the store was not written" % name)
                continue
            want = estimates(fit, name + " fit")
            if name == "glm":
                pe = {r["Parameter"]: r for r in [t for t in fit if t["name"] == "ParameterEstimates"][0]["rows"]}
                aliased = sorted(k for k, r in pe.items() if r["DF"] == 0 and r["Estimate"] == 0)
                if len(aliased) != 2 or not all(k.endswith("c") for k in aliased):
                    failures.append("glm: aliased parameters %s" % aliased)
            src = step("proc survroc data=d.%s %s;\n%s  model time*status(0);\n  roc 'S' source=d.%s;\nrun;\n"
                       % (data, ev, by, name), name + " source=")
            res = step("proc survroc data=d.%s restore=d.%s %s;\n%s  model time*status(0);\nrun;\n"
                       % (data, name, ev, by), name + " restore=")
            for how, got in (("source=", src), ("restore=", res)):
                compare("%s %s" % (name, how), estimates(got, name + " " + how), want, 1e-12, failures)
            # RESTORE= with the same seed: the standard errors of the fitting step too.
            pick = lambda ts: [t for t in ts if t["name"] in ("Concordance", "AUC")]
            compare("%s restore= vs fitting step" % name, numbers(pick(res)), numbers(pick(fit)), 1e-12, failures)
            if by:
                scales = [r["Estimate"] for t in fit if t["name"] == "ParameterEstimates" for r in t["rows"] if r["Parameter"] == "Scale"]
                if len(scales) != 2 or abs(scales[0] - scales[1]) < 1e-3:
                    failures.append("%s: the BY groups do not have their own scales: %s" % (name, scales))
                for grp in (1, 2):
                    step("proc %s data=d.cont%d store=d.%s%d noprint;\n%srun;\n" % (proc, grp, name, grp, body), name + " separate fit")
                    sep = step("proc survroc data=d.cont%d restore=d.%s%d %s;\n  model time*status(0);\nrun;\n"
                               % (grp, name, grp, ev), name + " separate restore=")
                    mine = [t for t in res if t.get("by") == {"grp": grp}]
                    compare("%s restore= BY group %d vs its own store" % (name, grp), numbers(mine), numbers(sep), 1e-12, failures)

        # A model with a constructed effect (a natural cubic spline, one of whose columns is aliased
        # with the absent intercept of a Cox model) fits, is stored, and scores the same from the store.
        tables, log, rc = run(kav, "libname d '%s';\nproc hazfit data=kavhelp.lung store=d.spline concordance=harrell;\n"
                                   "  class ph_ecog;\n  effect sp = spline(age / naturalcubic knotmethod=equal(3));\n"
                                   "  model time*status(1) = sp sex ph_ecog;\nrun;\n"
                                   "proc survroc data=kavhelp.lung concordance=harrell;\n  model time*status(1);\n"
                                   "  roc 'S' source=d.spline;\nrun;\n" % d, d, expect_ok=False)
        conc = [t["rows"][0] for t in tables if t["name"] == "Concordance"]
        if rc != 0 or len(conc) != 2 or abs(conc[0]["Estimate"] - conc[1]["Estimate"]) > 1e-12:
            failures.append("spline model: rc %d, concordance %s; log %s" % (rc, conc, log[-600:]))

        # Bad input: message, no store, an existing store unchanged, the next step runs.
        run(kav, "libname d '%s';\nproc hazfit data=d.small store=d.keep;\n  class g;\n  model time*status(0) = x g;\nrun;\n" % d, d)
        with open(os.path.join(d, "keep.kst"), "rb") as f:
            kept = f.read()
        bad = [
            ("model time*none(0) = x g;", "have no event"),
            ("class one;\n  model time*status(0) = x one;", "has a single level"),
            ("model time*status(0) = x x2;", "the design is collinear"),
            ("model neg*status(0) = x;", "is negative"),
            ("model time*status(0) = x g / ties=exact maxiter=1;", "did not converge"),
        ]
        for proc in ("hazfit", "aftfit"):
            for stmt, text in bad:
                if proc == "aftfit":
                    stmt = stmt.replace(" / ties=exact", " /").replace("ties=exact ", "")
                script = ("libname d '%s';\nproc %s data=d.small store=d.keep concordance=harrell;\n  class g;\n  %s\nrun;\n"
                          "proc survroc data=d.small concordance=harrell;\n  model time*status(0);\n  roc pred=x;\nrun;\n") % (d, proc, stmt)
                tables, log, rc = run(kav, script, d, expect_ok=False)
                what = "%s %s" % (proc, stmt.splitlines()[-1])
                if rc == 0 or text not in log:
                    failures.append("%s: rc %d, expected an error with %r; log:\n%s" % (what, rc, text, log))
                with open(os.path.join(d, "keep.kst"), "rb") as f:
                    if f.read() != kept:
                        failures.append("%s: the existing store changed" % what)
                if not any(t["name"] == "Concordance" and t["path"].startswith("Survroc.") for t in tables):
                    failures.append("%s: the next step did not run" % what)
                if any(t["name"] == "Concordance" and not t["path"].startswith("Survroc.") for t in tables):
                    failures.append("%s: the failed fit was evaluated" % what)
        tables, log, rc = run(kav, "proc hazfit data=kavhelp.lung concordance=harrell;\n  model time*status(1) = age sex;\n"
                                   "  roc 'sub' age;\nrun;\n", d, expect_ok=False)
        # A sub-model of the fitted model: fitted, shown and evaluated beside it.
        sources = [r.get("Source") for t in tables if t["name"] == "Concordance" for r in t["rows"]]
        if rc != 0 or "sub" not in sources or not any(t["name"] == "SubModelEstimates" for t in tables):
            failures.append("ROC effects: rc %d, sources %s, log %s" % (rc, sources, log))
    for f in failures:
        print("FAIL", f)
    print("%d differences" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
