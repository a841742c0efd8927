"""The functions agree with kav.run of the script a user would write; errors and warnings come
through Python's channels; the GIL is released and Ctrl-C stops a run cleanly."""
import glob
import os
import signal
import threading
import time
import warnings

import numpy as np
import pandas as pd
import pytest

import kav


def script_table(script, lung, name):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return kav.run(script, data={"lung": lung}).table(name)


FUNCTION_CASES = [
    ("harrell", lambda d: kav.concordance(d, "time", "status", ["age", "ph.ecog"], censor_values=1),
     "proc survroc data=lung concordance=harrell(se); model time*status(1); roc 'age' pred=age; roc 'ph.ecog' pred=ph_ecog; run;",
     "Concordance"),
    ("uno", lambda d: kav.concordance(d, "time", "status", {"Age": "age"}, method="uno", tau=730,
                                      seed=9, n_samples=40, censor_values=1),
     "proc survroc data=lung concordance=uno(se seed=9 nsamples=40 tau=730); model time*status(1); roc 'Age' pred=age; run;",
     "Concordance"),
    ("uno diff", lambda d: kav.concordance_diff(d, "time", "status", ["age", "ph.karno"], seed=4,
                                                n_samples=40, censor_values=1),
     "proc survroc data=lung concordance=uno(se diff seed=4 nsamples=40); model time*status(1); roc 'age' pred=age; roc 'ph.karno' pred=ph_karno; run;",
     "ConcordanceDiff"),
    ("harrell diff", lambda d: kav.concordance_diff(d, "time", "status", ["age", "ph.ecog"], method="harrell",
                                                    alpha=0.1, censor_values=1),
     "proc survroc data=lung concordance=harrell(se diff alpha=0.1); model time*status(1); roc 'age' pred=age; roc 'ph.ecog' pred=ph_ecog; run;",
     "ConcordanceDiff"),
    ("auc cl", lambda d: kav.time_dependent_auc(d, "time", "status", ["age"], times=[180, 365],
                                                cl=True, seed=7, n_samples=40, censor_values=1),
     "proc survroc data=lung rocoptions(method=ipcw at=(180 365) auc cl seed=7 nsamples=40); model time*status(1); roc 'age' pred=age; run;",
     "AUC"),
    ("auc km", lambda d: kav.time_dependent_auc(d, "time", "status", "age", times=365, method="km",
                                                censor_values=1),
     "proc survroc data=lung rocoptions(method=km at=(365) auc); model time*status(1); roc 'age' pred=age; run;",
     "AUC"),
    ("auc diff", lambda d: kav.auc_diff(d, "time", "status", ["age", "ph.ecog"], times=[365],
                                        seed=2, n_samples=40, censor_values=1),
     "proc survroc data=lung rocoptions(method=ipcw at=(365) aucdiff cl seed=2 nsamples=40); model time*status(1); roc 'age' pred=age; roc 'ph.ecog' pred=ph_ecog; run;",
     "AUCDiff"),
    ("iauc", lambda d: kav.integrated_auc(d, "time", "status", ["age"], times=[100, 300, 500],
                                          censor_values=1),
     "proc survroc data=lung rocoptions(method=ipcw at=(100 300 500) iauc); model time*status(1); roc 'age' pred=age; run;",
     "IAUC"),
    ("by sex", lambda d: kav.concordance(d.sort_values("sex", kind="stable"), "time", "status", "age",
                                         by="sex", censor_values=1),
     None, "Concordance"),
]


@pytest.mark.parametrize("what,call,script,table", FUNCTION_CASES, ids=[c[0] for c in FUNCTION_CASES])
def test_function_equals_script(what, call, script, table, lung):
    got = call(lung)
    if script is None:  # BY groups: one row per group, the BY value first
        assert list(got.columns[:1]) == ["sex"] and got["sex"].tolist() == [1.0, 2.0]
        for sex in (1, 2):
            one = kav.concordance(lung[lung["sex"] == sex], "time", "status", "age", censor_values=1)
            assert got[got["sex"] == sex]["Estimate"].tolist() == one["Estimate"].tolist()
        return
    want = script_table(script, lung, table)
    pd.testing.assert_frame_equal(got, want, check_exact=True)


def test_roc_curve_is_the_outroc_data_set(lung):
    got = kav.roc_curve(lung, "time", "status", "age", times=[365], censor_values=1)
    r = kav.run("proc survroc data=lung rocoptions(method=ipcw at=(365) outroc=work.c); "
                "model time*status(1); roc 'age' pred=age; run;", data={"lung": lung})
    pd.testing.assert_frame_equal(got, r.output("c"), check_exact=True)


