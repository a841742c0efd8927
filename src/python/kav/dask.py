"""kav on a Dask cluster: Harrell's and Uno's concordance, IPCW AUC(t) and the Cox fit of a
``dask.dataframe``, equal to the single-machine results.

Each function runs a fixed number of passes over the partitions; a partition's work is a kernel
of the C++ engine (``kav._kav``) that returns a small summary, and the client merges summaries,
never rows. The pair counts send each row's (time rank, status, value, frequency) once to the
worker of its predictor bucket, where it is compared exactly with the rows of its bucket; the
rows of the other buckets enter through their histograms over time. docs/distributed.md gives
the algorithms and their cost. The functions use the Dask scheduler in effect: the
``distributed.Client`` the user has connected (its dashboard shows the progress; wrap a call in
``dask.diagnostics.ProgressBar()`` or use ``progress=True`` for a bar), else the local one.

Rows follow the single-machine rules: a row with a missing time, status, frequency or predictor
is left out, a frequency counts by its whole part and a negative one leaves the row out. Bad
data is an error naming the column and the partition: a negative time, a status that is neither
a censoring nor an event value, a column of text.
"""
import math
import os
import tempfile
from statistics import NormalDist

import numpy as np
import pandas as pd

import dask
from dask import delayed

from . import _kav

__all__ = ["concordance", "time_dependent_auc", "fit_cox", "predict", "PartitionError"]

_LARGEST_FREQUENCY = 9007199254740992.0  # 2**53: whole frequencies and their totals stay exact


class PartitionError(ValueError):
    """Bad data in one partition: names the column and the partition index."""

    def __init__(self, column, partition, what):
        self.column = column  # None when the partition itself cannot be read
        self.partition = partition
        self.what = what
        where = f"column {column!r}, partition {partition}" if column else f"partition {partition}"
        super().__init__(f"{where}: {what}")

    def __reduce__(self):  # raised on a worker, re-raised on the client
        return PartitionError, (self.column, self.partition, self.what)


class _Layout:
    """What a pass reads from a partition: the analysis columns and their rules."""

    def __init__(self, time, event, columns, censor_values, event_values, freq, by):
        self.time = time
        self.event = event
        self.columns = list(columns)
        self.censor = np.asarray(_as_list(censor_values, "censor_values"), dtype=float)
        self.events = (None if event_values is None
                       else np.asarray(_as_list(event_values, "event_values"), dtype=float))
        self.freq = freq
        self.by = list(by) if by else []
        for name in [time, event] + self.columns + ([freq] if freq else []) + self.by:
            if not isinstance(name, str) or not name:
                raise TypeError(f"expected a column name (str), not {name!r}")
        # A model with CLASS variables or crossings: its design rows come from the engine's
        # levelization (_Design), per BY group; self.columns are then the model's variables.
        self.design = None  # {BY key: _Design}


def _as_list(v, what):
    vals = [v] if np.isscalar(v) else list(v)
    if not vals:
        raise ValueError(f"{what}: give at least one value")
    for x in vals:
        if isinstance(x, bool) or not isinstance(x, (int, float, np.integer, np.floating)):
            raise ValueError(f"{what}: expected numbers, not {x!r}")
    return vals


def _numeric(df, name, i):
    if name not in df.columns:
        raise PartitionError(name, i, "the column is not in the data "
                             f"(columns: {', '.join(map(str, df.columns))})")
    col = df[name]
    if pd.api.types.is_bool_dtype(col):
        raise PartitionError(name, i, "expected numbers, the column holds true/false values")
    if not pd.api.types.is_numeric_dtype(col):
        # A column of objects (mixed pieces, or text read where numbers were expected): its
        # numbers and number texts are taken as a CSV reader would, anything else is an error.
        num = pd.to_numeric(col, errors="coerce")
        bad = num.isna().to_numpy() & col.notna().to_numpy()
        if bad.any():
            at = np.flatnonzero(bad)[0]
            raise PartitionError(name, i, f"expected numbers, found {col.iloc[at]!r} in row "
                                 f"{df.index[at]!r}")
        col = num
    return col.to_numpy(dtype=float, na_value=np.nan)


def _rows(df, i, layout):
    """The usable rows of partition i by BY group: {key: (time, status, w, X)} with X the
    columns of layout.columns (rows x columns), or the design rows of the group's model.
    Raises PartitionError on bad data."""
    t = _numeric(df, layout.time, i)
    c = _numeric(df, layout.event, i)
    w = _numeric(df, layout.freq, i) if layout.freq else np.ones(len(df))
    if layout.design is not None:
        X = np.zeros((len(df), 0))
        for n in layout.columns:
            if n not in df.columns:
                _numeric(df, n, i)  # names the missing column
    else:
        X = np.column_stack([_numeric(df, n, i) for n in layout.columns]) if layout.columns \
            else np.zeros((len(df), 0))
    neg = t < 0
    if neg.any():
        at = np.flatnonzero(neg)[0]
        raise PartitionError(layout.time, i, f"negative time {t[at]!r} in row {df.index[at]!r}")
    censored = np.isin(c, layout.censor)
    if layout.events is not None:
        bad = ~censored & ~np.isin(c, layout.events) & ~np.isnan(c)
        if bad.any():
            at = np.flatnonzero(bad)[0]
            raise PartitionError(layout.event, i,
                                 f"status {c[at]!r} in row {df.index[at]!r} is neither a "
                                 f"censoring value {layout.censor.tolist()} nor an event value "
                                 f"{layout.events.tolist()}")
    if layout.freq:
        big = np.trunc(w) > _LARGEST_FREQUENCY
        if big.any():
            at = np.flatnonzero(big)[0]
            raise PartitionError(layout.freq, i, f"frequency {w[at]!r} in row {df.index[at]!r} "
                                 f"is above 2**53")
    keep = ~np.isnan(t) & ~np.isnan(c) & ~np.isnan(w) & (w >= 0) & ~np.isnan(X).any(axis=1)
    status = (~censored).astype(np.int8)
    w = np.trunc(w)
    if not layout.by:
        groups = {(): keep}
    else:
        keys = df[layout.by]
        groups = {}
        codes = keys.groupby(layout.by, sort=False, dropna=False).ngroup().to_numpy()
        firsts = keys.groupby(layout.by, sort=False, dropna=False).head(1)
        for code, (_, row) in enumerate(firsts.iterrows()):
            groups[tuple(row.tolist())] = keep & (codes == code)
    if layout.design is not None:
        out = {}
        for k, m in groups.items():
            design = layout.design.get(k)
            if design is None:  # a group the levels pass did not see: none of its rows count
                continue
            Xk = design.rows(df.loc[m], i)
            usable = ~np.isnan(Xk).any(axis=1)
            out[k] = (t[m][usable], status[m][usable], w[m][usable], Xk[usable])
        return out
    return {k: (t[m], status[m], w[m], X[m]) for k, m in groups.items()}


