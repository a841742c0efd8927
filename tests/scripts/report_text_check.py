#!/usr/bin/env python3
"""What the listing, the JSON document and the log say about a concordance or AUC run.

usage: report_text_check.py KAV

- Harrell's pair counts show as whole numbers in the listing, also when a column holds only
  0 and 1, and in the JSON document without an exponent, also past 10^12 (FREQ weights).
- Warning 1054-245 (no control left after a time) is logged once per step and BY group, not
  once per AUC request.
- Warning 1054-218 says that the rows a missing predictor loses are left out for every
  predictor, and they are: the other predictor's counts are those of the data without them.
- HAZFIT and AFTFIT SHOW=FIT print the fit's tables only, SHOW=EVALUATION the evaluation's
  only, SHOW=ALL (the default) both; another value is refused before any step runs.
- The HTML report names the script, the data sets read and kav's version in its header, shows
  a step's warnings in that step's section, and its AUC plot takes the time variable's LABEL
  in months (PLOTS=AUC(TIMESCALE=MONTHS)), the predictors' LABELs in its legend (a ROC label
  of their own wins) and a y axis fitted to the curves.
"""
import json
import os
import re
import subprocess
import sys
import tempfile

# Six rows: one pair tied in x (3, 3 at times 1 and 2), one pair of events tied in time (3).
TIES = "time,status,x\n1,1,3\n2,0,3\n3,1,2\n3,1,5\n5,1,4\n6,0,0\n"
# The same with frequencies of 3 * 10^7: every count is a multiple of 9 * 10^14.
BIG = "time,status,x,w\n" + "".join(
    line + ",30000000\n" for line in TIES.splitlines()[1:])
# The last time is an event: no control is left after it.
LAST_EVENT = "time,status,x\n1,1,3\n2,0,1\n3,1,2\n4,1,5\n5,1,4\n6,1,0\n"
# y is missing in row 4: the row is left out for x too.
MISSING = "time,status,x,y\n1,1,3,1\n2,0,1,2\n3,1,2,3\n4,1,5,\n5,1,4,5\n6,0,0,6\n7,1,6,2\n"
WITHOUT_ROW_4 = "time,status,x\n1,1,3\n2,0,1\n3,1,2\n5,1,4\n6,0,0\n7,1,6\n"


def run(kav, tmp, files, script):
    for name, text in files.items():
        with open(os.path.join(tmp, name), "w") as f:
            f.write(text)
    with open(os.path.join(tmp, "s.kav"), "w") as f:
        f.write(script)
    p = subprocess.run([kav, "s.kav", "--json", "out.json", "--listing", "out.lst", "--quiet"],
                       cwd=tmp, capture_output=True, text=True, timeout=600)
    if p.returncode != 0:
        raise SystemExit(f"exit status {p.returncode}\n{p.stderr}")
    with open(os.path.join(tmp, "out.json")) as f:
        raw = f.read()
    with open(os.path.join(tmp, "out.lst")) as f:
        listing = f.read()
    return raw, json.loads(raw), listing


def harrell(data, extra=""):
    return (f"proc survroc data='d.csv' concordance;\n  model time*status(0);\n{extra}"
            "  roc pred=x;\nrun;\n")


