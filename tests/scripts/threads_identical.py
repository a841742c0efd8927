#!/usr/bin/env python3
"""Runs the same resampling and KM/NNE requests with one thread and with two and three
(OPTIONS NOTHREADS / CPUCOUNT=n) and requires identical tables: the perturbation samples and the
sources are divided among threads, never their arithmetic.

usage: threads_identical.py KAV
"""
import os
import sys
import tempfile

from kav_json import run_script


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
    return run_script(kav, tmp, options + "\n" + REQUESTS, what=options)[0]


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
