"""Functions over the procedures: each writes the script a user would write, runs it with
:func:`kav.run` and returns the table(s) it asks for as DataFrames.

Arguments name columns as the data name them (``"ph.ecog"``). The step gets only the columns
it uses, under the names a CSV header gives them (VALIDVARNAME=V7: ``ph_ecog``), so the tables
show the names the same data show through the CLI: a parameter ``ph_ecog 1``, a BY column
``ph_ecog``. A predictor's label is the column's name as given unless a dict gives another.
"""
import numbers
import os
import re
import shutil
import tempfile

from . import _kav, _run

_CONCORDANCE = {"harrell": "harrell", "uno": "uno"}
_AUC_METHODS = {"ipcw", "km", "nne", "recursive"}
_TIES = {"breslow", "efron", "discrete", "exact"}
_DISTS = frozenset(name.lower() for name in _kav.aft_distributions())
_MEMBER = "kavdata"


def _quote(text):
    return "'" + str(text).replace("'", "''") + "'"


class _Columns:
    """The columns a step uses: each data column named in an argument, under its V7 name."""

    def __init__(self, data):
        self.data = data
        self.names = _columns_of(data)
        self.all = dict(zip(self.names, _kav.v7_names(self.names)))
        self.v7 = {}   # data column -> name in the step
        self.whole = False  # hand over every column (stored models read theirs by name)

    def __call__(self, name, argument):
        if not isinstance(name, str) or not name:
            raise TypeError(f"{argument}: expected a column name (str), not {name!r}")
        if name not in self.names:
            raise KeyError(f"{argument}: the column {name!r} is not in the data "
                           f"(columns: {', '.join(self.names)})")
        self.v7[name] = self.all[name]
        return self.v7[name]

    def member(self):
        """The member to hand over: the used columns only, by their step names (every column
        as it is when stored models need theirs)."""
        if self.whole:
            return self.data
        if isinstance(self.data, dict) or not hasattr(self.data, "iloc"):
            return {v: self.data[k] for k, v in self.v7.items()}
        return {v: self.data.iloc[:, self.names.index(k)] for k, v in self.v7.items()}


def _number(value, argument, positive=False, integer=False):
    ok = isinstance(value, numbers.Real) and not isinstance(value, bool) and value == value
    if ok and integer:
        ok = float(value).is_integer()
    if ok and positive:
        ok = value > 0
    if not ok:
        kind = "positive " if positive else ""
        kind += "integer" if integer else "number"
        raise ValueError(f"{argument}: expected a {kind}, not {value!r}")
    return repr(int(value)) if integer else repr(float(value))


def _numbers(values, argument):
    if isinstance(values, numbers.Real):
        values = [values]
    values = list(values)
    if not values:
        raise ValueError(f"{argument}: give at least one value")
    return [_number(v, argument) for v in values]


def _columns_of(data):
    try:
        return [str(c) for c in data.keys()]
    except AttributeError:
        raise TypeError("data: expected a pandas DataFrame or a mapping of column names to "
                        f"arrays, not {type(data).__name__}") from None




def _predictor_list(predictors, data):
    """[(label, column)] of a column name, a list of names or a dict label -> column."""
    if predictors is None:
        return []
    if isinstance(predictors, str):
        predictors = [predictors]
    items = list(predictors.items()) if hasattr(predictors, "items") else [(p, p) for p in predictors]
    return [(str(label), data(col, "predictors")) for label, col in items]


def _model_list(models):
    """[(label, store file)] of a model, a list of models or a dict label -> model."""
    if models is None:
        return []
    if isinstance(models, (Model, StoredModel)):
        models = [models]
    items = list(models.items()) if hasattr(models, "items") else [(m.name, m) for m in models]
    out = []
    for label, m in items:
        if not isinstance(m, (Model, StoredModel)):
            raise TypeError(f"models: expected fitted or stored models, not {type(m).__name__}")
        out.append((str(label), m._store_path()))
    return out


def _model_statement(time, event, censor_values, cols):
    values = " ".join(_numbers(censor_values, "censor_values"))
    return f"model {cols(time, 'time')}*{cols(event, 'event')}({values})"


def _common_statements(cols, by, freq):
    out = []
    if by is not None:
        by = [by] if isinstance(by, str) else list(by)
        out.append("by " + " ".join(cols(b, "by") for b in by) + ";")
    if freq is not None:
        out.append(f"freq {cols(freq, 'freq')};")
    return out


