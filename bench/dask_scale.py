"""kav.dask at scale: Harrell's concordance with its standard error and a Cox fit over CSV files
on a LocalCluster of worker processes. Writes FILES CSV files of ROWS rows in total (time in
days, status, 10 covariates, the score), then times each computation: wall time, the workers'
CPU time, the peak resident memory of each worker, and the bytes the workers sent each other
and the client (from the scheduler's transfer log).

  PYTHONPATH=build/python /usr/bin/python3 bench/dask_scale.py ROWS FILES WORKERS DIR [WHAT]

WHAT: "harrell", "cox" or "both" (the default).

e.g. 10**8 rows as 100 files on 2 workers, and 10**7 on 1 worker for the overhead."""
import os
import resource
import sys
import time

import numpy as np
import pandas as pd


def write_files(rows, files, d):
    os.makedirs(d, exist_ok=True)
    per = rows // files
    rng = np.random.default_rng(1)
    for f in range(files):
        path = os.path.join(d, f"part-{f:04d}.csv")
        if os.path.exists(path):
            continue
        X = rng.normal(size=(per, 10)).round(3)
        eta = X @ np.linspace(0.3, -0.3, 10)
        t = np.ceil(rng.exponential(365 * np.exp(-eta)))
        c = np.ceil(rng.exponential(730, per))
        df = pd.DataFrame(X, columns=[f"x{j}" for j in range(10)])
        df.insert(0, "status", (t <= c).astype(int))
        df.insert(0, "time", np.minimum(t, c))
        df["score"] = (eta + rng.normal(scale=0.5, size=per)).round(4)
        df.to_csv(path, index=False)


def worker_stats(client):
    def stats():
        ru = resource.getrusage(resource.RUSAGE_SELF)
        return ru.ru_utime + ru.ru_stime, ru.ru_maxrss * 1024
    return client.run(stats)


def transfer_bytes(client):
    def sent(dask_worker):
        return sum(t.get("total", 0) for t in dask_worker.transfer_outgoing_log)
    try:
        return sum(client.run(sent).values())
    except Exception:  # older releases name the log differently
        return float("nan")


def main():
    rows, files, workers, d = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    what_only = sys.argv[5] if len(sys.argv) > 5 else "both"
    if what_only not in ("harrell", "cox", "both"):
        sys.exit(f"WHAT: expected harrell, cox or both, not {what_only!r}")
    import dask.dataframe as dd
    from distributed import Client, LocalCluster
    import kav.dask as kd
    write_files(rows, files, d)
    cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                           dashboard_address=None, memory_limit=0)
    client = Client(cluster)
    df = dd.read_csv(os.path.join(d, "part-*.csv"), blocksize=None)
    for what, call in [
        ("harrell+se", lambda: kd.concordance(df, "time", "status", "score")),
        ("cox 10", lambda: kd.fit_cox(df, "time", "status", [f"x{j}" for j in range(10)])),
    ]:
        if what_only != "both" and not what.startswith(what_only):
            continue
        cpu0 = worker_stats(client)
        b0 = transfer_bytes(client)
        t0 = time.time()
        res = call()
        wall = time.time() - t0
        cpu1 = worker_stats(client)
        cpu = sum(cpu1[w][0] - cpu0[w][0] for w in cpu1)
        peak = max(v[1] for v in cpu1.values())
        sent = transfer_bytes(client) - b0
        print(f"{what}: rows {rows} files {files} workers {workers}: wall {wall:.1f} s, "
              f"worker CPU {cpu:.1f} s, peak RSS per worker {peak / 2**20:.0f} MiB, "
              f"bytes between processes {sent / 2**20:.1f} MiB", flush=True)
        print(res if what.startswith("harrell") else res[()]["estimates"], flush=True)
    client.close()
    cluster.close()


if __name__ == "__main__":
    main()