def main():
    kav = os.path.abspath(sys.argv[1])
    failures = []

    def check(ok, what):
        if not ok:
            failures.append(what)

    with tempfile.TemporaryDirectory() as tmp:
        # Counts in the listing and in the JSON document.
        for name, data, freq, counts in [
            ("counts of 0 and 1", TIES, "", ["6", "3", "1", "1"]),
            ("counts past 10^12", BIG, "  freq w;\n",
             ["5400000000000000", "2700000000000000", "900000000000000", "2699999940000000"]),
        ]:
            raw, _, listing = run(kav, tmp, {"d.csv": data}, harrell(data, freq))
            row = next((l.split() for l in listing.splitlines() if l.strip().endswith("ROC1")), [])
            check(row[1:5] == counts, f"{name}: listing row {row}, expected counts {counts}")
            found = re.findall(r'"(NConc|NDisc|NTiesX|NTiesT)": ([^,}]+)', raw)
            check([v for _, v in found] == counts, f"{name}: JSON counts {found}")

        # 245 once per step, whatever the number of AUC requests.
        for opts in ["rocoptions(method=ipcw auc iauc)",
                     "rocoptions(method=recursive auc outauc='o.csv') plots=auc"]:
            _, doc, _ = run(kav, tmp, {"d.csv": LAST_EVENT},
                            f"proc survroc data='d.csv' {opts};\n  model time*status(0);\n"
                            "  roc pred=x;\nrun;\n")
            n = sum(1 for e in doc["log"] if e["catalog"] == 1054 and e["number"] == 245)
            check(n == 1, f"{opts}: warning 245 logged {n} times, expected once")

        # 218: the row without y is left out for x as well, and the message says so.
        _, doc, _ = run(kav, tmp, {"d.csv": MISSING},
                        "proc survroc data='d.csv' concordance;\n  model time*status(0);\n"
                        "  roc pred=x;\n  roc pred=y;\nrun;\n")
        texts = [e["text"] for e in doc["log"] if e["catalog"] == 1054 and e["number"] == 218]
        check(len(texts) == 1 and "ROC2" in texts[0] and "every predictor" in texts[0],
              f"218: {texts}")
        both = next(t for t in doc["tables"] if t["name"] == "Concordance")["rows"][0]
        _, alone, _ = run(kav, tmp, {"d.csv": WITHOUT_ROW_4}, harrell(WITHOUT_ROW_4))
        single = next(t for t in alone["tables"] if t["name"] == "Concordance")["rows"][0]
        check(both == single, f"218: x with y {both}, x on the rows without row 4 {single}")

        # SHOW= of the fitting steps.
        fit_tables = {"ParameterEstimates"}
        evaluation_tables = {"Concordance"}
        for proc, model in (("hazfit", ""), ("aftfit", " / dist=weibull")):
            for show, want_fit, want_eval in (("", True, True), ("show=all", True, True),
                                              ("show=fit", True, False),
                                              ("show=evaluation", False, True)):
                _, doc, _ = run(kav, tmp, {}, f"proc {proc} data=kavhelp.lung concordance {show};\n"
                                f"  model time*status(1) = age ph_ecog{model};\nrun;\n")
                names = {t["name"] for t in doc["tables"]}
                check(bool(names & fit_tables) == want_fit and bool(names & evaluation_tables) == want_eval,
                      f"{proc} {show or '(no SHOW=)'}: tables {sorted(names)}")
        bad = subprocess.run([kav, "-", "--quiet"], input="proc hazfit data=kavhelp.lung show=both;\n"
                             "  model time*status(1) = age;\nrun;\n", capture_output=True, text=True)
        check(bad.returncode == 2 and "SHOW= must be FIT" in bad.stderr,
              f"SHOW=BOTH: exit {bad.returncode}, {bad.stderr.strip()}")

        # The HTML report of a run.
        with open(os.path.join(tmp, "d.csv"), "w") as f:
            f.write(MISSING)
        with open(os.path.join(tmp, "report.kav"), "w") as f:
            f.write("proc survroc data='d.csv' concordance;\n  model time*status(0);\n"
                    "  roc pred=x;\n  roc pred=y;\nrun;\n"
                    "proc survroc data=kavhelp.lung plots=auc(timescale=months) "
                    "rocoptions(method=ipcw);\n  model time*status(1);\n"
                    "  label time='Time since diagnosis' age='Age in years' ph_karno='Karnofsky';\n"
                    "  roc pred=age;\n  roc pred=ph_karno / negate;\n  roc 'Own' pred=ph_ecog;\nrun;\n")
        p = subprocess.run([kav, "report.kav", "--html", "r.html", "--json", "r.json", "--quiet"], cwd=tmp,
                           capture_output=True, text=True, env=dict(os.environ, SOURCE_DATE_EPOCH="0"))
        check(p.returncode == 0, f"HTML run: exit {p.returncode}\n{p.stderr}")
        with open(os.path.join(tmp, "r.html")) as f:
            html = f.read()
        header = re.search(r'<header class="report-header">(.*?)</header>', html, re.S)
        check(header is not None, "the HTML report has no header")
        if header:
            for text in ("report.kav", "d.csv", "KAVHELP.LUNG", "kav 0.1.0", "1970-01-01"):
                check(text in header.group(1), f"the HTML header does not show {text!r}")
        step1, step2 = html.find('id="step1"'), html.find('id="step2"')
        warning = html.find("WARNING: (1054-218)")
        check(0 <= step1 < warning < step2, "warning 1054-218 is not in the section of step 1")
        check('<nav class="toc"' in html, "a report of two steps has no contents")
        figure = re.search(r'<figure class="graph"[^>]*data-name="AUCPlot"[^>]*>(.*?)</figure>',
                           html, re.S)
        check(figure is not None, "the HTML report has no AUC plot")
        if figure:
            check("Time since diagnosis (months)" in figure.group(1),
                  "the AUC plot's time axis does not carry the LABEL in months")
            legend = re.findall(r'<text class="legend-label"[^>]*>([^<]*)</text>', figure.group(1))
            check(legend == ["Age in years", "-Karnofsky", "Own"],
                  f"the AUC plot's legend {legend}: expected the LABELs of the unlabelled predictors")
            ticks = [float(v) for v in re.findall(
                r'<text class="tick"[^>]*text-anchor="end"[^>]*>([-0-9.]+)</text>', figure.group(1))]
            with open(os.path.join(tmp, "r.json")) as f:
                auc = next(t for t in json.load(f)["tables"] if t["name"] == "AUC")
            values = [r["Estimate"] for r in auc["rows"] if r["Estimate"] is not None] + [0.5]
            lo, hi = min(values), max(values)
            check(len(ticks) >= 3 and min(ticks) <= lo and max(ticks) >= hi
                  and max(ticks) - min(ticks) <= 1.5 * (hi - lo) + 0.1,
                  f"the AUC plot's y axis {ticks} is not fitted to its curves {lo}..{hi} with 0.5")

    for f in failures:
        print("FAIL:", f)
    print(f"{len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
