"""kav.dask on a LocalCluster of two worker processes gives the single-machine results: pair
counts exactly, estimates, standard errors, AUCs and Cox estimates to 1e-12 relative, whatever
the split into partitions (splits cut through tied times and tied predictor values); bad data
names its column and partition; a worker killed in the middle changes nothing."""
import os
import warnings

import numpy as np
import pandas as pd
import pytest

import kav

dd = pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("distributed")
import dask  # noqa: E402
import kav.dask as kd  # noqa: E402

REL = 1e-12
SPLITS = [1, 2, 7, 16]


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                       dashboard_address=None, silence_logs=40)
    c = distributed.Client(cluster)
    yield c
    c.close()
    cluster.close()


def split(df, n):
    """n partitions of consecutive rows (the data sorted by time, so that cuts fall inside runs
    of tied times)."""
    cuts = np.linspace(0, len(df), n + 1).astype(int)
    pieces = [dask.delayed(df.iloc[a:b].copy()) for a, b in zip(cuts[:-1], cuts[1:])]
    return dd.from_delayed(pieces, meta=df.iloc[:0])


@pytest.fixture(scope="module")
def lung_sorted(lung):
    d = lung[["time", "status", "age", "ph.ecog", "ph.karno", "sex"]].copy()
    return d.sort_values(["time"], kind="stable").reset_index(drop=True)