def _evaluation_options(concordance, se, diff, tau, seed, n_samples, alpha, systematic,
                        times, method, auc, auc_diff, iauc, cl, span, roc_out, auc_out, plots):
    opts = []
    if concordance is not None:
        kind = _CONCORDANCE.get(str(concordance).lower())
        if kind is None:
            raise ValueError(f"method: expected 'harrell' or 'uno', not {concordance!r}")
        sub = []
        if se:
            sub.append("se")
        if diff:
            sub.append("diff")
        if alpha is not None:
            sub.append("alpha=" + _number(alpha, "alpha", positive=True))
        if kind == "uno":
            if seed is not None:
                sub.append("seed=" + _number(seed, "seed", integer=True))
            if n_samples is not None:
                sub.append("nsamples=" + _number(n_samples, "n_samples", positive=True, integer=True))
            if systematic:
                sub.append("systematic")
            if tau is not None:
                sub.append("tau=" + _number(tau, "tau", positive=True))
        elif tau is not None or systematic:
            raise ValueError("tau and systematic resampling of the concordance are Uno's "
                             "(method='uno')")
        opts.append(f"concordance={kind}" + (f"({' '.join(sub)})" if sub else ""))
    if times is not None:
        m = str(method).lower()
        if m not in _AUC_METHODS:
            raise ValueError(f"method: expected one of {', '.join(sorted(_AUC_METHODS))}, not {method!r}")
        sub = [f"method={m}", "at=(" + " ".join(_numbers(times, "times")) + ")"]
        for flag, word in ((auc, "auc"), (auc_diff, "aucdiff"), (iauc, "iauc"), (cl, "cl"),
                           (systematic and concordance is None, "systematic")):
            if flag:
                sub.append(word)
        if concordance is None:
            if seed is not None:
                sub.append("seed=" + _number(seed, "seed", integer=True))
            if n_samples is not None:
                sub.append("nsamples=" + _number(n_samples, "n_samples", positive=True, integer=True))
            if alpha is not None:
                sub.append("alpha=" + _number(alpha, "alpha", positive=True))
            if tau is not None:
                sub.append("tau=" + _number(tau, "tau", positive=True))
        if span is not None:
            sub.append("span=" + _number(span, "span", positive=True))
        if roc_out:
            sub.append("outroc=work.kavroc")
        if auc_out:
            sub.append("outauc=work.kavauc")
        opts.append("rocoptions(" + " ".join(sub) + ")")
    if plots:
        opts.append("plots=(" + " ".join(plots) + ")")
    return opts


def evaluate(data, time, event, predictors=None, *, models=None, censor_values=0,
             concordance="harrell", se=False, diff=False, tau=None, times=None,
             method="ipcw", auc=True, auc_diff=False, iauc=False, cl=False, seed=None,
             n_samples=None, alpha=None, systematic=False, span=None, by=None, freq=None,
             roc_curves=False, plots=None, threads=None, check=True):
    """Evaluates predictors (columns) and models on ``data``: the one PROC SURVROC step the
    other functions are made of. Returns the :class:`kav.Result` (every table, the ROC curve
    points as ``result.output("kavroc")`` when ``roc_curves``, the graphs of ``plots``, e.g.
    ``["roc", "auc"]``).

    ``time``, ``event``: column names; ``censor_values``: the event column's value(s) that
    mean censored (default 0). ``concordance``: "harrell", "uno" or None; ``se`` its standard
    error, ``diff`` Uno's differences. ``times``: the times of the AUC(t) and ROC curves,
    ``method`` their estimator ("ipcw", "km", "nne", "recursive"), ``cl`` confidence limits,
    ``auc_diff`` differences, ``iauc`` the integrated AUC. ``predictors``: a column, a list of
    columns or a dict label -> column; ``models``: fitted or loaded models, a list or a dict
    label -> model. ``by``: BY columns (the data sorted by them), ``freq``: a frequency column.
    """
    cols = _Columns(data)
    preds = _predictor_list(predictors, cols)
    srcs = _model_list(models)
    cols.whole = bool(srcs)
    if not preds and not srcs:
        raise ValueError("predictors, models: give at least one predictor column or model")
    opts = _evaluation_options(concordance, se, diff, tau, seed, n_samples, alpha, systematic,
                               times, method, auc, auc_diff, iauc, cl, span, roc_curves, False,
                               plots)
    lines = []
    libs = {}
    for label, path in srcs:
        d = os.path.dirname(path)
        libs.setdefault(d, f"kavm{len(libs)}")
    for d, ref in libs.items():
        lines.append(f"libname {ref} {_quote(d)};")
    lines.append(f"proc survroc data={_MEMBER} " + " ".join(opts) + ";")
    lines += ["  " + s for s in _common_statements(cols, by, freq)]
    lines.append("  " + _model_statement(time, event, censor_values, cols) + ";")
    for label, col in preds:
        lines.append(f"  roc {_quote(label)} pred={col};")
    for label, path in srcs:
        member = os.path.splitext(os.path.basename(path))[0]
        lines.append(f"  roc {_quote(label)} source={libs[os.path.dirname(path)]}.{member};")
    lines.append("run;")
    return _run.run("\n".join(lines) + "\n", {_MEMBER: cols.member()}, threads=threads,
                    check=check)