def _sort_key(key):
    return tuple((0, v) if isinstance(v, (int, float, np.integer, np.floating)) else (1, str(v))
                 for v in key)


# ---- pass 1: the time axis and the predictor samples -----------------------------------------

_SAMPLE = 256  # predictor values per partition and group for the bucket bounds


def _sample(x):
    """Up to _SAMPLE of the distinct values, evenly spaced in their order."""
    u = np.unique(x)
    return u[np.linspace(0, len(u) - 1, min(_SAMPLE, len(u))).astype(int)] if len(u) else u


def _summary(df, i, layout, cox):
    out = {}
    for key, (t, d, w, X) in _rows(df, i, layout).items():
        times, inv = np.unique(t, return_inverse=True)
        s = {"times": times,
             "ev": np.bincount(inv, weights=w * d, minlength=len(times)),
             "all": np.bincount(inv, weights=w, minlength=len(times)),
             "n": len(t), "used": int(np.count_nonzero(w >= 1))}
        if cox:
            s["wx"] = w @ X
        else:
            s["samples"] = [_sample(X[:, k]) for k in range(X.shape[1])]
        out[key] = s
    return out


class _Group:
    """The merged time axis of one BY group and the censoring Kaplan-Meier over it."""

    def __init__(self, parts):
        self.times = np.unique(np.concatenate([p["times"] for p in parts]))
        D = len(self.times)
        self.ev = np.zeros(D)
        self.all = np.zeros(D)
        for p in parts:
            pos = np.searchsorted(self.times, p["times"])
            self.ev[pos] += p["ev"]
            self.all[pos] += p["all"]
        self.n = sum(p["n"] for p in parts)
        self.used = sum(p["used"] for p in parts)
        if self.all.sum() > _LARGEST_FREQUENCY:
            raise ValueError("the frequencies add up to more than 2**53")
        # G(t-) per distinct time: the product over the censoring times strictly before, every
        # observation with t_j >= t at risk (events and censorings at t alike).
        # Whole frequencies below 2**53: the running totals are exact, and the products run in
        # time order as in the single-machine sweep (a factor of 1 where nobody is at risk).
        at_risk = self.all.sum() - np.concatenate([[0.0], np.cumsum(self.all)[:-1]])
        with np.errstate(divide="ignore", invalid="ignore"):
            factor = np.where(at_risk > 0, 1.0 - (self.all - self.ev) / at_risk, 1.0)
        self.g_before = np.concatenate([[1.0], np.cumprod(factor)[:-1]])[:D]


def _merge_groups(summaries):
    keys = sorted({k for s in summaries for k in s}, key=_sort_key)
    return keys, {k: [s[k] for s in summaries if k in s] for k in keys}


# ---- pass 2: predictor buckets ---------------------------------------------------------------

def _bounds(parts, k, nb):
    sample = np.unique(np.concatenate([p["samples"][k] for p in parts]))
    if len(sample) <= 1 or nb <= 1:
        return np.zeros(0)
    return np.unique(np.quantile(sample, np.arange(1, nb) / nb, method="lower"))


def _split(df, i, layout, plan):
    """Cuts partition i into its pieces per (group, predictor, bucket), in plan order."""
    rows = _rows(df, i, layout)
    out = []
    for key, k, bounds in plan["pieces"]:
        times = plan["times"][key]
        t, d, w, X = rows.get(key, (np.zeros(0), np.zeros(0, np.int8), np.zeros(0),
                                    np.zeros((0, len(layout.columns)))))
        trank = np.searchsorted(times, t).astype(np.int64)
        x = np.ascontiguousarray(X[:, k])
        b = np.searchsorted(bounds, x, side="right")
        # The rows by bucket in one stable sort (not one scan of the rows per bucket): each
        # bucket's rows keep their order.
        order = np.argsort(b, kind="stable")
        ends = np.searchsorted(b[order], np.arange(len(bounds) + 1), side="right")
        starts = np.concatenate([[0], ends[:-1]])
        for j in range(len(bounds) + 1):
            m = order[starts[j]:ends[j]]
            out.append((trank[m], d[m], x[m], w[m]))
    return tuple(out)


def _concat(pieces):
    return tuple(np.concatenate([p[c] for p in pieces]) for c in range(4))


