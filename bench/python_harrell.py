#!/usr/bin/env python3
"""Harrell's concordance with its standard error on 10^6 rows: kav.concordance from numpy
arrays against the kav executable on the same data as CSV, minus the CLI's CSV read.

usage: PYTHONPATH=build/python /usr/bin/python3 bench/python_harrell.py [BUILD] [ROWS] [REPEATS]

The CLI figure is T(harrell(se) step) - T(a step that reads the CSV and stops at an unknown
variable), each the best of REPEATS runs of the whole process; the Python figure is the best of
REPEATS calls of kav.concordance in a fresh interpreter (import and data generation excluded).
Peak resident memory (ru_maxrss) is given for both, with the Python process's resident memory
before the call (the arrays already made) so that the engine's own share shows.
"""
import os
import resource
import subprocess
import sys
import tempfile
import time

BUILD = sys.argv[1] if len(sys.argv) > 1 else "build"
ROWS = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000
REPEATS = int(sys.argv[3]) if len(sys.argv) > 3 else 3
KAV = os.path.join(BUILD, "src", "cli", "kav")

CHILD = r"""
import resource, sys, time
import numpy as np
import kav
rows, repeats = int(sys.argv[1]), int(sys.argv[2])
rng = np.random.default_rng(42)
data = {"time": np.round(rng.exponential(500, rows), 1), "status": (rng.random(rows) < 0.7).astype(float),
        "x": np.round(rng.normal(size=rows), 4)}
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
best = float("inf")
for _ in range(repeats):
    t = time.perf_counter()
    c = kav.concordance(data, "time", "status", "x", se=True)
    best = min(best, time.perf_counter() - t)
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(best, before, after, repr(float(c["Estimate"][0])), repr(float(c["StdErr"][0])))
"""


def cli(script_text, d):
    path = os.path.join(d, "s.kav")
    with open(path, "w") as f:
        f.write(script_text)
    best, rss = float("inf"), 0
    for _ in range(REPEATS):
        t = time.perf_counter()
        p = subprocess.run([KAV, path, "--quiet", "--json", os.path.join(d, "o.json")],
                           cwd=d, capture_output=True)
        best = min(best, time.perf_counter() - t)
        rss = max(rss, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
    return best, rss, p.returncode


def main():
    import numpy as np
    with tempfile.TemporaryDirectory() as d:
        rng = np.random.default_rng(42)
        t = np.round(rng.exponential(500, ROWS), 1)
        e = (rng.random(ROWS) < 0.7).astype(float)
        x = np.round(rng.normal(size=ROWS), 4)
        with open(os.path.join(d, "big.csv"), "w") as f:
            f.write("time,status,x\n")
            for a, b, c in zip(t.tolist(), e.tolist(), x.tolist()):
                f.write(f"{a!r},{b:g},{c!r}\n")
        head = f"libname b '{d}';\n"
        full, rss_full, rc = cli(head + "proc survroc data=b.big concordance=harrell(se);\n"
                                 "  model time*status(0);\n  roc pred=x;\nrun;\n", d)
        assert rc == 0, "the CLI run failed"
        import json
        cli_c = json.load(open(os.path.join(d, "o.json")))["tables"][0]["rows"][0]
        read, _, _ = cli(head + "proc survroc data=b.big concordance;\n  model time*status(0);\n"
                         "  roc pred=no_such_variable;\nrun;\n", d)
        out = subprocess.run([sys.executable, "-c", CHILD, str(ROWS), str(REPEATS)],
                             capture_output=True, text=True, check=True).stdout.split()
        py, before, after = float(out[0]), int(out[1]), int(out[2])
        print(f"rows: {ROWS}, best of {REPEATS}")
        print(f"| run | seconds | peak RSS MB |")
        print(f"|---|---|---|")
        print(f"| CLI harrell(se), whole process | {full:.3f} | {rss_full / 1024:.0f} |")
        print(f"| CLI reading the CSV only | {read:.3f} | |")
        print(f"| CLI minus its CSV read | {full - read:.3f} | |")
        print(f"| kav.concordance from numpy arrays | {py:.3f} | {after / 1024:.0f} (before the call: {before / 1024:.0f}) |")
        print(f"ratio Python / (CLI - read): {py / max(full - read, 1e-9):.2f}")
        print(f"estimates: CLI {cli_c['Estimate']!r} {cli_c['StdErr']!r}; Python {out[3]} {out[4]}")


if __name__ == "__main__":
    main()
