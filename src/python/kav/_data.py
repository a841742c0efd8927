"""Data frames and arrays as library members in memory.

A float64 column that is contiguous is handed to the engine as it is (no copy); integer,
unsigned, float32 and boolean columns are converted once to float64, pandas' nullable
integers and booleans with their missing values as NaN; categorical and text columns become
text (None and NaN are missing). Anything else is refused with a message naming the column.
"""
import numbers

import numpy as np

try:
    import pandas as pd
except ImportError:  # pandas is optional for numpy input
    pd = None


def _is_missing(v):
    if v is None:
        return True
    if pd is not None and v is pd.NA:
        return True
    return isinstance(v, float) and v != v


def _object_column(where, values):
    """An object column: text (None/NaN missing), or numbers when it holds only numbers."""
    texts, nums, kinds = [], [], set()
    for v in values:
        if _is_missing(v):
            texts.append(None)
            nums.append(np.nan)
        elif isinstance(v, str):
            kinds.add("text")
            texts.append(v)
        elif isinstance(v, (bool, np.bool_)):
            kinds.add("number")
            nums.append(float(v))
        elif isinstance(v, numbers.Real):
            kinds.add("number")
            nums.append(float(v))
        else:
            raise TypeError(f"{where}: the value {v!r} of type {type(v).__name__} is neither a "
                            "number nor a string")
    if kinds == {"text", "number"}:
        raise TypeError(f"{where}: the column mixes numbers and strings; convert it to one type")
    if kinds == {"number"}:
        return np.asarray(nums, dtype=np.float64)
    return texts


def column_values(where, values, strict=False):
    """The engine's form of one column: a contiguous float64 array or a list of str/None.

    With ``strict`` (an array the caller handed over itself) a float64 array that is not
    contiguous is refused rather than copied, so that "no copy" stays true of what is passed."""
    if pd is not None and isinstance(values, (pd.Series, pd.Index)):
        dtype = values.dtype
        if isinstance(dtype, pd.CategoricalDtype):
            cats = dtype.categories
            if pd.api.types.is_numeric_dtype(cats.dtype) and not pd.api.types.is_bool_dtype(cats.dtype):
                return np.ascontiguousarray(values.astype("float64").to_numpy(), dtype=np.float64)
            return [None if _is_missing(v) else str(v) for v in values.astype(object)]
        if pd.api.types.is_extension_array_dtype(dtype):
            if pd.api.types.is_bool_dtype(dtype) or pd.api.types.is_numeric_dtype(dtype):
                return values.to_numpy(dtype=np.float64, na_value=np.nan)
            if pd.api.types.is_string_dtype(dtype):
                return [None if _is_missing(v) else str(v) for v in values.to_numpy(dtype=object)]
            raise TypeError(f"{where}: the dtype {dtype} is not supported (numbers, booleans, "
                            "strings or categories)")
        values = values.to_numpy()
    arr = np.asarray(values)
    if arr.ndim != 1:
        raise ValueError(f"{where}: a column must be one-dimensional, not of shape {arr.shape}")
    kind = arr.dtype.kind
    if kind == "f" and arr.dtype == np.float64:
        if arr.flags.c_contiguous:
            return arr
        if strict:
            raise ValueError(f"{where}: the array is not contiguous (a strided view); pass "
                             "np.ascontiguousarray(values), which copies it once")
        return np.ascontiguousarray(arr)
    if kind in "fiub":
        return arr.astype(np.float64)
    if kind in "OU":
        if kind == "U":
            return [str(v) for v in arr]
        return _object_column(where, arr)
    raise TypeError(f"{where}: the dtype {arr.dtype} is not supported (numbers, booleans, "
                    "strings or categories)")


def member_columns(name, data):
    """[(column name, values)] of a data frame or a mapping of column names to arrays."""
    where = f"data[{name!r}]"
    if pd is not None and isinstance(data, pd.DataFrame):
        cols = [str(c) for c in data.columns]
        dup = sorted({c for c in cols if cols.count(c) > 1})
        if dup:
            raise ValueError(f"{where}: the data frame has duplicate column names: {', '.join(dup)}")
        if not cols:
            raise ValueError(f"{where}: the data frame has no columns")
        if len(data) == 0:
            raise ValueError(f"{where}: the data frame has no rows")
        return [(c, column_values(f"{where}, column {c!r}", data.iloc[:, i]))
                for i, c in enumerate(cols)]
    if hasattr(data, "items"):
        items = [(str(k), v) for k, v in data.items()]
        if not items:
            raise ValueError(f"{where}: no columns")
        out = [(k, column_values(f"{where}, column {k!r}", v, strict=isinstance(v, np.ndarray)))
               for k, v in items]
        lengths = {k: len(v) for k, v in out}
        if len(set(lengths.values())) > 1:
            detail = ", ".join(f"{k}: {n}" for k, n in lengths.items())
            raise ValueError(f"{where}: the columns have different lengths ({detail})")
        if next(iter(lengths.values())) == 0:
            raise ValueError(f"{where}: the columns have no rows")
        return out
    raise TypeError(f"{where}: expected a pandas DataFrame or a mapping of column names to "
                    f"arrays, not {type(data).__name__}")