def concordance(data, time, event, predictors=None, *, models=None, method="harrell", se=True,
                tau=None, seed=None, n_samples=None, alpha=None, systematic=False,
                censor_values=0, by=None, freq=None, threads=None):
    """Harrell's or Uno's concordance of each predictor and model, with its standard error:
    the Concordance table as a DataFrame (one row per source and BY group)."""
    r = evaluate(data, time, event, predictors, models=models, censor_values=censor_values,
                 concordance=method, se=se, tau=tau, seed=seed, n_samples=n_samples,
                 alpha=alpha, systematic=systematic, by=by, freq=freq, threads=threads)
    return r.table("Concordance")


def concordance_diff(data, time, event, predictors=None, *, models=None, method="uno", tau=None,
                     seed=None, n_samples=None, alpha=None, systematic=False, censor_values=0,
                     by=None, freq=None, threads=None):
    """Uno's (or, with method="harrell", Harrell's) concordance differences between every two
    sources with their standard errors, confidence limits and chi-square tests: the
    ConcordanceDiff table."""
    r = evaluate(data, time, event, predictors, models=models, censor_values=censor_values,
                 concordance=method, se=True, diff=True, tau=tau, seed=seed,
                 n_samples=n_samples, alpha=alpha, systematic=systematic, by=by, freq=freq,
                 threads=threads)
    return r.table("ConcordanceDiff")


def _auc_run(data, time, event, predictors, times, models, method, cl, seed, n_samples, alpha,
             systematic, span, tau, censor_values, by, freq, threads, **what):
    if times is None:
        raise ValueError("times: give the times of the AUC (one or more)")
    return evaluate(data, time, event, predictors, models=models, censor_values=censor_values,
                    concordance=None, times=times, method=method, cl=cl, seed=seed,
                    n_samples=n_samples, alpha=alpha, systematic=systematic, span=span,
                    tau=tau, by=by, freq=freq, threads=threads, **what)


def time_dependent_auc(data, time, event, predictors=None, *, times, models=None,
                       method="ipcw", cl=False, seed=None, n_samples=None, alpha=None,
                       systematic=False, span=None, censor_values=0, by=None, freq=None,
                       threads=None):
    """AUC(t) of each predictor and model at ``times`` by ``method`` ("ipcw", "km", "nne",
    "recursive"), with confidence limits when ``cl``: the AUC table."""
    return _auc_run(data, time, event, predictors, times, models, method, cl, seed, n_samples,
                    alpha, systematic, span, None, censor_values, by, freq, threads,
                    auc=True).table("AUC")


def auc_diff(data, time, event, predictors=None, *, times, models=None, method="ipcw",
             seed=None, n_samples=None, alpha=None, systematic=False, censor_values=0, by=None,
             freq=None, threads=None):
    """Differences of AUC(t) between every two sources, with standard errors and limits: the
    AUCDiff table."""
    return _auc_run(data, time, event, predictors, times, models, method, True, seed,
                    n_samples, alpha, systematic, None, None, censor_values, by, freq, threads,
                    auc=False, auc_diff=True).table("AUCDiff")


def integrated_auc(data, time, event, predictors=None, *, times, models=None, method="ipcw",
                   tau=None, span=None, censor_values=0, by=None, freq=None, threads=None):
    """The integrated AUC of each predictor and model: the IAUC table."""
    return _auc_run(data, time, event, predictors, times, models, method, False, None, None,
                    None, False, span, tau, censor_values, by, freq, threads,
                    auc=False, iauc=True).table("IAUC")


