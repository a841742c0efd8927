"""kav from Python: the survival-discrimination engine with data frames in and tables out.

    import kav
    lung = kav.datasets.load("lung")
    kav.concordance(lung, "time", "status", ["age", "ph.ecog"], censor_values=1)

``kav.run(script, data={...})`` runs any script with data frames as library members; the
functions (``concordance``, ``time_dependent_auc``, ``fit_cox``, ...) write and run the script
for one request. Every number comes from the same engine as the kav executable's.
"""
from ._run import LogMessage, Result, Table, run, sample_dir
from .errors import KavError, KavSyntaxError, KavWarning
from .api import (Model, StoredModel, auc_diff, concordance, concordance_diff, evaluate,
                  fit_aft, fit_cox, integrated_auc, load_model, predict, roc_curve,
                  time_dependent_auc)
from . import datasets

__version__ = "0.1.0"

__all__ = ["run", "Result", "Table", "LogMessage", "KavError", "KavSyntaxError", "KavWarning",
           "evaluate", "concordance", "concordance_diff", "time_dependent_auc", "auc_diff",
           "integrated_auc", "roc_curve", "fit_cox", "fit_aft", "Model", "StoredModel",
           "load_model", "predict", "datasets", "sample_dir"]