def _histogram(bucket, D):
    trank, d, _, w = bucket
    return (np.bincount(trank, weights=w * d, minlength=D), np.bincount(trank, weights=w, minlength=D))


def _scan(hists):
    """Per bucket the histograms of the buckets below and above it (exclusive scans)."""
    D = len(hists[0][0])
    below, acc = [], (np.zeros(D), np.zeros(D))
    for h in hists:
        below.append(acc)
        acc = (acc[0] + h[0], acc[1] + h[1])
    above, acc = [None] * len(hists), (np.zeros(D), np.zeros(D))
    for j in range(len(hists) - 1, -1, -1):
        above[j] = acc
        acc = (acc[0] + hists[j][0], acc[1] + hists[j][1])
    return below, above


def _bucket_concordance(bucket, group_ev, group_all, below, above, uno, se):
    trank, d, x, w = bucket
    return _kav.bucket_concordance(trank, d, x, w, group_ev, group_all, below[0], below[1],
                                   above[0], above[1], uno, se)


def _bucket_auc(bucket, case_weight, upto):
    trank, d, x, w = bucket
    return _kav.bucket_auc(trank, d, x, w, case_weight, upto)


def _compute(objs, progress):
    if progress:
        from dask.diagnostics import ProgressBar
        try:
            from distributed import get_client
            get_client()
            distributed = True
        except (ImportError, ValueError):
            distributed = False
        if not distributed:
            with ProgressBar():
                return dask.compute(*objs)
        from distributed import progress as dprogress
        futures = get_client().compute(list(objs))
        dprogress(futures)
        return tuple(f.result() for f in futures)
    return dask.compute(*objs)


def _compute_first_pass(tasks, progress):
    """Computes the tasks of a first pass (one per partition, in order). A partition that cannot
    be read fails it: the failure path alone reads the partitions one by one to find and name it."""
    try:
        return _compute(tasks, progress)
    except PartitionError:
        raise
    except Exception:
        for i, t in enumerate(tasks):
            try:
                dask.compute(t)
            except PartitionError:
                raise
            except Exception as e:
                raise PartitionError(None, i, f"cannot be read ({type(e).__name__}: {e})") from e
        raise


def _project(ddf, layout):
    """The partitions of the columns a pass reads, and only those: a CSV reader then converts
    only them (Dask passes the columns on to the reader). A reader given some columns does not
    check the others (a row with too many fields passes), so the first pass of a computation
    reads whole partitions and the later passes these."""
    names = list(dict.fromkeys([layout.time, layout.event] + layout.columns +
                               ([layout.freq] if layout.freq else []) + layout.by))
    if all(n in ddf.columns for n in names) and len(names) < len(ddf.columns):
        ddf = ddf[names]
    return ddf.to_delayed()


def _prepare(ddf, layout, progress, cox=False, first=True):
    """Pass 1 (the first pass of the computation when `first`: whole partitions). Returns the
    partitions the later passes read, the BY keys and the merged summaries."""
    parts = _project(ddf, layout)
    tasks = [delayed(_summary)(p, i, layout, cox)
             for i, p in enumerate(ddf.to_delayed() if first else parts)]
    summaries = _compute_first_pass(tasks, progress)
    keys, merged = _merge_groups(summaries)
    return parts, keys, merged


def _bucketed(parts, layout, keys, merged, groups, buckets, kernel, progress):
    """Pass 2 and the bucket kernels: kernel(bucket, key, k, below, above) -> delayed result for
    every group key, predictor k and bucket (below, above: the histograms of the buckets below
    and above it). Returns {(key, k): [results by bucket]}."""
    nb = buckets if buckets is not None else max(1, len(parts))
    if not isinstance(nb, int) or nb < 1:
        raise ValueError(f"buckets: expected a positive integer, not {buckets!r}")
    pieces = [(key, k, _bounds(merged[key], k, nb)) for key in keys
              for k in range(len(layout.columns))]
    plan = {"pieces": pieces, "times": {key: groups[key].times for key in keys}}
    count = sum(len(b) + 1 for _, _, b in pieces)
    split = [delayed(_split, nout=count)(p, i, layout, plan) for i, p in enumerate(parts)]
    results, at = {}, 0
    for key, k, bounds in pieces:
        nbk = len(bounds) + 1
        buckets_k = [delayed(_concat)([s[at + j] for s in split]) for j in range(nbk)]
        at += nbk
        D = len(groups[key].times)
        scan = delayed(_scan, nout=2)([delayed(_histogram)(b, D) for b in buckets_k])
        results[(key, k)] = [kernel(b, key, k, scan[0][j], scan[1][j])
                             for j, b in enumerate(buckets_k)]
    flat = [(rk, j) for rk, rs in results.items() for j in range(len(rs))]
    values = _compute([results[rk][j] for rk, j in flat], progress)
    out = {rk: [None] * len(rs) for rk, rs in results.items()}
    for (rk, j), v in zip(flat, values):
        out[rk][j] = v
    return out


def _labels(predictors):
    if isinstance(predictors, str):
        return [predictors], [predictors]
    if isinstance(predictors, dict):
        return list(predictors.keys()), list(predictors.values())
    preds = list(predictors)
    if not preds:
        raise ValueError("predictors: give at least one predictor column")
    return [str(p) for p in preds], preds


def _by_columns(by, keys):
    return {name: [k[i] for k in keys] for i, name in enumerate(by or [])}


