#!/usr/bin/env python3
"""Simulated survival data for the prediction-error benchmark: N rows, 10 normal covariates,
Weibull proportional-hazards event times (shape 1.5) with log-hazard ratios k/30 (k = 1..10),
independent uniform censoring on (0, 60); times rounded to 0.001, so some tie.
Usage: bench/brier_data.py N OUT.csv [seed]"""
import math
import random
import sys

n = int(sys.argv[1])
rng = random.Random(int(sys.argv[3]) if len(sys.argv) > 3 else 2024)
beta = [k / 30.0 for k in range(1, 11)]
with open(sys.argv[2], "w", encoding="utf-8") as f:
    f.write("time,status," + ",".join(f"x{k}" for k in range(1, 11)) + "\n")
    for _ in range(n):
        x = [rng.gauss(0, 1) for _ in range(10)]
        eta = sum(b * v for b, v in zip(beta, x))
        t = (-math.log(1 - rng.random()) / (0.01 * math.exp(eta))) ** (1 / 1.5)
        c = rng.uniform(0, 60)
        f.write(f"{min(t, c) + 0.001:.3f},{int(t <= c)}," + ",".join(f"{v:.6f}" for v in x) + "\n")
