#!/usr/bin/env python3
"""Runs the same resampling and KM/NNE requests with one thread and with two and three
(OPTIONS NOTHREADS / CPUCOUNT=n) and requires identical tables: the perturbation samples and the
sources are divided among threads, never their arithmetic.

usage: threads_identical.py KAV
"""
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

REQUESTS = """
proc survroc data=kavhelp.lung concordance=uno(se diff seed=2024 nsamples=60 tau=730);
  model time*status(1);
  roc 'Age' pred=age;
  roc 'ECOG' pred=ph_ecog;
  roc 'Karnofsky' pred=ph_karno;
run;
proc survroc data=kavhelp.lung rocoptions(method=km at=(180 365 730) auc);
  model time*status(1);
  roc 'Age' pred=age;
  roc 'ECOG' pred=ph_ecog;
  roc 'Karnofsky' pred=ph_karno;
run;
proc survroc data=kavhelp.lung rocoptions(method=nne at=(180 365) aucdiff);
  model time*status(1);
  roc 'Age' pred=age;
  roc 'Karnofsky' pred=ph_karno;
run;
proc survroc data=kavhelp.lung rocoptions(method=ipcw at=(180 365) auc cl seed=7 nsamples=40);
  model time*status(1);
  roc 'Age' pred=age;
  roc 'ECOG' pred=ph_ecog;
run;
"""


def tables(kav, options, tmp):
    script = os.path.join(tmp, "s.kav")
    out = os.path.join(tmp, "out.json")
    with open(script, "w", encoding="utf-8") as f:
        f.write(options + "\n" + REQUESTS)
    env = dict(os.environ)
    env.setdefault("KAV_SAMPLES", os.path.join(HERE, "..", "..", "data", "kavhelp"))
    proc = subprocess.run([kav, script, "--json", out, "--quiet"], cwd=tmp, env=env,
                          capture_output=True, text=True, timeout=600)
    if proc.returncode != 0:
        raise SystemExit(f"{options}: exit status {proc.returncode}\n{proc.stderr}")
    with open(out, encoding="utf-8") as f:
        return json.load(f)["tables"]


def main():
    kav = os.path.abspath(sys.argv[1])
    with tempfile.TemporaryDirectory() as tmp:
        one = tables(kav, "options nothreads;", tmp)
        if not one:
            print("no tables were produced")
            return 1
        for options in ("options threads cpucount=2;", "options threads cpucount=3;"):
            got = tables(kav, options, tmp)
            if got != one:
                print(f"tables with '{options}' differ from those with one thread")
                return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