def concordance(ddf, time, event, predictors, *, method="harrell", se=None, alpha=0.05, tau=None,
                by=None, freq=None, censor_values=0, event_values=1, buckets=None,
                progress=False):
    """Harrell's (``method="harrell"``, with the delta-method standard error when ``se``) or
    Uno's (``"uno"``, with ``tau``) concordance of each predictor column of the
    ``dask.dataframe`` ``ddf``, per BY group. Returns the columns of the single-machine
    Concordance table: BY columns, ``Estimate``, for Harrell's the ``StdErr`` and the Wald
    limits ``Lower``, ``Upper`` at level ``alpha`` (cut to [0, 1]) and the weighted pair counts
    ``NConc``, ``NDisc``, ``NTiesX`` (tied in the predictor), ``NTiesT`` (events tied in time);
    ``Source``. ``se`` defaults to True for Harrell's; Uno's standard error (perturbation
    resampling) is not distributed yet, and ``se=True`` with Uno's is an error.

    ``event_values``: the status values of an event (the others must be ``censor_values``;
    ``None`` takes every non-censoring value as an event). ``buckets``: the number of predictor
    buckets (default: the number of partitions)."""
    if method not in ("harrell", "uno"):
        raise ValueError(f"method: expected 'harrell' or 'uno', not {method!r}")
    if isinstance(alpha, bool) or not isinstance(alpha, (int, float)) or not 0 < alpha < 1:
        raise ValueError(f"alpha: expected a number between 0 and 1, not {alpha!r}")
    if tau is not None and method != "uno":
        raise ValueError("tau: only Uno's concordance takes a truncation time")
    if tau is not None and (isinstance(tau, bool) or not isinstance(tau, (int, float))
                            or not tau > 0):
        raise ValueError(f"tau: expected a positive number, not {tau!r}")
    labels, cols = _labels(predictors)
    layout = _Layout(time, event, cols, censor_values, event_values, freq, by)
    parts, keys, merged = _prepare(ddf, layout, progress)
    groups = {k: _Group(merged[k]) for k in keys}
    uno = method == "uno"
    uno_w = {}
    for key, g in groups.items():
        if uno:
            with np.errstate(divide="ignore"):
                a = 1.0 / (g.g_before * g.g_before)
            if tau is not None:
                a[g.times >= tau] = 0.0
            uno_w[key] = a
        else:
            uno_w[key] = np.zeros(0)
    if uno and se:
        raise NotImplementedError("se: Uno's perturbation standard error is not distributed yet "
                                  "(docs/distributed.md); use method='harrell' or se=False")
    want_se = not uno and (se is None or bool(se))

    def kernel(b, key, k, below, above):
        g = groups[key]
        return delayed(_bucket_concordance)(b, g.ev, g.all, below, above, uno_w[key], want_se)

    res = _bucketed(parts, layout, keys, merged, groups, buckets, kernel, progress)
    rows = []
    for key in keys:
        g = groups[key]
        ties_t = float(np.sum(g.ev * (g.ev - 1) / 2))
        for k, label in enumerate(labels):
            parts_k = res[(key, k)]
            pre = "uno_" if uno else ""
            conc = math.fsum(r[pre + "concordant"] for r in parts_k)
            disc = math.fsum(r[pre + "discordant"] for r in parts_k)
            tx = math.fsum(r[pre + "ties_x"] for r in parts_k)
            total = conc + disc + tx
            est = (conc + tx / 2) / total if total > 0 else math.nan
            row = dict(zip(by or [], key))
            row["Estimate"] = est
            if want_se:
                sums = [math.fsum(r[n] for r in parts_k)
                        for n in ("W", "Sab", "Sbb", "tie", "Rgg", "Rhh", "Rgh")]
                sd = _kav.harrell_se_from_sums(*sums) if total > 0 else math.nan
                z = NormalDist().inv_cdf(1 - alpha / 2)
                row.update({"StdErr": sd, "Lower": max(0.0, est - z * sd),
                            "Upper": min(1.0, est + z * sd)})
            if not uno:  # Uno's weighted sums are not counts: the table shows none
                row.update({"NConc": conc, "NDisc": disc, "NTiesX": tx, "NTiesT": ties_t})
            row["Source"] = label
            rows.append(row)
    return pd.DataFrame(rows)


def time_dependent_auc(ddf, time, event, predictors, *, times, by=None, freq=None,
                       censor_values=0, event_values=1, buckets=None, progress=False):
    """IPCW AUC(t) of each predictor at the given times, per BY group: cases the events with
    t_i <= t weighing w_i / G(t_i-), controls the observations with t_j > t weighing w_j, G the
    censoring Kaplan-Meier of the whole group. Returns the columns of the single-machine AUC
    table: BY columns, ``Estimate`` (missing where a time has no case or no control),
    ``Time``, ``ID`` (the predictor's number), ``Source``."""
    labels, cols = _labels(predictors)
    pts = np.asarray(_as_list(times, "times"), dtype=float)
    layout = _Layout(time, event, cols, censor_values, event_values, freq, by)
    parts, keys, merged = _prepare(ddf, layout, progress)
    groups = {k: _Group(merged[k]) for k in keys}
    upto = {k: (np.searchsorted(g.times, pts, side="right") - 1).astype(np.int64)
            for k, g in groups.items()}
    case_w = {}
    for key, g in groups.items():
        with np.errstate(divide="ignore"):
            case_w[key] = np.where(g.ev > 0, 1.0 / g.g_before, 0.0)

    def kernel(b, key, k, below, above):
        return delayed(_bucket_auc)(b, case_w[key], upto[key])

    res = _bucketed(parts, layout, keys, merged, groups, buckets, kernel, progress)
    rows = []
    for key in keys:
        for k, label in enumerate(labels):
            within = np.array([r[0] for r in res[(key, k)]])
            cases = np.array([r[1] for r in res[(key, k)]])
            ctrls = np.array([r[2] for r in res[(key, k)]])
            below = np.cumsum(ctrls, axis=0) - ctrls  # controls of the lower buckets
            for q, t in enumerate(pts):
                num = math.fsum(within[:, q]) + math.fsum(cases[:, q] * below[:, q])
                den = math.fsum(cases[:, q]) * math.fsum(ctrls[:, q])
                row = dict(zip(by or [], key))
                row.update({"Estimate": num / den if den > 0 else math.nan, "Time": float(t),
                            "ID": k + 1, "Source": label})
                rows.append(row)
    return pd.DataFrame(rows)


