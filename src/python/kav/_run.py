"""kav.run: any script, with data frames as library members, and its result."""
import html as _html
import os
import warnings

from . import _data
from .errors import KavError, KavSyntaxError, KavWarning

try:
    from . import _kav
except ImportError as e:  # the extension is built by CMake (make python)
    raise ImportError("the kav extension module is not built: run `make python` (needs the "
                      "Debian packages pybind11-dev and python3-dev)") from e


def sample_dir():
    """The directory of the sample library KAVHELP (KAV_SAMPLES overrides it)."""
    env = os.environ.get("KAV_SAMPLES")
    if env:
        return env
    here = os.path.dirname(os.path.abspath(__file__))
    packaged = os.path.join(here, "kavhelp")
    if os.path.isdir(packaged):
        return packaged
    try:
        from ._build_paths import SAMPLE_DIR
        return SAMPLE_DIR
    except ImportError:
        return ""


class LogMessage:
    """One line of the log: ``severity`` ("note", "warning", "error"), ``id``, ``text``, ``step``."""

    __slots__ = ("catalog", "number", "severity", "text", "step", "line")

    def __init__(self, catalog, number, severity, text, step, line):
        self.catalog, self.number, self.severity = catalog, number, severity
        self.text, self.step, self.line = text, step, line

    @property
    def id(self):
        return f"{self.catalog}-{self.number}" if self.catalog else ""

    def __repr__(self):
        return self.line


class Table:
    """One report table of one step and BY group, as the JSON document holds it."""

    def __init__(self, d):
        self.name = d["name"]
        self.path = d["path"]
        self.title = d["title"]
        self.step = d["step"]
        self.procedure = d["procedure"]
        self.notes = list(d["notes"])
        self.dynamics = dict(d["dynamics"])
        self.graph_data = d["graph_data"]
        by = d["by"]
        self.by = {} if by is None else {name: raw for name, raw, _ in by["values"]}
        self.by_line = "" if by is None else by["line"]
        self.columns = [c["name"] for c in d["columns"]]
        self.labels = {c["name"]: c["label"] for c in d["columns"]}
        self._columns = d["columns"]

    def to_frame(self, by_columns=True):
        """The table as a DataFrame; with ``by_columns`` the BY values lead as columns."""
        import pandas as pd
        data = {}
        n = len(self._columns[0]["values"]) if self._columns else 0
        if by_columns:
            for name, raw in self.by.items():
                data[name] = [raw] * n
        for c in self._columns:
            v = c["values"]
            if c["type"] == "integer":
                import numpy as np
                v = pd.array([None if x != x else int(x) for x in v], dtype="Int64") \
                    if any(x != x for x in v) else np.asarray(v).astype("int64")
            data[c["name"]] = v
        return pd.DataFrame(data)

    def __repr__(self):
        by = f" [{self.by_line}]" if self.by_line else ""
        return f"<kav.Table {self.name} step {self.step}{by}: {len(self.columns)} columns>"


def _concat(frames):
    import pandas as pd
    if len(frames) == 1:
        return frames[0]
    return pd.concat(frames, ignore_index=True)


