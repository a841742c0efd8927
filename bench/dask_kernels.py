"""Throughput of the kav.dask kernels on one core, the constants of the cost model of
docs/distributed.md: a predictor bucket's Harrell sums with the standard error
(bucket_concordance) and a partition's Cox sums with 10 covariates (cox_partition_sums),
on N rows with times in days (D distinct times) and a continuous predictor.

  PYTHONPATH=build/python /usr/bin/python3 bench/dask_kernels.py N"""
import sys
import time

import numpy as np

from kav import _kav


def best(f, repeat=3):
    times = []
    for _ in range(repeat):
        t0 = time.process_time()
        f()
        times.append(time.process_time() - t0)
    return min(times)


def main():
    n = int(sys.argv[1])
    rng = np.random.default_rng(3)
    t = np.ceil(rng.exponential(365, n))
    times, trank = np.unique(t, return_inverse=True)
    D = len(times)
    d = (rng.random(n) < 0.6).astype(np.int8)
    x = rng.normal(size=n).round(4)
    w = np.ones(n)
    ev = np.bincount(trank, weights=d * w, minlength=D)
    al = np.bincount(trank, weights=w, minlength=D)
    z = np.zeros(D)
    trank = trank.astype(np.int64)
    s = best(lambda: _kav.bucket_concordance(trank, d, x, w, ev, al, z, z, z, z, np.zeros(0), True))
    print(f"bucket_concordance (Harrell + SE): {n} rows, {D} times: {s:.2f} s CPU, "
          f"{n / s / 1e6:.2f} M rows/s")
    X = rng.normal(size=(n, 10))
    et = times[ev > 0]
    slot = (np.searchsorted(et, t, side="right") - 1).astype(np.int64)
    beta = np.full(10, 0.01)
    s = best(lambda: _kav.cox_partition_sums(slot, d, w, X, beta, len(et)))
    print(f"cox_partition_sums (10 covariates): {n} rows, {len(et)} event times: {s:.2f} s CPU, "
          f"{n / s / 1e6:.2f} M rows/s")


if __name__ == "__main__":
    main()