def test_fit_cox_save_load_evaluate(lung, tmp_path):
    model = kav.fit_cox(lung, "time", "status", ["age", "sex", "ph.ecog"], class_vars=["ph.ecog"],
                        ties="efron", censor_values=1, concordance="harrell")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ref = kav.run("proc hazfit data=lung; class ph_ecog; "
                      "model time*status(1) = age sex ph_ecog / ties=efron; run;", data={"lung": lung})
    pd.testing.assert_frame_equal(model.estimates, ref.table("ParameterEstimates"), check_exact=True)
    pd.testing.assert_frame_equal(model.fit_statistics, ref.table("FitStatistics"), check_exact=True)
    cov = model.covariance
    est = model.estimates.set_index("Parameter")
    assert list(cov.index) == list(cov.columns) == list(est.index)
    assert np.array_equal(cov.to_numpy(), cov.to_numpy().T)
    # The standard errors are the square roots of its diagonal, to the bit.
    assert np.sqrt(np.diag(cov.to_numpy())).tolist() == est["StdErr"].tolist()
    stored = model.save(tmp_path / "cox1.kst")
    assert os.path.isfile(stored.path)
    # The stored model scores the data as the fitting step did: the same concordance.
    c_fit = model.concordance["Estimate"].tolist()
    c_stored = kav.concordance(lung, "time", "status", models={"Model": kav.load_model(stored.path)},
                               censor_values=1, se=False)["Estimate"].tolist()
    assert c_stored == c_fit
    # The stored-then-loaded model predicts what the fitted one does, to the bit.
    pred = model.predict(lung)
    assert pred.equals(kav.load_model(stored.path).predict(lung))
    # With the reference level of the CLASS variable (its last, 3) x'beta is uncentred: the
    # row with ph.ecog 3 is age and sex only.
    b = est["Estimate"]
    row = lung.index[lung["ph.ecog"] == 3][0]
    assert pred[row] == pytest.approx(b["age"] * lung.at[row, "age"] + b["sex"] * lung.at[row, "sex"], abs=1e-12)


def test_predict_scores_each_by_group_with_its_model(lung):
    data = lung.sort_values("sex", kind="stable")
    model = kav.fit_cox(data, "time", "status", ["age", "wt.loss"], censor_values=1, by="sex")
    est = model.estimates
    pred = model.predict(data)
    for sex, rows in data.groupby("sex"):
        b = est[est["sex"] == sex].set_index("Parameter")["Estimate"]
        want = rows["age"] * b["age"] + rows["wt.loss"] * b["wt_loss"]
        got = pred[rows.index]
        assert np.array_equal(np.isnan(got), np.isnan(want))
        assert np.nanmax(np.abs(got - want)) < 1e-12


@pytest.mark.parametrize("fit", [
    lambda d: kav.fit_cox(d, "time", "status", ["age", "sex", "wt.loss"], censor_values=1),
    lambda d: kav.fit_aft(d, "time", "status", ["age", "sex", "wt.loss"], dist="weibull",
                          censor_values=1),
], ids=["cox", "aft-weibull"])
def test_predict_is_xbeta_of_the_estimates(fit, lung, tmp_path):
    model = fit(lung)
    est = model.estimates.set_index("Parameter")["Estimate"]
    x = lung[["age", "sex", "wt.loss"]].to_numpy(float)
    ref = x @ est[["age", "sex", "wt_loss"]].to_numpy()
    if "Intercept" in est.index:  # AFT: the linear predictor of log time, with its intercept
        ref = ref + est["Intercept"]
    # New rows in a shuffled order with an index of their own: the Series follows the frame.
    order = np.random.default_rng(7).permutation(len(lung))
    new = lung.iloc[order].set_index(pd.Index([f"r{k}" for k in order]))
    pred = model.predict(new)
    assert list(pred.index) == list(new.index) and pred.dtype == float
    got = pred.to_numpy()
    want = ref[order]
    assert np.array_equal(np.isnan(got), np.isnan(want))  # a missing wt.loss gives NaN
    assert np.isnan(got).sum() == lung["wt.loss"].isna().sum() > 0
    assert np.nanmax(np.abs(got - want)) < 1e-10
    stored = model.save(tmp_path / "m.kst")
    assert kav.load_model(stored.path).predict(new).equals(pred)
    # One row alone is scored too; a row without any covariate is NaN.
    assert model.predict(new.iloc[[3]]).iloc[0] == pred.iloc[3]
    odd = new.iloc[:2].copy()
    odd["age"] = np.nan
    assert model.predict(odd).isna().all()


def test_fit_aft_distributions(lung):
    for dist in ("weibull", "lognormal", "llogistic"):
        m = kav.fit_aft(lung, "time", "status", "age sex", dist=dist, censor_values=1)
        ref = kav.run(f"proc aftfit data=lung; model time*status(1) = age sex / dist={dist}; run;",
                      data={"lung": lung})
        pd.testing.assert_frame_equal(m.estimates, ref.table("ParameterEstimates"), check_exact=True)


