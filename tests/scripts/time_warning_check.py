#!/usr/bin/env python3
"""The warnings that an AT= time lies after the last event time (1054-105) or before the first
(1054-106) are logged once per time and BY group, however many time-based requests (the AUC
table, OUTAUC=, OUTROC=) use the list: lung by sex, with and without BY, counted in the log.

usage: time_warning_check.py KAV
"""
import os
import subprocess
import sys
import tempfile

from kav_json import SAMPLES

STEP = """libname o '.';
proc sort data=kavhelp.lung out=ls; by sex; run;
proc survroc data=ls rocoptions(method=ipcw at=(1 200 5000 6000) auc outauc=o.a outroc=o.r);
{by}  model time*status(1);
  roc pred=age;
run;
"""


def warnings(kav, tmp, by):
    with open(os.path.join(tmp, "s.kav"), "w", encoding="utf-8") as f:
        f.write(STEP.format(by=by))
    log = os.path.join(tmp, "s.log")
    p = subprocess.run([kav, "s.kav", "--log", log, "--quiet"], cwd=tmp, capture_output=True, text=True,
                       env=dict(os.environ, KAV_SAMPLES=SAMPLES), timeout=300)
    if p.returncode != 0:
        raise SystemExit(f"exit status {p.returncode}\n{p.stderr}")
    with open(log, encoding="utf-8") as f:
        lines = f.read().splitlines()
    return [l for l in lines if "(1054-105)" in l], [l for l in lines if "(1054-106)" in l]


def main():
    kav = os.path.abspath(sys.argv[1])
    faults = []
    with tempfile.TemporaryDirectory() as tmp:
        # Without BY: one group; by sex: two groups, each with its own last event time.
        for by, groups in (("", 1), ("  by sex;\n", 2)):
            after, before = warnings(kav, tmp, by)
            if len(after) != groups or any("The time 5000 lies after" not in l for l in after):
                faults.append(f"{groups} group(s): {len(after)} warnings 1054-105, {groups} expected:\n" + "\n".join(after))
            if len(set(after)) != len(after):
                faults.append("a BY group's 1054-105 repeated:\n" + "\n".join(after))
            if len(before) != groups or any("The time 1 lies before" not in l for l in before):
                faults.append(f"{groups} group(s): {len(before)} warnings 1054-106, {groups} expected:\n" + "\n".join(before))
    if faults:
        print("\n".join(faults))
        return 1
    print("time warnings: once per time and BY group: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
