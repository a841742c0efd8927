#!/usr/bin/env python3
"""Harrell's concordance with its standard error on 10^6 rows: kav.concordance from numpy
arrays against the kav executable on the same data as CSV, minus the CLI's CSV read.

usage: PYTHONPATH=build/python /usr/bin/python3 bench/python_harrell.py [BUILD] [ROWS] [REPEATS]

The CLI figure is T(harrell(se) step) - T(a step that reads the CSV and stops at an unknown
variable), each the best of REPEATS runs of the whole process; the Python figure is the best of
REPEATS calls of kav.concordance in a fresh interpreter (import and data generation excluded).
Peak resident memory is given for both (the CLI's from /usr/bin/time, the Python process's
VmHWM reset once the arrays are made, beside its VmRSS then), and what the computation adds:
the CLI's peak over its read-only run's, the Python peak over the resident memory before the
call. The two additions are equal when the module reads the arrays in place; a copy of the
data would add its size (3 float64 columns) to the Python figure.
"""
import os
import subprocess
import sys
import tempfile
import time

BUILD = sys.argv[1] if len(sys.argv) > 1 else "build"
ROWS = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000
REPEATS = int(sys.argv[3]) if len(sys.argv) > 3 else 3
KAV = os.path.abspath(os.path.join(BUILD, "src", "cli", "kav"))

CHILD = r"""
import resource, sys, time
import numpy as np
import kav
rows, repeats = int(sys.argv[1]), int(sys.argv[2])
def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key):
            return int(line.split()[1])
# A first small call loads what the module uses (pandas' lazily imported parts included), so
# that the baseline is the interpreter ready to compute, without data.
kav.concordance({"time": np.array([1.0, 2.0, 3.0]), "status": np.ones(3), "x": np.array([3.0, 1.0, 2.0])},
                "time", "status", "x", se=True)
base = status("VmRSS:")
rng = np.random.default_rng(42)
data = {"time": np.round(rng.exponential(500, rows), 1), "status": (rng.random(rows) < 0.7).astype(float),
        "x": np.round(rng.normal(size=rows), 4)}
# The peak is reset after the data are made (Linux: 5 > clear_refs), so that it shows the
# arrays plus what the call adds.
open("/proc/self/clear_refs", "w").write("5")
before = status("VmRSS:")
best = float("inf")
for _ in range(repeats):
    t = time.perf_counter()
    c = kav.concordance(data, "time", "status", "x", se=True)
    best = min(best, time.perf_counter() - t)
after = status("VmHWM:")
print(best, before, after, base, repr(float(c["Estimate"][0])), repr(float(c["StdErr"][0])))
"""


def cli(script_text, d):
    path = os.path.join(d, "s.kav")
    with open(path, "w") as f:
        f.write(script_text)
    best, rss = float("inf"), 0
    for _ in range(REPEATS):
        t = time.perf_counter()
        p = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", os.path.join(d, "rss.txt"), KAV,
                            path, "--quiet", "--json", os.path.join(d, "o.json")],
                           cwd=d, capture_output=True)
        best = min(best, time.perf_counter() - t)
        rss = max(rss, int(open(os.path.join(d, "rss.txt")).read().split()[-1]))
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
        read, rss_read, _ = cli(head + "proc survroc data=b.big concordance;\n  model time*status(0);\n"
                         "  roc pred=no_such_variable;\nrun;\n", d)
        out = subprocess.run([sys.executable, "-c", CHILD, str(ROWS), str(REPEATS)],
                             capture_output=True, text=True, check=True).stdout.split()
        py, before, after, base = float(out[0]), int(out[1]), int(out[2]), int(out[3])
        print(f"rows: {ROWS}, best of {REPEATS}")
        print(f"| run | seconds | peak RSS MB |")
        print(f"|---|---|---|")
        print(f"| CLI harrell(se), whole process | {full:.3f} | {rss_full / 1024:.0f} |")
        print(f"| CLI reading the CSV only | {read:.3f} | {rss_read / 1024:.0f} |")
        print(f"| CLI minus its CSV read | {full - read:.3f} | +{(rss_full - rss_read) / 1024:.0f} |")
        print(f"| kav.concordance from numpy arrays | {py:.3f} | {after / 1024:.0f} (before the call: "
              f"{before / 1024:.0f}, +{(after - before) / 1024:.0f}) |")
        print(f"| the same, over the interpreter without data | | {(after - base) / 1024:.0f} |")
        print(f"the data: {3 * ROWS * 8 / 2**20:.0f} MB of float64 columns")
        print(f"ratio Python / (CLI - read): {py / max(full - read, 1e-9):.2f}")
        print(f"estimates: CLI {cli_c['Estimate']!r} {cli_c['StdErr']!r}; Python {out[4]} {out[5]}")


if __name__ == "__main__":
    main()
