#!/usr/bin/env python3
"""Writes a CSV benchmark file: N rows (default 1,000,000) and 10 columns: an integer id,
six real columns, one real column with about 5% missing values, a short category and a
quoted text holding a comma. Usage: make_csv.py OUT.csv [ROWS]"""
import random
import sys


def main():
    out = sys.argv[1]
    rows = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000
    rng = random.Random(2024)
    cats = ["squamous", "smallcell", "adeno", "large"]
    with open(out, "w", newline="") as f:
        f.write("id,time,age,karno,score1,score2,ph.ecog,wt.loss,celltype,note\n")
        lines = []
        for i in range(1, rows + 1):
            wl = "" if rng.random() < 0.05 else f"{rng.gauss(10, 12):.1f}"
            lines.append(
                f"{i},{rng.expovariate(1 / 400):.3f},{rng.uniform(39, 82):.6f},"
                f"{rng.randrange(50, 101, 10)},{rng.gauss(0, 1):.17g},{rng.random():.15g},"
                f"{rng.randrange(0, 4)},{wl},{cats[i % 4]},\"site {i % 17}, arm {i % 3}\"\n")
            if len(lines) == 10000:
                f.writelines(lines)
                lines.clear()
        f.writelines(lines)


if __name__ == "__main__":
    main()