def roc_curve(data, time, event, predictors=None, *, times, models=None, method="ipcw",
              span=None, censor_values=0, by=None, freq=None, threads=None):
    """The ROC curve points of each predictor and model at ``times`` (the OUTROC= data set:
    source, time, cutoff, sensitivity and specificity) as a DataFrame."""
    r = _auc_run(data, time, event, predictors, times, models, method, False, None, None, None,
                 False, span, None, censor_values, by, freq, threads, auc=False,
                 roc_curves=True)
    return r.output("kavroc")


class Model:
    """A fitted Cox or AFT model: the fit's tables as DataFrames and its item store.

    ``estimates`` (ParameterEstimates), ``covariance`` (CovB), ``fit_statistics``,
    ``global_tests`` (Cox), ``type3``,
    ``convergence``, ``nobs``, ``class_levels``; ``result`` the whole run. The store lives in a
    temporary directory owned by the object until :meth:`save` copies it.
    """

    def __init__(self, kind, result, store_dir, name):
        self.kind = kind
        self.result = result
        self.name = name
        self._dir = store_dir  # a TemporaryDirectory
        self._by = []  # the BY columns of the fit (predict scores each group with its model)

    def _table(self, name):
        try:
            return self.result.table(name)
        except KeyError:
            return None

    @property
    def estimates(self):
        return self._table("ParameterEstimates")

    @property
    def fit_statistics(self):
        return self._table("FitStatistics")

    @property
    def global_tests(self):
        return self._table("GlobalTests")

    @property
    def type3(self):
        return self._table("Type3")

    @property
    def convergence(self):
        return self._table("ConvergenceStatus")

    @property
    def nobs(self):
        return self._table("NObs")

    @property
    def class_levels(self):
        return self._table("ClassLevelInfo")

    @property
    def concordance(self):
        """The fitted model's concordance on its own data (fitted with ``concordance=``)."""
        return self._table("Concordance")

    @property
    def covariance(self):
        """The estimated covariance matrix (the CovB table) as a square DataFrame indexed by
        parameter; with BY groups, one per group stacked with the BY columns first."""
        found = [t for t in self.result.tables if t.name == "CovB"]
        if not found:
            return None
        import pandas as pd
        frames = []
        for t in found:
            f = t.to_frame(by_columns=False)
            names = list(f["Parameter"])
            m = f.drop(columns="Parameter")
            m.columns = names
            m.index = pd.Index(names, name="Parameter")
            for k, v in reversed(list(t.by.items())):
                m.insert(0, k, v)
            frames.append(m)
        return frames[0] if len(frames) == 1 else pd.concat(frames)

    def predict(self, data):
        """The linear predictor x'beta of the model for every row of ``data``: see
        :func:`predict`."""
        return predict(self, data)

    def _store_path(self):
        return os.path.join(self._dir.name, "model.kst")

    def save(self, path):
        """Copies the model's item store to ``path`` (a .kst file, replaced atomically)."""
        path = os.fspath(path)
        if not path.lower().endswith(".kst"):
            raise ValueError(f"path: a model store is a .kst file, not {path!r}")
        d = os.path.dirname(os.path.abspath(path))
        if not os.path.isdir(d):
            raise FileNotFoundError(f"path: the directory {d!r} does not exist")
        fd, tmp = tempfile.mkstemp(suffix=".kst.tmp", dir=d)
        try:
            with os.fdopen(fd, "wb") as out, open(self._store_path(), "rb") as src:
                shutil.copyfileobj(src, out)
            os.replace(tmp, path)
        except BaseException:
            if os.path.exists(tmp):
                os.unlink(tmp)
            raise
        return StoredModel(path)

    def __repr__(self):
        return f"<kav.Model {self.kind} {self.name!r}>"


class StoredModel:
    """A model item store (.kst) on disk, to evaluate on new data (``models=``)."""

    def __init__(self, path):
        path = os.fspath(path)
        if not os.path.isfile(path):
            raise FileNotFoundError(f"path: no model store {path!r}")
        if not path.lower().endswith(".kst"):
            raise ValueError(f"path: a model store is a .kst file, not {path!r}")
        stem = os.path.splitext(os.path.basename(path))[0]
        if not (stem[:1].isalpha() or stem[:1] == "_") or not all(c.isalnum() or c == "_" for c in stem):
            raise ValueError(f"path: the store's file name {stem!r} must be a data set name "
                             "(letters, digits and underscores, not starting with a digit)")
        self.path = os.path.abspath(path)
        self.name = stem

    def _store_path(self):
        return self.path

    def predict(self, data):
        """The linear predictor x'beta of the model for every row of ``data``: see
        :func:`predict`."""
        return predict(self, data)

    def __repr__(self):
        return f"<kav.StoredModel {self.path!r}>"


