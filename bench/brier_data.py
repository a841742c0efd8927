#!/usr/bin/env python3
"""Simulated survival data for the prediction-error benchmark: N rows, 10 normal covariates,
Weibull proportional-hazards event times (shape 1.5) with log-hazard ratios 0.1..1.0 / 3,
independent uniform censoring; about 35% censored. Times rounded to 0.001, so some tie.
Usage: bench/brier_data.py N OUT.csv [seed]"""
import sys
import numpy as np

n = int(sys.argv[1])
out = sys.argv[2]
rng = np.random.default_rng(int(sys.argv[3]) if len(sys.argv) > 3 else 2024)
x = rng.standard_normal((n, 10))
beta = np.arange(1, 11) / 30.0
eta = x @ beta
t = (-np.log(rng.uniform(size=n)) / (0.01 * np.exp(eta))) ** (1 / 1.5)
c = rng.uniform(0, 60, size=n)
time = np.round(np.minimum(t, c), 3) + 0.001
status = (t <= c).astype(int)
cols = np.column_stack([time, status, x])
header = "time,status," + ",".join(f"x{k}" for k in range(1, 11))
np.savetxt(out, cols, delimiter=",", header=header, comments="", fmt=["%.3f", "%d"] + ["%.6f"] * 10)
