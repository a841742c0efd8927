#!/usr/bin/env python3
"""Writes a simulated survival data set for the benchmarks: a marker x with hazard exp(x),
exponential censoring (about 30% censored), a coarse second marker x2 (10 levels) and a
frequency w in 1..3. Times are continuous (6 decimals), or rounded to RESOLUTION to make ties
(0.01 gives a few hundred distinct times, like follow-up in days, with thousands of ties each).

usage: gen_data.py N OUT.csv [SEED] [RESOLUTION] [XDIGITS]
       XDIGITS: decimals of the marker x (default 6; 15 makes nearly every value distinct)
"""
import math
import random
import sys


def main():
    n = int(sys.argv[1])
    out = sys.argv[2]
    rng = random.Random(int(sys.argv[3]) if len(sys.argv) > 3 else 1)
    res = float(sys.argv[4]) if len(sys.argv) > 4 else 0.0
    xfmt = "%%.%df" % (int(sys.argv[5]) if len(sys.argv) > 5 else 6)
    with open(out, "w") as f:
        f.write("time,status,x,x2,w\n")
        lines = []
        for _ in range(n):
            x = rng.gauss(0, 1)
            t = rng.expovariate(math.exp(x))
            c = rng.expovariate(0.4)
            status = 1 if t <= c else 0
            y = min(t, c)
            y = (math.floor(y / res) + 1) * res if res > 0 else y + 1e-6
            lines.append(("%.6f,%d," + xfmt + ",%d,%d\n") % (y, status, x,
                                                  int(min(9, max(0, (x + 2.5) * 2))),
                                                  rng.randint(1, 3)))
            if len(lines) == 100000:
                f.writelines(lines)
                lines = []
        f.writelines(lines)


if __name__ == "__main__":
    main()
