#!/usr/bin/env python3
"""What the listing, the JSON document and the log say about a concordance or AUC run.

usage: report_text_check.py KAV

- Harrell's pair counts show as whole numbers in the listing, also when a column holds only
  0 and 1, and in the JSON document without an exponent, also past 10^12 (FREQ weights).
- Warning 1054-245 (no control left after a time) is logged once per step and BY group, not
  once per AUC request.
- Warning 1054-218 says that the rows a missing predictor loses are left out for every
  predictor, and they are: the other predictor's counts are those of the data without them.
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

    for f in failures:
        print("FAIL:", f)
    print(f"{len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