# ---- the Cox fit -----------------------------------------------------------------------------

def _cox_part(df, i, layout, key, event_times, mean, beta):
    rows = _rows(df, i, layout)
    k = len(beta)
    if key not in rows:
        t, d, w, X = np.zeros(0), np.zeros(0, np.int8), np.zeros(0), np.zeros((0, k))
    else:
        t, d, w, X = rows[key]
    slot = (np.searchsorted(event_times, t, side="right") - 1).astype(np.int64)
    Xc = np.ascontiguousarray(X - mean)
    return _kav.cox_partition_sums(slot, d, w, Xc, np.asarray(beta, dtype=float),
                                   len(event_times))


def _add_sums(a, b):
    return {"events": a["events"] + b["events"], "risk": a["risk"] + b["risk"],
            "m": a["m"] + b["m"], "llnum": a["llnum"] + b["llnum"], "gnum": a["gnum"] + b["gnum"]}


def _tree_sum(items):
    while len(items) > 1:
        items = [delayed(_add_sums)(items[j], items[j + 1]) if j + 1 < len(items) else items[j]
                 for j in range(0, len(items), 2)]
    return items[0]


class _Design:
    """The design rows of one BY group's model: the CLASS and MODEL statements levelized by the
    engine on the group's levelizing sample (one row per distinct combination of the CLASS
    values among the rows the levelization counts, in order of first appearance), exactly the
    levels, order and coding PROC HAZFIT finds on the whole group."""

    def __init__(self, statements, names, sample):
        self.statements = statements
        self.names = names  # [(data column, step name)], the members' column order
        self.sample = sample  # DataFrame over the data columns
        self.levels = self._member(sample, None)
        self.kinds = [isinstance(v, np.ndarray) for _, v in self.levels]

    def _member(self, df, i):
        from ._data import column_values
        cols = []
        for k, (c, v7) in enumerate(self.names):
            try:
                vals = column_values(f"column {c!r}", df[c])
            except (TypeError, ValueError) as e:
                raise PartitionError(c, i, str(e)) if i is not None else ValueError(str(e))
            if i is not None and isinstance(vals, np.ndarray) != self.kinds[k]:
                want = "numbers" if self.kinds[k] else "text"
                raise PartitionError(c, i, f"expected {want}, as in the other partitions")
            cols.append((v7, vals))
        return cols

    def rows(self, df, i):
        if len(df) == 0:
            return np.zeros((0, len(self.parameters()[0])))
        return _kav.design_rows(self.statements, self.levels, self._member(df, i))["x"]

    def parameters(self):
        """(names, labels) of the model's parameters."""
        if not hasattr(self, "_parms"):
            r = _kav.design_rows(self.statements, self.levels, self.levels)
            self._parms = (list(r["names"]), list(r["labels"]))
        return self._parms


_OPERATORS = r"([*()|@\s]+)"


def _model_terms(ddf, time, event, effects, class_vars, freq, by, censor_values):
    """The step names of the data columns (V7, as a CSV header's), the CLASS and MODEL
    statements, the model's variables and its CLASS variables."""
    import re
    names = [str(c) for c in ddf.columns]
    v7 = dict(zip(names, _kav.v7_names(names)))

    def col(c, what):
        if not isinstance(c, str) or not c:
            raise TypeError(f"{what}: expected a column name (str), not {c!r}")
        if c not in v7:
            raise KeyError(f"{what}: the column {c!r} is not in the data "
                           f"(columns: {', '.join(names)})")
        return v7[c]

    model_vars = []
    texts = []
    for e in effects:
        if not isinstance(e, str) or not e.strip():
            raise TypeError(f"covariates: expected effect names (str), not {e!r}")
        if re.search(r"[()|@]", e):
            raise NotImplementedError(
                f"covariates: the effect {e!r} is not distributed: nesting, bar and @ effects "
                "are not; give main effects and crossings 'a*b'")
        pieces = re.split(_OPERATORS, e.strip())
        for p in pieces:
            if p and not re.fullmatch(_OPERATORS, p) and p not in model_vars:
                col(p, "covariates")
                model_vars.append(p)
        texts.append("".join(p if (not p or re.fullmatch(_OPERATORS, p)) else v7[p]
                             for p in pieces))
    items = (list(class_vars.items()) if hasattr(class_vars, "items")
             else [(c, None) for c in (class_vars or [])])
    class_cols = []
    class_text = []
    for c, opt in items:
        class_text.append(col(c, "class_vars") + (f"({opt})" if opt else ""))
        class_cols.append(c)
        if opt and "FREQ" in re.sub(r"\s+", "", str(opt)).upper().split("ORDER=", 1)[-1][:4]:
            raise NotImplementedError(
                f"class_vars: ORDER=FREQ of {c!r} is not distributed (the levels' order would "
                "need each level's count in the levelizing sample); use ORDER=FORMATTED, "
                "INTERNAL or DATA")
    cens = " ".join(repr(float(v)) for v in _as_list(censor_values, "censor_values"))
    statements = ((f"class {' '.join(class_text)};\n" if class_text else "") +
                  f"model {col(time, 'time')}*{col(event, 'event')}({cens}) = " +
                  " ".join(texts) + ";")
    for c in [time, event] + ([freq] if freq else []) + list(by or []):
        col(c, "column")
    return v7, statements, model_vars, class_cols


