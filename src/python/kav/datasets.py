"""The sample library KAVHELP as DataFrames: ``kav.datasets.load("lung")``."""
import os

from . import _run


def names():
    """The names of the sample data sets."""
    d = _run.sample_dir()
    if not d or not os.path.isdir(d):
        return []
    return sorted(os.path.splitext(f)[0] for f in os.listdir(d) if f.lower().endswith(".csv"))


def load(name):
    """The sample data set ``name`` as a DataFrame with the file's column names (``ph.ecog``;
    a script sees it as ``ph_ecog`` under VALIDVARNAME=V7, as it sees KAVHELP.LUNG). Numbers
    are read with pandas' correctly rounded parser, so the frame holds the doubles kav reads
    from the file; empty fields and "." are missing (NaN)."""
    import pandas as pd
    if not isinstance(name, str) or name.lower() not in [n.lower() for n in names()]:
        raise KeyError(f"no sample data set {name!r}; there are: {', '.join(names()) or 'none'}")
    d = _run.sample_dir()
    file = next(f for f in os.listdir(d) if os.path.splitext(f)[0].lower() == name.lower()
                and f.lower().endswith(".csv"))
    return pd.read_csv(os.path.join(d, file), float_precision="round_trip", na_values=["."])