def test_errors_raise_with_the_message_id_and_nothing_is_printed(lung, capfd):
    with pytest.raises(kav.KavError) as info:
        kav.run("proc survroc data=lung concordance; model time*status(1); roc pred=nothing; run;",
                data={"lung": lung})
    e = info.value
    assert e.catalog and e.number and e.id == f"{e.catalog}-{e.number}"
    assert "nothing" in e.text and e.result.status == 1
    with pytest.raises(kav.KavSyntaxError):
        kav.run("proc survroc data=lung concordance=sideways; run;", data={"lung": lung})
    with pytest.warns(kav.KavWarning) as caught:
        kav.run("proc survroc data=lung rocoptions(method=ipcw at=(180 4000) auc); "
                "model time*status(1); roc pred=age; run;", data={"lung": lung})
    ids = [w.message.id for w in caught]
    assert ids and all(i for i in ids)
    out, err = capfd.readouterr()
    assert out == "" and err == ""


def test_threads_option_gives_identical_tables(lung):
    script = ("proc survroc data=lung concordance=uno(se seed=1 nsamples=80); model time*status(1); "
              "roc pred=age; roc pred=ph_ecog; run;")
    one = kav.run(script, data={"lung": lung}, threads=False).table("Concordance")
    three = kav.run(script, data={"lung": lung}, cpu_count=3).table("Concordance")
    pd.testing.assert_frame_equal(one, three, check_exact=True)


def _big(n=300_000, seed=1):
    rng = np.random.default_rng(seed)
    return {"time": rng.exponential(size=n), "status": (rng.random(n) < 0.7).astype(float),
            "x": rng.normal(size=n)}


LONG = ("proc survroc data=big concordance=uno(se seed=1 nsamples=100000); model time*status(0); "
        "roc pred=x; run; proc survroc data=big concordance; model time*status(0); roc pred=x; run;")


def test_gil_is_released_during_a_run():
    big = _big(100_000)
    ticks = []
    done = threading.Event()

    def work():
        kav.run("proc survroc data=big concordance=uno(se seed=1 nsamples=300); model time*status(0); "
                "roc pred=x; run;", data={"big": big})
        done.set()

    t = threading.Thread(target=work)
    start = time.monotonic()
    t.start()
    while not done.is_set():
        ticks.append(time.monotonic())
        time.sleep(0.01)
    t.join()
    elapsed = time.monotonic() - start
    # The main thread ran all along: at least half of the 10 ms ticks the run's time allows.
    assert elapsed > 0.2 and len(ticks) >= 0.5 * elapsed / 0.01


def test_ctrl_c_stops_a_long_run_and_leaves_no_temporary_files(tmp_path, monkeypatch):
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    big = _big()
    timer = threading.Timer(1.0, lambda: os.kill(os.getpid(), signal.SIGINT))
    start = time.monotonic()
    timer.start()
    with pytest.raises(KeyboardInterrupt):
        kav.run(LONG, data={"big": big})
    took = time.monotonic() - start
    timer.join()
    assert took < 20, f"the run went on for {took:.1f} s after the interrupt"
    assert glob.glob(str(tmp_path / "*")) == []
    # The module is usable afterwards.
    assert kav.concordance({"time": np.array([1.0, 2.0, 3.0]), "status": np.ones(3),
                            "x": np.array([3.0, 2.0, 1.0])}, "time", "status", "x", se=False)["Estimate"][0] == 1.0


def test_datasets_load_holds_the_csv_doubles(lung):
    """Every value of the frame equals the double kav's own CSV reader gives (a step writes
    KAVHELP.LUNG back through the output writer, which keeps every double)."""
    r = kav.run("proc sort data=kavhelp.lung out=work.copy; by time; run;")
    copy = r.output("copy")
    mine = lung.sort_values("time", kind="stable").reset_index(drop=True)
    mine.columns = copy.columns
    pd.testing.assert_frame_equal(mine.astype(float), copy.astype(float), check_exact=True)
    assert kav.datasets.names() == ["lung", "pbc", "veteran"]
    with pytest.raises(KeyError, match="lung"):
        kav.datasets.load("lungs")


def test_result_object(lung):
    r = kav.run("title 'Two models'; proc survroc data=lung concordance rocoptions(at=(180 365 730) auc) plots=(auc roc); "
                "model time*status(1); roc pred=age; roc pred=ph_ecog; run;", data={"lung": lung})
    assert r.status == 0 and "Concordance" in r.table_names and "AUC" in r.table_names
    assert r.graphs and r.graphs[0][1].startswith("<svg")
    html = r._repr_html_()
    assert "<svg" in html and "Concordance" in html and "<html" not in html
    assert any(m.id == "2-12" for m in r.log)