def load_model(path):
    """A model store written by :meth:`Model.save` or by a script's STORE= option."""
    return StoredModel(path)


def _fit(proc, data, time, event, effects, *, censor_values, class_vars, model_options, by, freq,
         effect_statements, threads, name, concordance):
    if isinstance(effects, str):
        effects = effects.split()
    effects = list(effects)
    if not effects:
        raise ValueError("effects: give at least one effect")
    cols = _Columns(data)
    defined = {str(k).upper() for k in (effect_statements or {})}

    def effect(e):
        # Crossings and nestings ("age*sex", "a(b)") keep their operators; every name in them
        # that is not an EFFECT statement's is a column, under its step name.
        if not isinstance(e, str) or not e.strip():
            raise TypeError(f"effects: expected effect names (str), not {e!r}")
        parts = re.split(r"([*()|@\s]+)", e.strip())
        return "".join(p if (not p or re.fullmatch(r"[*()|@\s]+", p) or p.upper() in defined)
                       else cols(p, "effects") for p in parts)

    model_effects = " ".join(effect(e) for e in effects)
    store_dir = tempfile.TemporaryDirectory(prefix="kav-model-")
    lines = [f"libname kavm {_quote(store_dir.name)};",
             f"proc {proc} data={_MEMBER} store=kavm.model" +
             (" " + _evaluation_options(concordance, False, False, None, None, None, None, False,
                                        None, None, False, False, False, False, None, False,
                                        False, None)[0] if concordance else "") + ";"]
    lines += ["  " + s for s in _common_statements(cols, by, freq)]
    if class_vars:
        items = class_vars.items() if hasattr(class_vars, "items") else [(c, None) for c in class_vars]
        parts = [cols(c, "class_vars") + (f"({opt})" if opt else "") for c, opt in items]
        lines.append("  class " + " ".join(parts) + ";")
    for ename, spec in (effect_statements or {}).items():
        lines.append(f"  effect {ename} = {spec};")
    lines.append("  " + _model_statement(time, event, censor_values, cols) + " = " +
                 model_effects + (" / " + " ".join(model_options) if model_options else "") + ";")
    lines.append("run;")
    result = _run.run("\n".join(lines) + "\n", {_MEMBER: cols.member()}, threads=threads)
    model = Model(proc, result, store_dir, name)
    model._by = [] if by is None else ([by] if isinstance(by, str) else list(by))
    return model


def fit_cox(data, time, event, effects, *, ties="breslow", class_vars=None, censor_values=0,
            alpha=None, max_iter=None, by=None, freq=None, effect_statements=None, threads=None,
            name="Cox", concordance=None):
    """Fits a Cox model (PROC HAZFIT). ``effects``: a list (or a blank-separated string) of
    columns, crossings ``"a*b"`` and names of ``effect_statements`` (dict name -> spline(...)
    etc.); ``class_vars``: CLASS columns, a list or a dict column -> options ("ref=first");
    ``ties``: "breslow", "efron", "discrete", "exact"; ``concordance`` ("harrell" or "uno")
    evaluates the fitted model on its data (``model.concordance``). Returns a :class:`Model`."""
    t = str(ties).lower()
    if t not in _TIES:
        raise ValueError(f"ties: expected one of {', '.join(sorted(_TIES))}, not {ties!r}")
    opts = [f"ties={t}", "covb"]
    if alpha is not None:
        opts.append("alpha=" + _number(alpha, "alpha", positive=True))
    if max_iter is not None:
        opts.append("maxiter=" + _number(max_iter, "max_iter", positive=True, integer=True))
    return _fit("hazfit", data, time, event, effects, censor_values=censor_values,
                class_vars=class_vars, model_options=opts, by=by, freq=freq,
                effect_statements=effect_statements, threads=threads, name=name,
                concordance=concordance)