def _level_tuples(df, i, layout, class_cols, cont_cols):
    """The distinct combinations of the BY and CLASS values of partition i, in order of first
    appearance, among the rows whose continuous model variables are all present (the rows the
    levelization counts, whatever their response)."""
    keep = np.ones(len(df), dtype=bool)
    for c in cont_cols:
        keep &= ~np.isnan(_numeric(df, c, i))
    for c in class_cols + layout.by:
        if c not in df.columns:
            raise PartitionError(c, i, "the column is not in the data "
                                 f"(columns: {', '.join(map(str, df.columns))})")
    # What the fitting procedure counts as read: every row, and the whole parts of the
    # frequencies (a missing or negative one counts 0).
    f = _numeric(df, layout.freq, i) if layout.freq else np.ones(len(df))
    f = np.where(np.isfinite(f), np.maximum(np.floor(f), 0.0), 0.0)
    read = pd.DataFrame({"_n": 1.0, "_f": f}, index=df.index)
    if layout.by:
        read = pd.concat([df[layout.by], read], axis=1)
        counts = read.groupby(layout.by, sort=False, dropna=False)[["_n", "_f"]].sum()
        counts = {(k if isinstance(k, tuple) else (k,)): (v["_n"], v["_f"])
                  for k, v in counts.iterrows()}
    else:
        counts = {(): (float(len(df)), float(f.sum()))}
    tuples = df.loc[keep, layout.by + class_cols].drop_duplicates()
    return tuples, counts, {c: _kind(tuples[c]) for c in class_cols}


def _kind(col):
    """"text", "numbers" or None (only missing values) of a column's values."""
    if pd.api.types.is_numeric_dtype(col) and not pd.api.types.is_bool_dtype(col):
        return "numbers" if col.notna().any() else None
    vals = [v for v in col.tolist() if v is not None and not (isinstance(v, float) and v != v)]
    if not vals:
        return None
    return "text" if isinstance(vals[0], str) else "numbers"


def _levels_pass(ddf, layout, class_cols, cont_cols, progress):
    parts = ddf.to_delayed()  # the first pass: whole partitions
    tasks = [delayed(_level_tuples)(p, i, layout, class_cols, cont_cols)
             for i, p in enumerate(parts)]
    found = _compute_first_pass(tasks, progress)
    kinds = {}
    for i, (_, _, kind) in enumerate(found):
        for c, k in kind.items():
            if k is None:
                continue
            if c not in kinds:
                kinds[c] = (k, i)
            elif kinds[c][0] != k:
                raise PartitionError(c, i, f"the CLASS variable holds {k}, in partition "
                                     f"{kinds[c][1]} {kinds[c][0]}")
    read = {}
    for _, counts, _ in found:
        for k, (n, f) in counts.items():
            a = read.get(k, (0.0, 0.0))
            read[k] = (a[0] + n, a[1] + f)
    if not class_cols and not layout.by:  # no levels: one row stands for every row
        return pd.DataFrame(index=range(1)), read
    tuples = pd.concat([t for t, _, _ in found], ignore_index=True).drop_duplicates()
    return tuples.reset_index(drop=True), read