class Result:
    """What a script run produced.

    ``status``: 0 every step ended below error level, 1 a step failed, 2 a syntax error;
    ``tables``: every :class:`Table` in order (``table(name)`` gives one as a DataFrame);
    ``outputs``: the output data sets as DataFrames by name ("WORK.AUC");
    ``log``: every :class:`LogMessage`; ``graphs``: (name, svg) of every graph;
    ``listing``, ``html``, ``json``: the reports the kav executable writes.
    """

    def __init__(self, raw):
        self.status = raw["status"]
        self.log = [LogMessage(*e) for e in raw["log"]]
        self.tables = [Table(t) for t in raw["tables"]]
        self.graphs = [(g["name"], g["svg"]) for g in raw["graphs"]]
        self._graph_steps = [g["step"] for g in raw["graphs"]]
        self._items = raw["items"]
        self.listing = raw["listing"]
        self.html = raw["html"]
        self.json = raw["json"]
        import pandas as pd
        self.outputs = {name: pd.DataFrame(dict(cols)) for name, cols in raw["outputs"]}

    @property
    def table_names(self):
        """The names of the tables, each once, in order."""
        return list(dict.fromkeys(t.name for t in self.tables))

    def table(self, name, step=None, by=None):
        """The table ``name`` as a DataFrame (case-insensitive).

        Tables of that name from several BY groups are stacked, the BY variables as the first
        columns; ``step`` (1-based) keeps one step's, ``by`` (a dict of BY values) one group's.
        Raises KeyError naming the tables there are when none matches.
        """
        found = [t for t in self.tables if t.name.lower() == name.lower()
                 and (step is None or t.step == step)
                 and (by is None or all(t.by.get(k) == v for k, v in by.items()))]
        if not found:
            raise KeyError(f"no table {name!r}" + (f" in step {step}" if step else "") +
                           (f" for BY {by}" if by else "") +
                           f"; the run made: {', '.join(self.table_names) or 'no tables'}")
        return _concat([t.to_frame() for t in found])

    def output(self, name):
        """An output data set by name: "WORK.AUC", "work.auc" or "auc" (WORK)."""
        key = name.upper() if "." in name else "WORK." + name.upper()
        for k, v in self.outputs.items():
            if k.upper() == key:
                return v
        raise KeyError(f"no output data set {name!r}; the run wrote: "
                       f"{', '.join(self.outputs) or 'none'}")

    @property
    def errors(self):
        return [m for m in self.log if m.severity == "error"]

    @property
    def warnings(self):
        return [m for m in self.log if m.severity == "warning"]

    def _repr_html_(self):
        # The report's body (tables and inline SVG graphs), inside a div so that its styles
        # do not leak into the notebook.
        body = self.html
        lo, hi = body.find("<body"), body.rfind("</body>")
        if lo >= 0 and hi > lo:
            body = body[body.find(">", lo) + 1:hi]
        style = ""
        s0, s1 = self.html.find("<style"), self.html.find("</style>")
        if s0 >= 0 and s1 > s0:
            style = self.html[s0:s1 + len("</style>")]
        return f'<div class="kav-report">{style}{body}</div>'

    def __repr__(self):
        return (f"<kav.Result status {self.status}: {len(self.tables)} tables, "
                f"{len(self.graphs)} graphs, {len(self.outputs)} output data sets, "
                f"{len(self.warnings)} warnings, {len(self.errors)} errors>")


def _caller_level():
    """The stacklevel of warnings.warn in run() that points at the first caller outside kav."""
    import sys
    here = os.path.dirname(os.path.abspath(__file__))
    f, level = sys._getframe(1), 1
    while f is not None and os.path.dirname(os.path.abspath(f.f_code.co_filename)) == here:
        f, level = f.f_back, level + 1
    return level


def run(script, data=None, *, threads=None, cpu_count=None, check=True, echo=False):
    """Runs a kav script with data frames as library members.

    ``data`` maps member names ("lung" is WORK.LUNG, so the script says ``data=lung``) to
    pandas DataFrames or to mappings of column names to numpy arrays. ``threads`` (True/False)
    and ``cpu_count`` set OPTIONS THREADS/NOTHREADS and CPUCOUNT= before the script. Warnings
    are issued as :class:`kav.KavWarning`; with ``check`` (the default) a failed step raises
    :class:`kav.KavError` (the first error), else the result comes back with ``status`` 1.
    ``echo`` prints the log lines (notes too) and the listing. Ctrl-C stops the run
    (KeyboardInterrupt) and leaves no temporary files.
    """
    if not isinstance(script, str):
        raise TypeError(f"script: expected a str, not {type(script).__name__}")
    members = []
    for name, frame in (data or {}).items():
        if not isinstance(name, str):
            raise TypeError(f"data: member names are strings, not {name!r}")
        members.append((name, _data.member_columns(name, frame)))
    if cpu_count is not None and (not isinstance(cpu_count, int) or isinstance(cpu_count, bool)
                                  or cpu_count < 1):
        raise ValueError(f"cpu_count: expected a positive integer, not {cpu_count!r}")
    raw = _kav.run(script, members, sample_dir(),
                   -1 if threads is None else int(bool(threads)),
                   -1 if cpu_count is None else cpu_count)
    result = Result(raw)
    if echo:
        for m in result.log:
            print(m.line)
        print(result.listing)
    level = _caller_level()
    for m in result.warnings:
        warnings.warn(KavWarning(m.text, m.catalog, m.number), stacklevel=level)
    if check and result.status != 0:
        first = result.errors[0] if result.errors else None
        cls = KavSyntaxError if result.status == 2 else KavError
        if first is None:
            raise cls("the script failed", result=result)
        raise cls(first.text, first.catalog, first.number, result=result)
    return result