def fit_aft(data, time, event, effects, *, dist="weibull", class_vars=None, censor_values=0,
            alpha=None, max_iter=None, by=None, freq=None, effect_statements=None, threads=None,
            name="AFT", concordance=None):
    """Fits an accelerated-failure-time model (PROC AFTFIT) with ``dist`` "weibull",
    "exponential", "lognormal", "llogistic", "gamma", "normal" or "logistic"; the other
    arguments as :func:`fit_cox`. Returns a :class:`Model`."""
    d = str(dist).lower()
    if d not in _DISTS:
        raise ValueError(f"dist: expected one of {', '.join(sorted(_DISTS))}, not {dist!r}")
    opts = [f"dist={d}", "covb"]
    if alpha is not None:
        opts.append("alpha=" + _number(alpha, "alpha", positive=True))
    if max_iter is not None:
        opts.append("maxiter=" + _number(max_iter, "max_iter", positive=True, integer=True))
    return _fit("aftfit", data, time, event, effects, censor_values=censor_values,
                class_vars=class_vars, model_options=opts, by=by, freq=freq,
                effect_statements=effect_statements, threads=threads, name=name,
                concordance=concordance)


def predict(model, data, *, threads=None):
    """The linear predictor x'beta of a fitted or loaded model for every row of ``data``, as
    a float Series aligned with the rows (a DataFrame's index): uncentred, over the design
    columns of the model (CLASS variables coded as in the fit); for an AFT model the linear
    predictor of the log time (of the time under "normal" and "logistic"). NaN where a row
    cannot be scored (a missing explanatory value, a CLASS level the fit did not see). A model
    fitted with ``by=`` scores each row with its group's model (``data`` sorted by the BY
    columns); a loaded store does not tell its BY columns: score such data with a script.

    The script is a PROC SURVROC step scoring the model's store (ROC SOURCE=) with an OUTPUT
    statement; the step needs survival times to run (and two usable rows), so it is handed
    every row twice with made-up times and events, which only its unused tables see."""
    import numpy as np
    import pandas as pd
    if not isinstance(model, (Model, StoredModel)):
        raise TypeError(f"model: expected a fitted or stored model, not {type(model).__name__}")
    names = _columns_of(data)
    frame = data if hasattr(data, "iloc") else pd.DataFrame(dict(data))
    n = len(frame)
    index = frame.index if hasattr(data, "iloc") else pd.RangeIndex(n)
    if n == 0:
        return pd.Series([], index=index, dtype=float, name="xbeta")
    upper = {c.upper() for c in _kav.v7_names(names)}
    time, event = "_kavt", "_kave"
    while time.upper() in upper or event.upper() in upper:
        time, event = time + "_", event + "_"
    doubled = frame.iloc[np.repeat(np.arange(n), 2)].reset_index(drop=True)
    doubled[time] = np.arange(1, 2 * n + 1, dtype=float)
    doubled[event] = 1.0
    path = model._store_path()
    member = os.path.splitext(os.path.basename(path))[0]
    v7 = dict(zip(names, _kav.v7_names(names)))
    by = []
    for b in getattr(model, "_by", []):
        if b not in v7:
            raise KeyError(f"data: the model was fitted by {b!r}, which is not a column of the data")
        by.append(v7[b])
    script = "\n".join([
        f"libname kavm0 {_quote(os.path.dirname(path))};",
        f"proc survroc data={_MEMBER} concordance=harrell noprint;",
        *([f"  by {' '.join(by)};"] if by else []),
        f"  model {time}*{event}(0);",
        f"  roc 'Model' source=kavm0.{member};",
        "  output out=work.kavxb xbeta=xbeta;",
        "run;", ""])
    import warnings
    from .errors import KavError, KavWarning
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", KavWarning)
        try:
            result = _run.run(script, {_MEMBER: doubled}, threads=threads)
        except KavError as e:
            # No row could be scored (so none was left for the step's analysis): all NaN.
            if e.id == "1054-217":
                return pd.Series(np.full(n, np.nan), index=index, name="xbeta")
            raise
    # The step's count of left-out rows counts the doubled rows (NaN says it per row); every
    # other warning (a stored model's BY groups that the data lack, say) is the caller's.
    for w in caught:
        if not (isinstance(w.message, KavWarning) and w.message.id == "1054-218"):
            warnings.warn(w.message, stacklevel=2)
    out = result.output("kavxb")
    values = pd.to_numeric(out["xbeta"], errors="coerce").to_numpy(dtype=float)[::2]
    return pd.Series(values, index=index, name="xbeta")