def fit_cox(ddf, time, event, covariates, *, ties="breslow", class_vars=None, by=None,
            freq=None, censor_values=0, event_values=1, max_iter=25, gconv=1e-8, alpha=0.05,
            store=None, progress=False):
    """The Cox proportional-hazards fit (``ties`` "breslow" or "efron"), per BY group, by the
    fitters' Newton-Raphson: each evaluation one pass over the partitions returning
    per-event-time sums, merged on the client in time order.

    ``covariates``: columns and crossings ``"a*b"``; ``class_vars``: CLASS columns, a list or
    a dict column -> options as PROC HAZFIT's CLASS statement takes them (``"ref=first"``,
    ``"param=effect order=internal"``, ``"missing"``). A model with CLASS variables or
    crossings takes one more pass, which gathers the distinct CLASS values; the engine
    levelizes them as PROC HAZFIT levelizes the whole data, and reads each partition's design
    rows with that levelization. Constructed effects (EFFECT statements), nesting and ORDER=FREQ
    are not distributed (NotImplementedError).

    Returns a dict per BY group key (a tuple; ``()`` without BY): ``estimates`` (DataFrame:
    Parameter, Label, Estimate, StdErr, ChiSq, ProbChiSq, HazardRatio), ``covariance``
    (DataFrame), ``minus2loglik`` (with and without covariates), ``iterations``, ``status``,
    ``rows``, ``events``, ``passes`` (over the data); with CLASS variables or crossings also
    ``tables``: PROC HAZFIT's own tables of the fit (see :func:`hazfit_tables`).
    ``store``: a .kst path; the fitted model is written there as a model store (PROC
    MODELSTORE on the levelizing sample with the estimates and covariance), to be read by
    ``ROC SOURCE=``/``RESTORE=`` or :func:`predict`."""
    if ties not in ("breslow", "efron"):
        raise ValueError(f"ties: expected 'breslow' or 'efron', not {ties!r} "
                         "(DISCRETE and EXACT are not distributed)")
    covs = [covariates] if isinstance(covariates, str) else list(covariates)
    if not covs:
        raise ValueError("covariates: give at least one covariate column")
    if isinstance(alpha, bool) or not isinstance(alpha, (int, float)) or not 0 < alpha < 1:
        raise ValueError(f"alpha: expected a number between 0 and 1, not {alpha!r}")
    if store is not None:
        store = os.fspath(store)
        if not store.lower().endswith(".kst"):
            raise ValueError(f"store: a model store is a .kst file, not {store!r}")
        if not os.path.isdir(os.path.dirname(os.path.abspath(store))):
            raise FileNotFoundError(f"store: the directory of {store!r} does not exist")
    # CLASS variables and crossings take the engine's design rows; so does a model to be
    # stored (the store is levelized on the same sample).
    designed = bool(class_vars) or store is not None or any(
        not isinstance(c, str) or c not in ddf.columns for c in covs)
    if designed:
        v7, statements, model_vars, class_cols = _model_terms(
            ddf, time, event, covs, class_vars, freq, by, censor_values)
        layout = _Layout(time, event, model_vars, censor_values, event_values, freq, by)
        cont_cols = [c for c in model_vars if c not in class_cols]
        found, read = _levels_pass(ddf, layout, class_cols, cont_cols, progress)
        # The data's column order: the engine names a crossing's effect by it.
        used = {time, event, *class_cols, *cont_cols}
        member_cols = [c for c in ddf.columns if c in used]
        layout.design = {}
        if layout.by:
            grouped = found.groupby(layout.by, sort=False, dropna=False)
            firsts = grouped.head(1)
            codes = grouped.ngroup().to_numpy()
            per_key = {tuple(row.tolist()): found[codes == code]
                       for code, (_, row) in enumerate(firsts[layout.by].iterrows())}
        else:
            per_key = {(): found}
        for key, tuples in per_key.items():
            sample = pd.DataFrame({time: 1.0, event: 1.0}, index=range(len(tuples)))
            for c in class_cols:
                sample[c] = tuples[c].to_numpy()
            for c in cont_cols:
                sample[c] = 1.0
            layout.design[key] = _Design(statements, [(c, v7[c]) for c in member_cols],
                                         sample[member_cols])
        params = {k: d.parameters() for k, d in layout.design.items()}
    else:
        layout = _Layout(time, event, covs, censor_values, event_values, freq, by)
        params = None
    # The Cox fitter takes the whole part of a frequency too (floor and trunc agree on the
    # non-negative frequencies a fit keeps).
    parts, keys, merged = _prepare(ddf, layout, progress, cox=True, first=params is None)
    out = {}
    for key in keys:
        names, labels = params[key] if params else (covs, covs)
        k = len(names)
        g = _Group(merged[key])
        wsum = float(g.all.sum())
        wx = np.sum([p["wx"] for p in merged[key]], axis=0)
        mean = wx / wsum if wsum > 0 else np.zeros(k)
        event_times = g.times[g.ev > 0]
        if len(event_times) == 0:
            raise ValueError(f"BY group {key}: no events, the Cox model cannot be fitted")

        seen = {}  # one pass per distinct beta (the model without covariates is asked twice)

        def evaluate(theta, derivs, key=key, event_times=event_times, mean=mean, seen=seen):
            theta = np.asarray(theta, dtype=float)
            if theta.tobytes() not in seen:
                sums = _tree_sum([delayed(_cox_part)(p, i, layout, key, event_times, mean, theta)
                                  for i, p in enumerate(parts)])
                (s,) = _compute([sums], progress)
                ll, grad, info = _kav.cox_combine(s["events"], s["risk"], s["m"], s["llnum"],
                                                  s["gnum"], ties == "efron")
                seen[theta.tobytes()] = (ll, grad, info) if np.isfinite(ll) else None
            return seen[theta.tobytes()]

        zero = np.zeros(k)
        ll0 = evaluate(zero, False)
        nr = _kav.maximize_newton(evaluate, zero, max_iter=max_iter, max_halving=40,
                                  gconv=gconv, singular=1e-9)
        cov = nr["cov"].reshape(k, k) if len(nr["cov"]) == k * k else np.full((k, k), np.nan)
        est = nr["theta"]
        se = np.sqrt(np.diag(cov))
        chi = (est / se) ** 2
        res = {
            "estimates": pd.DataFrame({"Parameter": names, "Label": labels, "Estimate": est,
                                       "StdErr": se, "ChiSq": chi,
                                       "ProbChiSq": [_chi2_sf(x, 1) for x in chi],
                                       "HazardRatio": np.exp(est)}),
            "covariance": pd.DataFrame(cov, index=names, columns=names),
            "minus2loglik": {"without": -2 * ll0[0], "with": -2 * nr["loglik"]},
            "iterations": nr["iterations"],
            "status": nr["status_text"],
            "rows": g.n, "events": float(g.ev.sum()), "passes": 1 + len(seen) + bool(params),
        }
        if params is not None:
            g0, i0 = seen[zero.tobytes()][1:]
            try:
                score = float(g0 @ np.linalg.solve(i0, g0))
            except np.linalg.LinAlgError:
                score = math.nan
            info = nr["info"].reshape(k, k) if len(nr["info"]) == k * k else None
            res["_given"] = {
                "read": int(read.get(key, (0, 0))[0]), "used": g.used,
                "freq_read": float(read.get(key, (0, 0))[1]), "freq_used": wsum,
                "events": res["events"], "status": nr["status"], "iterations": nr["iterations"],
                "rel_gradient": nr["rel_gradient"], "loglik0": ll0[0], "loglik": nr["loglik"],
                "score": score, "estimate": est, "cov": cov,
                "wald": float(est @ info @ est) if info is not None else math.nan}
        if params is None:
            res["estimates"] = res["estimates"].drop(columns=["Label", "ProbChiSq"])
        out[key] = res
    if params is not None:
        tables = _hazfit_tables(layout, keys, out, ties, v7, by, freq, statements, alpha)
        for key in keys:
            out[key]["tables"] = tables
            del out[key]["_given"]
    if store is not None:
        _write_store(store, layout, keys, out, ties, v7, by, statements)
    return out


