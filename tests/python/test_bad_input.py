"""Bad input from Python: a clear exception naming the column or argument, never a crash or a
quietly wrong result."""
import numpy as np
import pandas as pd
import pytest

import kav

T = np.array([5.0, 8.0, 3.0, 9.0, 4.0])
E = np.array([1.0, 0.0, 1.0, 1.0, 0.0])
X = np.array([0.3, 0.1, 0.9, 0.2, 0.5])


def frame(**extra):
    d = {"time": T, "status": E, "x": X}
    d.update(extra)
    return d


CASES = [
    # (what, call, exception, words the message must hold)
    ("lengths differ", lambda: kav.concordance(frame(x=X[:4]), "time", "status", "x"),
     ValueError, ["different lengths", "x: 4"]),
    ("unknown column", lambda: kav.concordance(frame(), "time", "status", "nope"),
     KeyError, ["predictors", "'nope'"]),
    ("unknown time column", lambda: kav.concordance(frame(), "tim", "status", "x"),
     KeyError, ["time", "'tim'"]),
    ("wrong dtype", lambda: kav.concordance(frame(x=np.array([1 + 2j] * 5)), "time", "status", "x"),
     TypeError, ["column 'x'", "complex"]),
    ("dates", lambda: kav.run("proc survroc data=d; model time*status(0); roc pred=x; run;",
                              data={"d": pd.DataFrame({"time": T, "status": E,
                                                       "x": pd.date_range("2020-01-01", periods=5)})}),
     TypeError, ["column 'x'", "datetime64"]),
    ("mixed object column", lambda: kav.run("proc survroc data=d; model time*status(0); roc pred=x; run;",
                                            data={"d": pd.DataFrame({"time": T, "status": E,
                                                                     "x": [1, "a", 2, 3, 4]})}),
     TypeError, ["column 'x'", "mixes numbers and strings"]),
    ("non-contiguous array", lambda: kav.concordance(frame(x=np.arange(10.0)[::2]), "time", "status", "x"),
     ValueError, ["column 'x'", "contiguous"]),
    ("two-dimensional", lambda: kav.concordance(frame(x=np.ones((5, 2))), "time", "status", "x"),
     ValueError, ["column 'x'", "one-dimensional"]),
    ("duplicate names", lambda: kav.run("proc survroc data=d; model time*status(0); roc pred=x; run;",
                                        data={"d": pd.DataFrame([[1.0, 1.0, 2.0]], columns=["time", "x", "x"])}),
     ValueError, ["duplicate column names", "x"]),
    ("empty frame", lambda: kav.run("proc survroc data=d; model time*status(0); roc pred=x; run;",
                                    data={"d": pd.DataFrame({"time": [], "status": [], "x": []})}),
     ValueError, ["data['d']", "no rows"]),
    ("no columns", lambda: kav.run("proc survroc data=d; model time*status(0); roc pred=x; run;",
                                   data={"d": pd.DataFrame()}),
     ValueError, ["data['d']", "no columns"]),
    ("not a frame", lambda: kav.run("proc survroc data=d; run;", data={"d": [1, 2, 3]}),
     TypeError, ["data['d']", "list"]),
    ("bad member name", lambda: kav.run("proc survroc data=d; run;", data={"1abc": frame()}),
     ValueError, ["'1abc'", "not a valid data set name"]),
    ("bad method", lambda: kav.concordance(frame(), "time", "status", "x", method="somers"),
     ValueError, ["method", "'somers'"]),
    ("bad ties", lambda: kav.fit_cox(frame(), "time", "status", ["x"], ties="fast"),
     ValueError, ["ties", "'fast'"]),
    ("bad times", lambda: kav.time_dependent_auc(frame(), "time", "status", "x", times=["soon"]),
     ValueError, ["times", "'soon'"]),
    ("bad n_samples", lambda: kav.concordance(frame(), "time", "status", "x", method="uno", n_samples=0),
     ValueError, ["n_samples", "0"]),
    ("bad cpu_count", lambda: kav.run("", cpu_count=0), ValueError, ["cpu_count", "0"]),
    ("script not text", lambda: kav.run(b"proc survroc;"), TypeError, ["script", "bytes"]),
]


@pytest.mark.parametrize("what,call,exc,words", CASES, ids=[c[0] for c in CASES])
def test_bad_input_is_named(what, call, exc, words):
    with pytest.raises(exc) as info:
        call()
    text = str(info.value)
    for w in words:
        assert w in text, f"{what}: {w!r} not in {text!r}"


def test_character_variable_where_numeric_needed_is_the_procedures_message():
    d = {"time": T, "status": E, "x": ["a", "b", "c", "d", "e"]}
    with pytest.raises(kav.KavError) as info:
        kav.run("proc survroc data=d concordance; model time*status(0); roc pred=x; run;", data={"d": d})
    assert "x" in info.value.text and info.value.id


def test_missing_values_are_missing():
    """NaN, None and pd.NA drop the observation exactly as an empty CSV field does."""
    x = pd.array([0.3, None, 0.9, 0.2, 0.5], dtype="Float64")
    with_na = kav.concordance({"time": T, "status": E, "x": x}, "time", "status", "x", se=False)
    keep = np.array([True, False, True, True, True])
    dropped = kav.concordance({"time": T[keep], "status": E[keep], "x": X[keep]}, "time", "status", "x", se=False)
    assert with_na["Estimate"].tolist() == dropped["Estimate"].tolist()
    text = pd.DataFrame({"time": T, "status": E, "g": ["a", None, "b", np.nan, "a"], "x": X})
    r = kav.run("proc sort data=d out=s; by g; run;", data={"d": text})
    assert r.output("s")["g"].tolist()[:2] == ["", ""]


def test_read_only_arrays_are_read_in_place():
    """A read-only array (np.load with mmap_mode='r', a frozen buffer) is only read: accepted,
    with the same result as a writable copy."""
    ro = X.copy()
    ro.setflags(write=False)
    a = kav.concordance({"time": T, "status": E, "x": ro}, "time", "status", "x")
    b = kav.concordance({"time": T, "status": E, "x": X}, "time", "status", "x")
    assert a.equals(b)