@pytest.fixture(scope="module")
def ties():
    """Tie-heavy data with frequencies and two BY groups: 400 rows over 12 times and 6 values."""
    rng = np.random.default_rng(5)
    n = 400
    d = pd.DataFrame({"g": np.repeat([1.0, 2.0], n // 2),
                      "t": rng.integers(1, 13, n).astype(float),
                      "d": rng.integers(0, 2, n).astype(float),
                      "x": rng.integers(0, 6, n).astype(float),
                      "z": rng.normal(size=n).round(1),
                      "f": rng.integers(0, 4, n) + rng.random(n).round(2)})
    return d.sort_values(["g", "t"], kind="stable").reset_index(drop=True)


def close(a, b):
    a, b = np.asarray(a, float), np.asarray(b, float)
    assert np.array_equal(np.isnan(a), np.isnan(b))
    m = ~np.isnan(a)
    np.testing.assert_allclose(a[m], b[m], rtol=REL, atol=0)


def check_harrell(got, want):
    assert list(got.columns) == list(want.columns)
    for c in ("Estimate", "StdErr", "Lower", "Upper"):
        close(got[c], want[c])
    for c in ("NConc", "NDisc", "NTiesX", "NTiesT", "Source"):
        assert got[c].tolist() == want[c].tolist(), c


@pytest.mark.parametrize("parts", SPLITS)
def test_harrell_on_lung_equals_single_machine(client, lung_sorted, parts):
    preds = ["age", "ph.ecog", "ph.karno"]
    want = kav.concordance(lung_sorted, "time", "status", preds, censor_values=1)
    got = kd.concordance(split(lung_sorted, parts), "time", "status", preds, censor_values=1,
                         event_values=2)
    check_harrell(got, want)


@pytest.mark.parametrize("parts", SPLITS)
def test_tied_data_with_freq_and_by(client, ties, parts):
    ddf = split(ties, parts)
    want = kav.concordance(ties, "t", "d", ["x", "z"], by="g", freq="f")
    got = kd.concordance(ddf, "t", "d", ["x", "z"], by=["g"], freq="f")
    assert got["g"].tolist() == want["g"].tolist()
    check_harrell(got, want)
    if parts == 2:  # as many buckets as distinct values: buckets of a single value
        check_harrell(kd.concordance(ddf, "t", "d", ["x", "z"], by=["g"], freq="f", buckets=40),
                      want)
    want = kav.concordance(ties, "t", "d", ["x", "z"], by="g", freq="f", method="uno", se=False,
                           tau=10)
    got = kd.concordance(ddf, "t", "d", ["x", "z"], by=["g"], freq="f", method="uno", tau=10)
    close(got["Estimate"], want["Estimate"])
    want = kav.time_dependent_auc(ties, "t", "d", ["x", "z"], times=[3, 6.5, 11], by="g",
                                  freq="f")
    got = kd.time_dependent_auc(ddf, "t", "d", ["x", "z"], times=[3, 6.5, 11], by=["g"], freq="f")
    close(got["Estimate"], want["Estimate"])
    assert list(got.columns) == list(want.columns)


@pytest.mark.parametrize("parts", [2, 16])
def test_uno_and_auc_on_lung(client, lung_sorted, parts):
    ddf = split(lung_sorted, parts)
    want = kav.concordance(lung_sorted, "time", "status", ["age", "ph.karno"], method="uno",
                           se=False, tau=600, censor_values=1)
    got = kd.concordance(ddf, "time", "status", ["age", "ph.karno"], method="uno", tau=600,
                         censor_values=1, event_values=2)
    close(got["Estimate"], want["Estimate"])
    want = kav.time_dependent_auc(lung_sorted, "time", "status", ["age", "ph.karno"],
                                  times=[180, 365, 730], censor_values=1)
    got = kd.time_dependent_auc(ddf, "time", "status", ["age", "ph.karno"], times=[180, 365, 730],
                                censor_values=1, event_values=2)
    close(got["Estimate"], want["Estimate"])
    assert list(got.columns) == list(want.columns)


@pytest.mark.parametrize("ties_method", ["breslow", "efron"])
@pytest.mark.parametrize("parts", [1, 7, 16])
def test_cox_equals_hazfit(client, lung_sorted, ties_method, parts):
    covs = ["age", "ph.karno", "sex"]
    data = lung_sorted.dropna(subset=covs)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = kav.fit_cox(data, "time", "status", covs, ties=ties_method, censor_values=1)
    got = kd.fit_cox(split(lung_sorted, parts), "time", "status", covs, ties=ties_method,
                     censor_values=1, event_values=2)[()]
    close(got["estimates"]["Estimate"], m.estimates["Estimate"])
    close(got["estimates"]["StdErr"], m.estimates["StdErr"])
    close(got["covariance"].to_numpy(), m.covariance.to_numpy())
    fs = m.fit_statistics
    close([got["minus2loglik"]["without"], got["minus2loglik"]["with"]],
          fs[fs["Criterion"] == "-2 LOG L"][["WithoutCovariates", "WithCovariates"]].to_numpy()[0])


def test_cox_with_freq_equals_hazfit(client, ties):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = kav.fit_cox(ties[ties["g"] == 1], "t", "d", ["x", "z"], ties="efron", freq="f")
    got = kd.fit_cox(split(ties[ties["g"] == 1], 7), "t", "d", ["x", "z"], ties="efron",
                     freq="f")[()]
    close(got["estimates"]["Estimate"], m.estimates["Estimate"])
    close(got["covariance"].to_numpy(), m.covariance.to_numpy())


def test_scored_store_equals_single_machine(client, lung_sorted, tmp_path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = kav.fit_cox(lung_sorted, "time", "status", ["age", "ph.karno"], censor_values=1)
        stored = m.save(tmp_path / "cox.kst")
        want = kav.concordance(lung_sorted, "time", "status", models={"Cox": stored},
                               censor_values=1)
        want_xb = kav.predict(stored, lung_sorted)
    ddf = split(lung_sorted, 7)
    xb = kd.predict(stored, ddf)
    assert xb.compute().tolist() == pytest.approx(want_xb.tolist(), rel=REL, nan_ok=True)
    got = kd.concordance(ddf.assign(xbeta=xb), "time", "status", {"Cox": "xbeta"},
                         censor_values=1, event_values=2)
    check_harrell(got, want)


BAD = [
    ("negative time", "time", lambda d: d.assign(time=np.where(d.index == 150, -3.0, d["time"])),
     "negative time"),
    ("status outside", "status", lambda d: d.assign(status=np.where(d.index == 150, 7.0,
                                                                     d["status"])),
     "neither a censoring value"),
    ("text", "age", lambda d: d.assign(age=d["age"].astype(object).where(d.index != 150, "old")),
     "expected numbers"),
]


@pytest.mark.parametrize("what,column,corrupt,text", BAD, ids=[b[0] for b in BAD])
def test_bad_partition_is_named(client, lung_sorted, what, column, corrupt, text):
    bad = corrupt(lung_sorted)
    ddf = split(bad, 4)  # row 150 of 228 lies in partition 2
    for call in (lambda: kd.concordance(ddf, "time", "status", ["age"], censor_values=1,
                                        event_values=2),
                 lambda: kd.fit_cox(ddf, "time", "status", ["age"], censor_values=1,
                                    event_values=2)):
        with pytest.raises(kd.PartitionError) as e:
            call()
        assert e.value.column == column and e.value.partition == 2
        assert text in str(e.value) and f"partition 2" in str(e.value)


def test_unreadable_partition_is_named(client, lung_sorted, tmp_path):
    cuts = np.linspace(0, len(lung_sorted), 4).astype(int)
    for j, (a, b) in enumerate(zip(cuts[:-1], cuts[1:])):
        lung_sorted.iloc[a:b].to_csv(tmp_path / f"part{j}.csv", index=False)
    with open(tmp_path / "part1.csv", "a") as f:
        f.write("1,2,3,4,5,6,7,8,9\n")  # a row with more fields than the header
    ddf = dd.read_csv(str(tmp_path / "part*.csv"), blocksize=None)
    with pytest.raises(kd.PartitionError) as e:
        kd.concordance(ddf, "time", "status", "age", censor_values=1, event_values=2)
    assert e.value.partition == 1 and e.value.column is None
    assert "partition 1: cannot be read" in str(e.value)


def _dying_piece(df, marker):
    # The first time this runs it ends its worker process; Dask retries it on another worker.
    if not os.path.exists(marker):
        open(marker, "w").close()
        os._exit(1)
    return df


def test_worker_killed_mid_run_gives_the_same_result(client, lung_sorted, tmp_path):
    preds = ["age", "ph.karno"]
    want = kd.concordance(split(lung_sorted, 4), "time", "status", preds, censor_values=1,
                          event_values=2)
    cuts = np.linspace(0, len(lung_sorted), 5).astype(int)
    marker = str(tmp_path / "killed")
    pieces = [dask.delayed(lung_sorted.iloc[a:b].copy()) for a, b in zip(cuts[:-1], cuts[1:])]
    pieces[2] = dask.delayed(_dying_piece)(pieces[2], marker)
    ddf = dd.from_delayed(pieces, meta=lung_sorted.iloc[:0])
    got = kd.concordance(ddf, "time", "status", preds, censor_values=1, event_values=2)
    assert os.path.exists(marker)
    pd.testing.assert_frame_equal(got, want, check_exact=True)


# ---- the Cox fit with CLASS variables: levels, design rows, HAZFIT's tables, the store --------

@pytest.fixture(scope="module")
def lung_class(lung):
    """lung sorted by time, with a text CLASS column and a frequency (1 to 3)."""
    d = lung[["time", "status", "age", "sex", "ph.ecog", "wt.loss"]].copy()
    d["arm"] = np.where(np.arange(len(d)) % 3 == 0, "b", np.where(np.arange(len(d)) % 3 == 1,
                                                                  "a", "c"))
    d.loc[d.index[5], "arm"] = None  # a missing text value: the row is left out
    d["f"] = (np.arange(len(d)) % 3 + 1).astype(float)
    # Numbers that print alike are one level (its value the smallest): 5 and 5 + 5e-13.
    d["grp"] = np.clip(d["age"] // 10, 4, 7) + np.where(np.arange(len(d)) % 4 == 1, 5e-13, 0)
    return d.sort_values(["time"], kind="stable").reset_index(drop=True)


# (CLASS variables with their options, effects, frequency): reference and effect coding,
# orders and reference levels, a text variable, a crossing, values that print alike.
CLASS_MODELS = [
    ({"ph.ecog": None}, ["age", "sex", "ph.ecog"], None),
    ({"ph.ecog": "ref=first"}, ["age", "sex", "ph.ecog"], "f"),
    ({"ph.ecog": "param=effect order=internal descending", "arm": "ref='b'"},
     ["age", "ph.ecog", "arm"], None),
    ({"arm": "order=data", "sex": None}, ["age", "arm", "sex*age", "wt.loss"], "f"),
    ({"grp": "order=internal ref=first"}, ["age", "grp"], None),
]


def _fit_both(data, parts, class_vars, effects, freq, ties_method, **kw):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = kav.fit_cox(data, "time", "status", effects, ties=ties_method, class_vars=class_vars,
                        censor_values=1, freq=freq)
    got = kd.fit_cox(split(data, parts), "time", "status", effects, ties=ties_method,
                     class_vars=class_vars, censor_values=1, event_values=2, freq=freq, **kw)
    return m, got[()]


@pytest.mark.parametrize("ties_method", ["breslow", "efron"])
@pytest.mark.parametrize("parts", SPLITS)
@pytest.mark.parametrize("model", range(len(CLASS_MODELS)))
def test_cox_with_class_variables_equals_hazfit(client, lung_class, model, parts, ties_method):
    if ties_method == "efron" and parts in (2, 7) and model > 1:
        pytest.skip("the other splits cover these models")
    class_vars, effects, freq = CLASS_MODELS[model]
    m, got = _fit_both(lung_class, parts, class_vars, effects, freq, ties_method)
    want = m.estimates
    assert got["estimates"]["Parameter"].tolist() == want["Parameter"].tolist()
    assert got["estimates"]["Label"].tolist() == want["Label"].tolist()
    close_fit(got["estimates"], want, got["covariance"].to_numpy(),
              m.result.table("CovB").iloc[:, 1:].to_numpy(float))
    fs = m.fit_statistics
    close([got["minus2loglik"]["without"], got["minus2loglik"]["with"]],
          fs[fs["Criterion"] == "-2 LOG L"][["WithoutCovariates", "WithCovariates"]].to_numpy()[0])


def close_fit(got, want, got_cov, want_cov):
    """Estimates to 1e-12 of their size or of their standard error, whichever is larger (an
    estimate near 0 carries the rounding of the others: the sums run in another order), the
    covariance to 1e-12 of sqrt(C_ii C_jj); the standard errors, chi-squares and hazard ratios
    to 1e-12 relative."""
    se = want["StdErr"].to_numpy(float)
    a, b = got["Estimate"].to_numpy(float), want["Estimate"].to_numpy(float)
    assert np.all(np.abs(a - b) <= REL * np.maximum(np.abs(b), se)), (a, b)
    scale = np.sqrt(np.outer(np.diag(want_cov), np.diag(want_cov)))
    assert np.all(np.abs(got_cov - want_cov) <= REL * scale), (got_cov, want_cov)
    for c in ("StdErr", "HazardRatio"):
        close(got[c], want[c])
    # A chi-square (b / se)^2 near 0 keeps the estimate's absolute error.
    chi_a, chi_b = got["ChiSq"].to_numpy(float), want["ChiSq"].to_numpy(float)
    assert np.all(np.abs(chi_a - chi_b) <= REL * np.maximum(chi_b, 1)), (chi_a, chi_b)
    p_a, p_b = got["ProbChiSq"].to_numpy(float), want["ProbChiSq"].to_numpy(float)
    assert np.all(np.abs(p_a - p_b) <= REL), (p_a, p_b)


def _same_table(got, want, skip=()):
    """Texts equal, numbers to 1e-12 relative, p-values to 1e-12 (a tiny p-value magnifies the
    rounding of its chi-square)."""
    assert list(got.columns) == list(want.columns)
    for c in got.columns:
        if c in skip:
            continue
        a, b = got[c], want[c]
        if pd.api.types.is_numeric_dtype(a) and pd.api.types.is_numeric_dtype(b):
            if c.startswith("Prob"):
                assert np.all(np.abs(a.to_numpy(float) - b.to_numpy(float)) <= REL), c
            else:
                close(a, b)
        else:
            assert a.tolist() == b.tolist(), c


@pytest.mark.parametrize("ties_method", ["breslow", "efron"])
def test_cox_tables_are_hazfits(client, lung_class, ties_method):
    class_vars, effects, freq = CLASS_MODELS[3]
    m, got = _fit_both(lung_class, 7, class_vars, effects, freq, ties_method)
    tables = got["tables"]
    want_names = [n for n in m.result.table_names]
    assert tables.table_names == want_names
    for name in want_names:
        if name in ("ParameterEstimates", "CovB"):
            continue
        # The relative gradient at convergence is of the order of rounding: both below GCONV.
        _same_table(tables.table(name), m.result.table(name), skip=("RelGradient",))
    rg = tables.table("ConvergenceStatus")["RelGradient"].to_numpy(float)
    assert 0 <= rg[0] < 1e-8 and m.result.table("ConvergenceStatus")["RelGradient"][0] < 1e-8
    est, want = tables.table("ParameterEstimates"), m.result.table("ParameterEstimates")
    cov = tables.table("CovB").iloc[:, 1:].to_numpy(float)
    want_cov = m.result.table("CovB").iloc[:, 1:].to_numpy(float)
    close_fit(est, want, cov, want_cov)
    _same_table(est, want, skip=("Estimate", "ChiSq", "ProbChiSq", "LowerCL", "UpperCL"))
    assert tables.table("CovB")["Parameter"].tolist() == m.result.table("CovB")["Parameter"].tolist()


def test_cox_store_scores_as_hazfits_store(client, lung_class, tmp_path):
    class_vars, effects, freq = CLASS_MODELS[2]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = kav.fit_cox(lung_class, "time", "status", effects, ties="efron",
                        class_vars=class_vars, censor_values=1)
        own = m.save(tmp_path / "own.kst")
    kd.fit_cox(split(lung_class, 7), "time", "status", effects, ties="efron",
               class_vars=class_vars, censor_values=1, event_values=2,
               store=tmp_path / "dist.kst")
    # The same evaluation of each store, as ROC SOURCE= and as the current model (RESTORE=,
    # whose standard errors take the covariance of the estimates into account).
    results = {}
    for name in ("own", "dist"):
        script = f"""libname st '{tmp_path}';
proc survroc data=lung concordance=harrell(se) rocoptions(method=ipcw at=(180 365 540) auc);
  model time*status(1);
  roc 'M' source=st.{name};
run;
proc survroc data=lung restore=st.{name} concordance=uno(se tau=700 seed=3 nsamples=50)
             rocoptions(method=ipcw at=(180 365 540) auc);
  model time*status(1);
run;
"""
        data = lung_class.rename(columns={"ph.ecog": "ph_ecog", "wt.loss": "wt_loss"})
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            results[name] = kav.run(script, {"lung": data})
    own_r, dist_r = results["own"], results["dist"]
    for name in ("Concordance", "AUC"):
        a, b = dist_r.table(name), own_r.table(name)
        assert len(a) == len(b) > 0
        for c in a.columns:
            if pd.api.types.is_float_dtype(a[c]):
                close(a[c], b[c])
    xb = kd.predict(kav.load_model(tmp_path / "dist.kst"), split(lung_class, 4)).compute()
    want = kav.predict(own, lung_class).to_numpy()
    # x'beta of estimates that agree to 1e-12: a value near 0 keeps the others' rounding.
    assert np.array_equal(np.isnan(xb.to_numpy()), np.isnan(want))
    m = ~np.isnan(want)
    np.testing.assert_allclose(xb.to_numpy()[m], want[m], rtol=REL,
                               atol=REL * np.abs(want[m]).max())


NOT_DISTRIBUTED = [
    (dict(class_vars={"ph.ecog": "order=freq"}), "ORDER=FREQ"),
    (dict(covariates=["age", "ph.ecog(sex)"]), "nesting"),
]


@pytest.mark.parametrize("kw,text", NOT_DISTRIBUTED, ids=[t for _, t in NOT_DISTRIBUTED])
def test_what_is_not_distributed_says_so(client, lung_class, kw, text):
    args = dict(covariates=["age", "ph.ecog"], class_vars=None)
    args.update(kw)
    with pytest.raises(NotImplementedError, match=text):
        kd.fit_cox(split(lung_class, 2), "time", "status", args["covariates"],
                   class_vars=args["class_vars"], censor_values=1, event_values=2)


def test_class_column_of_another_type_in_a_partition_is_named(client, lung_class):
    bad = lung_class.copy()
    bad["arm"] = bad["arm"].astype(object)
    pieces = [dask.delayed(bad.iloc[:100].copy()),
              dask.delayed(bad.iloc[100:].assign(arm=np.arange(len(bad) - 100, dtype=float)))]
    ddf = dd.from_delayed(pieces, meta=bad.iloc[:0], verify_meta=False)
    with pytest.raises(kd.PartitionError) as e:
        kd.fit_cox(ddf, "time", "status", ["age", "arm"], class_vars=["arm"], censor_values=1,
                   event_values=2)
    assert e.value.column == "arm" and e.value.partition == 1