def _levelizing_data(layout, keys, v7, by, freq):
    """Every BY group's levelizing sample, stacked, under the step names (with the BY columns
    and a frequency column when the fit has one)."""
    frames = []
    for key in keys:
        smp = layout.design[key].sample.copy()
        for b, v in zip(by or [], key):
            smp[b] = v
        if freq:
            smp[freq] = 1.0
        frames.append(smp)
    f = pd.concat(frames, ignore_index=True)
    return f.rename(columns={c: v7.get(c, c) for c in f.columns})


def _hazfit_tables(layout, keys, fits, ties, v7, by, freq, statements, alpha):
    """PROC HAZFIT's own tables of the fits (model information, observations, events, class
    levels, convergence, fit statistics, global tests, Type 3 tests, estimates, covariance):
    the step levelizes the levelizing samples as the fit did and takes each group's counts and
    fit from the cluster (kav.Result, as kav.run returns)."""
    from . import _data, _run
    script = "\n".join([
        f"proc hazfit data=kavdata;",
        *([f"  by {' '.join(v7[b] for b in by)} notsorted;"] if by else []),
        *([f"  freq {v7[freq]};"] if freq else []),
        "  " + statements.rstrip(";").replace("\n", "\n  ") +
        f" / ties={ties} covb alpha={float(alpha)!r};",
        "run;", ""])
    data = _levelizing_data(layout, keys, v7, by, freq)
    raw = _kav.hazfit_tables(script, [("kavdata", _data.member_columns("kavdata", data))],
                             [fits[k]["_given"] for k in keys])
    result = _run.Result(raw)
    if result.status != 0:
        raise ValueError("the tables of the fit could not be made: " +
                         " ".join(m.text for m in result.errors))
    return result


def _chi2_sf(x, df):
    """P(chi-square with df degrees of freedom > x), df = 1."""
    return math.erfc(math.sqrt(x / 2)) if np.isfinite(x) else math.nan


def _write_store(path, layout, keys, fits, ties, v7, by, statements):
    """The fitted model as a model store: PROC MODELSTORE levelizes the model on each group's
    levelizing sample exactly as the fit did and keeps the estimates and covariance."""
    from . import _run
    from .api import _quote
    by = list(by or [])
    coefs, covs = [], []
    width = max(len(fits[k]["estimates"]) for k in keys)
    for key in keys:
        e = fits[key]["estimates"]
        c = pd.DataFrame({"Parameter": e["Parameter"], "Estimate": e["Estimate"]})
        v = pd.DataFrame({"Parameter": e["Parameter"]})
        cm = fits[key]["covariance"].to_numpy()
        for j in range(width):
            v[f"Col{j + 1}"] = cm[:, j] if j < cm.shape[1] else np.nan
        for b, val in zip(by, key):
            c[v7[b]] = val
            v[v7[b]] = val
        coefs.append(c)
        covs.append(v)

    directory = tempfile.mkdtemp(prefix="kav-dask-store-")
    try:
        script = "\n".join([
            f"libname kavs {_quote(directory)};",
            f"proc modelstore data=kavlev coef=kavcoef cov=kavcov store=kavs.model type=cox "
            f"ties={ties};",
            *([f"  by {' '.join(v7[b] for b in by)} notsorted;"] if by else []),
            "  " + statements.replace("\n", "\n  "),
            "run;", ""])
        result = _run.run(script, {"kavlev": _levelizing_data(layout, keys, v7, by, None),
                                   "kavcoef": pd.concat(coefs, ignore_index=True),
                                   "kavcov": pd.concat(covs, ignore_index=True)},
                          check=False)
        if result.status != 0:
            raise ValueError("store: the model store was not written: " +
                             " ".join(m.text for m in result.errors))
        tmp = path + ".tmp"
        with open(os.path.join(directory, "model.kst"), "rb") as src, open(tmp, "wb") as dst:
            dst.write(src.read())
        os.replace(tmp, path)
    finally:
        import shutil
        shutil.rmtree(directory, ignore_errors=True)


# ---- scoring a model store -------------------------------------------------------------------

def _score(df, store, name):
    from . import api
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, name + ".kst")
        with open(path, "wb") as f:
            f.write(store)
        return api.predict(api.StoredModel(path), df)


def predict(model, ddf):
    """The linear predictor x'beta of a fitted or stored model (``kav.fit_cox``,
    ``kav.load_model``, ...) for every row of the ``dask.dataframe``, as a dask Series aligned
    with its partitions: each partition is scored by the single-machine scoring code on its
    worker, from the store's bytes shipped with the task (a store is small). NaN where a row
    cannot be scored. The concordance and AUC of the scored model are those of the column:
    ``concordance(ddf.assign(xbeta=predict(m, ddf)), time, event, "xbeta")`` (a Cox model's
    risk grows with x'beta; an AFT model's linear predictor is of the log time, so its
    concordance is that of ``-xbeta``)."""
    from . import api
    if not isinstance(model, (api.Model, api.StoredModel)):
        raise TypeError(f"model: expected a fitted or stored model, not {type(model).__name__}")
    with open(model._store_path(), "rb") as f:
        store = f.read()
    return ddf.map_partitions(_score, store, "model", meta=("xbeta", "f8"))
