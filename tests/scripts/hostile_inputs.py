#!/usr/bin/env python3
"""The hostile-input table: malformed scripts, malformed CSV files, absurd option values,
outputs that cannot be written, links in the way, failing writes and termination signals,
model stores written by kav-refstores under a planted link and under failing writes, member
names in several cases, macro values that double themselves under an address-space limit,
the leftovers of a killed run, and stores that cannot be used (damaged records under a valid
seal, edits the seal catches, duplicate members and members of the wrong kind, files that are
not stores: a folder, a FIFO, /dev/zero), each of which must fail its run with an error naming
the store.

usage: hostile_inputs.py KAV [NAME_FILTER]
       (kav-refstores is KAV_REFSTORES, else the one beside KAV)

Every case runs the kav executable in a fresh directory (with its own TMPDIR) and must end
with exit status 0, 1 or 2 (never a signal, never a sanitizer report), with the status the
case expects and a message on standard error matching the case's pattern. After every case
no temporary file (".*.kav-*") and no WORK directory may be left behind, and files that
existed before a failed run must be unchanged. A case may bound its run: `timeout` seconds
(the run is killed past it, which fails the case) and `address_space_mb` (the address space
of the process, so that a run that tries to hold what it should have refused runs out of
memory instead of taking the machine's; not applied to a sanitizer build, KAV_SANITIZED=1,
whose shadow memory needs terabytes of address space).
"""
import fcntl
import os
import re
import resource
import shutil
import sqlite3
import signal
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SAMPLES = os.environ.get("KAV_SAMPLES", os.path.join(ROOT, "data", "kavhelp"))

LUNG_STEP = """proc survroc data=kavhelp.lung {opts};
  model time*status(1);
  roc 'Age' pred=age;
run;
"""


def lung(opts=""):
    return LUNG_STEP.format(opts=opts)


def csv_step(path="d.csv", pred="x"):
    return f"proc survroc data='{path}' concordance;\n  model time*status(0);\n  roc pred={pred};\nrun;\n"


GOOD_CSV = "time,status,x\n5,1,0.3\n8,0,0.1\n3,1,0.9\n9,1,0.2\n4,0,0.5\n"

# Four rows of frequency 10^9: one tie of 2 10^9 events among 4 10^9 at risk.
FREQ_CSV = "time,status,x,w\n5,1,0.5,1e9\n5,1,-0.5,1e9\n9,0,1,1e9\n9,0,0,1e9\n"
HAZFIT_FREQ = "proc hazfit data='d.csv';\n  freq w;\n  model time*status(0) = x / ties={ties};\nrun;\n"

# (start, stop] rows of five subjects with weights and two strata.
CP_CSV = ("id,start,stop,status,x,w,s\n1,0,5,0,0.3,1,1\n1,5,9,1,0.3,1,1\n2,0,4,1,0.9,0.5,1\n"
          "3,2,8,0,0.1,2,2\n4,0,6,1,0.5,1.5,2\n5,1,7,1,0.2,1,1\n")


def cp_step(statements="", options="ties=efron", proc_options="", model="(start, stop)*status(0) = x"):
    return f"proc hazfit data='d.csv' {proc_options};\n{statements}  model {model} / {options};\nrun;\n"


# Ten rows in two strata of five, with weights and clusters, for PROC AFTFIT.
AFT_CSV = ("id,time,status,x,w,s\n1,5,1,0.3,1,1\n1,9,0,0.7,1,1\n2,4,1,0.9,0.5,1\n3,8,1,0.1,2,1\n"
           "4,6,1,0.5,1.5,1\n5,7,1,0.2,1,2\n6,3,1,0.8,1,2\n7,12,0,0.4,0.7,2\n8,10,1,0.6,1.2,2\n9,2,1,0.1,1,2\n")


def aft_step(statements="", options="dist=weibull", proc_options=""):
    return f"proc aftfit data='d.csv' {proc_options};\n{statements}  model time*status(0) = x / {options};\nrun;\n"


# 20000 rows with ties in time and in x: past a 1 MB memory limit.
BIG_CSV = "time,status,x\n" + "".join(
    f"{(i * 7919) % 613},{int(i % 3 != 0)},{(i * 104729) % 997 / 10}\n" for i in range(20000))

HAZFIT_STORE = """proc hazfit data=kavhelp.lung store={store};
  model time*status(1) = {effects};
run;
"""


BRIER_FIT = """proc hazfit data=kavhelp.lung brier({opts});
  model time*status(1) = age sex;
run;
"""

# A Cox model fitted on lung and stored in WORK, then evaluated by SURVROC on `data`.
BRIER_STORED = """proc hazfit data=kavhelp.lung store=cox noprint;
  model time*status(1) = age sex;
run;
proc survroc data={data} concordance brier({opts});
  model time*status(1);
  roc 'Cox' source=cox;
{extra}run;
"""

NO_EVENTS_CSV = "time,status,age,sex\n" + "".join(f"{10 * i},1,{50 + i},{1 + i % 2}\n" for i in range(1, 9))


def fit_store(store, effects="age"):
    return HAZFIT_STORE.format(store=store, effects=effects)


def source_step(source):
    return f"proc survroc data=kavhelp.lung concordance;\n  model time*status(1);\n  roc source={source};\nrun;\n"


# A macro value of 60000 characters, referenced 100 times in one statement.
LONG_MACRO = "%let a=" + "x" * 60000 + ";\ntitle \"" + "&a" * 100 + "\";\n"
# A DATA step on lung writing out.csv, with the statements in braces from line 3 on.
DATA_STEP = "data 'out.csv';\n  set kavhelp.lung;\n{}run;\n"
# Designs past their bounds: three CLASS variables of 64 levels crossed (250,047 columns), one
# CLASS variable of 100,000 levels, and a multiscale spline up to scale 20 (2^21 columns). Each
# must be refused from what it would need, in seconds, within a 1 GB address space.
CROSS_CSV = "time,status,a,b,c\n" + "".join(
    f"{1 + (i * 37) % 97},{int(i % 4 != 0)},{i % 64},{(i * 7) % 64},{(i * 13) % 64}\n" for i in range(256))
LEVELS_CSV = "time,status,g\n" + "".join(
    f"{1 + (i * 37) % 997},{int(i % 4 != 0)},{i}\n" for i in range(100000))
SPLINE_CSV = "time,status,x\n" + "".join(
    f"{1 + (i * 37) % 97},{int(i % 4 != 0)},{(i * 7919) % 1000 / 10}\n" for i in range(200))
BOUNDED = {"timeout": 30, "address_space_mb": 1024}
# Duplicate subject and period for a lag (observations 2 and 3).
LAG_CSV = "time,status,id,t,g\n5,1,1,1,0\n8,0,1,2,1\n3,1,1,2,0\n9,1,2,1,1\n4,0,2,2,0\n7,1,2,3,1\n"


# Two BY groups; in the second the CLASS variable g has no value.
BY_CSV = "grp,time,status,g,x\n" + "".join(
    f"{1 + i // 10},{1 + (i * 7) % 13},{int(i % 3 != 0)},{'' if i >= 10 else i % 2},{i % 10}\n" for i in range(20))


def hazfit(effects, statements="", data="kavhelp.lung", censor="status(1)", options=""):
    return (f"{options}proc hazfit data={data};\n{statements}"
            f"  model time*{censor} = {effects};\nrun;\n")


# PROC MODELSTORE on lung's model age sex ph_ecog wt_loss (ph_ecog a CLASS variable, levels 0 to
# 3, reference 3): its six parameters, a covariance over them, and the step writing st/m.kst.
MS_PARMS = ["age", "sex", "ph_ecog 0", "ph_ecog 1", "ph_ecog 2", "wt_loss"]
MS_COEF = "Parameter,Estimate\n" + "".join(f"{p},{0.01 * (k + 1)}\n" for k, p in enumerate(MS_PARMS))
MS_COV = "Parameter," + ",".join(f"Col{j + 1}" for j in range(6)) + "\n" + "".join(
    f"{p}," + ",".join("0.01" if i == j else "0.001" for j in range(6)) + "\n" for i, p in enumerate(MS_PARMS))


def modelstore(options="cov=st.v", statements="", data="kavhelp.lung"):
    return (f"libname st 'st';\nproc modelstore data={data} coef=st.b store=st.m {options};\n{statements}"
            "  class ph_ecog;\n  model time*status(1) = age sex ph_ecog wt_loss;\nrun;\n")


def ms_case(name, pattern, coef=MS_COEF, cov=MS_COV, options="cov=st.v", want_exit=1, statements=""):
    """A PROC MODELSTORE case that must write nothing: st/ holds the data sets and the store that
    was there before (unchanged)."""
    return (name, {"s.kav": modelstore(options, statements), "st/b.csv": coef, "st/v.csv": cov,
                   "st/m.kst": "an earlier store"}, [], want_exit, pattern,
            {"unchanged": ["st/m.kst"], "files_in": {"st": ["b.csv", "m.kst", "v.csv"]}})


def spline_fit(opts):
    return hazfit("s", f"  effect s = spline(age / {opts});\n")


# name, files ({path: text or bytes; a path ending in '/' is a directory}), extra arguments,
# expected exit, stderr pattern, options: env, links {link: target}, script (default s.kav),
# unchanged (files that must keep their content), absent (files that must not exist), present
# (files that must exist afterwards), files_in ({directory: the exact names it must hold}),
# stdout (where the listing goes instead of --quiet), not_matching (a pattern standard error
# must not match), timeout (seconds the run may take, default 300; a run still going then
# fails the case), address_space_mb (the run's address-space limit, as ulimit -v sets it: work
# and memory bounds that must hold on data that would otherwise run for hours or take all
# memory), heavy (skipped under the sanitizers, where it would take many minutes). Under the
# sanitizers no address-space limit is set (the sanitizer reserves terabytes of shadow space)
# and timeouts are ten times longer.

# A model with the CLASS variable g fitted on levels a and b, scored on data where two rows
# have the level c (never seen in the fit) and one has g missing.
FIT_AB_CSV = "time,status,g,x\n" + "".join(
    f"{t},{t % 3 != 0:d},{'ab'[t % 2]},{(t * 37) % 11}\n" for t in range(1, 21))
SCORE_ABC_CSV = FIT_AB_CSV + "21,1,c,3\n22,0,c,5\n23,1,,4\n"
UNSEEN_LEVEL = """proc hazfit data='fit.csv' store=m;
  class g;
  model time*status(0) = g x;
run;
proc survroc data='new.csv' concordance;
  model time*status(0);
  roc 'Graded' source=m;
run;
"""


def zipped(members):
    """The bytes of a ZIP archive holding the given {name: text} members, in order."""
    import io
    import zipfile
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, text in members.items():
            z.writestr(name, text)
    return buf.getvalue()


def sqlite_bytes():
    db = sqlite3.connect(":memory:")
    db.execute("create table t(x)")
    db.commit()
    return db.serialize()


# Files that are not text, given as a CSV data set: each is refused as what it is (the first
# rows of a workbook would otherwise be read as a ragged CSV row).
XLSX = zipped({"[Content_Types].xml": "<Types/>", "_rels/.rels": "<Relationships/>",
               "xl/workbook.xml": "<workbook/>", "xl/worksheets/sheet1.xml": "<worksheet/>"})
NOT_TEXT = [
    ("an Excel workbook (.xlsx)", XLSX, r"d\.csv' is an Excel workbook \(\.xlsx\), not a CSV text file"),
    ("an Excel 97-2003 workbook", b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1" + bytes(504),
     r"d\.csv' is an Excel 97-2003 workbook \(\.xls\)"),
    ("a ZIP archive", zipped({"d.csv": GOOD_CSV}), r"d\.csv' is a ZIP archive, not a CSV text file"),
    ("a gzip file", __import__("gzip").compress(GOOD_CSV.encode()), r"d\.csv' is a gzip-compressed file"),
    ("a PDF document", b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj\n", r"d\.csv' is a PDF document"),
    ("an SQLite database", sqlite_bytes(), r"d\.csv' is an SQLite database"),
    ("UTF-16 text", GOOD_CSV.encode("utf-16"), r"d\.csv' is UTF-16 text \(save it as UTF-8\)"),
    ("a binary file", b"time,status,x\n5,1,\x00\x01\x02\n", r"d\.csv' is a binary file \(it holds NUL bytes\)"),
]

# Competing risks: status 1 the event of interest, 2 a competing event, 0 censored.
CR_CSV = "time,status,x\n5,1,0.3\n8,0,0.1\n3,2,0.9\n9,1,0.2\n4,0,0.5\n6,2,0.4\n7,1,0.8\n"
BIG_CR_CSV = BIG_CSV.replace(",0,", ",2,")


def cr_step(model_opts="eventcode=1", opts="rocoptions(method=ipcw at=(5 8) auc)", path="d.csv"):
    return (f"proc survroc data='{path}' {opts};\n  model time*status(0) / {model_opts};\n"
            "  roc pred=x;\nrun;\n")


CASES = [
    # ---- PROC MODELSTORE: a model given by its coefficients is refused whole, no store written
    ms_case("a coefficient naming an unknown term",
            r"1054-811\) The parameter 'karno' of ST\.B \(observation 7\) is not a parameter of the model; "
            r"its parameters are: age, sex, ph_ecog0, ph_ecog1, ph_ecog2, wt_loss\.",
            coef=MS_COEF + "karno,0.1\n"),
    ms_case("a parameter without a coefficient", r"1054-812\) The parameter wt_loss of the model has no coefficient in ST\.B\.",
            coef=MS_COEF.replace("wt_loss,0.06\n", "")),
    ms_case("a parameter named twice", r"1054-813\) The parameter 'AGE' appears twice in ST\.B \(observations 1 and 7\)",
            coef=MS_COEF + "AGE,0.5\n"),
    ms_case("a missing estimate", r"1054-814\) The estimate of 'sex' in ST\.B \(observation 2\) is missing",
            coef=MS_COEF.replace("sex,0.02", "sex,.")),
    ms_case("a missing covariance element", r"1054-814\) The covariance element Col2 of 'age' in ST\.V \(observation 1\) is missing",
            cov=MS_COV.replace("age,0.01,0.001", "age,0.01,.")),
    ms_case("a covariance element beyond the double range", r"File 'st/v\.csv', line 2, column 3 \(Col2\): the number 1e999 lies outside",
            cov=MS_COV.replace("age,0.01,0.001", "age,0.01,1e999")),
    ms_case("a coefficient data set without Estimate", r"1054-810\) The data set ST\.B needs a numeric variable Estimate",
            coef=MS_COEF.replace("Parameter,Estimate", "Parameter,Coef")),
    ms_case("a covariance with a row too few", r"1054-815\) The covariance data set ST\.V does not match the model: "
            r"it has 5 rows and 6 columns", cov="\n".join(MS_COV.split("\n")[:6]) + "\n"),
    ms_case("a covariance with a column too many", r"1054-815\) .* it has 6 rows and 7 columns",
            cov=MS_COV.replace("Col6\n", "Col6,Col7\n").replace("\n", ",0\n").replace("Col7,0\n", "Col7\n")),
    ms_case("a covariance that is not symmetric",
            r"1054-816\) The covariance matrix in ST\.V is not symmetric: the element of sex and age is 0\.001, that of age and sex is 0\.002",
            cov=MS_COV.replace("age,0.01,0.001", "age,0.01,0.002")),
    ms_case("a covariance row naming an unknown term", r"1054-811\) The parameter 'karno' of ST\.V \(observation 6\)",
            cov=MS_COV.replace("wt_loss,", "karno,")),
    ms_case("a negative variance", r"1054-817\) The variance of the parameter ph_ecog1 in ST\.V is negative \(-0\.01\)",
            cov=MS_COV.replace("ph_ecog 1,0.001,0.001,0.001,0.01", "ph_ecog 1,0.001,0.001,0.001,-0.01")),
    ("a missing coefficient data set",
     {"s.kav": modelstore().replace("coef=st.b", "coef=st.nosuch"), "st/v.csv": MS_COV, "st/m.kst": "an earlier store"},
     [], 1, r"(?i)st\.nosuch", {"unchanged": ["st/m.kst"], "files_in": {"st": ["m.kst", "v.csv"]}}),
    ms_case("an AFT model without its scale", r"1054-824\) The scale of the WEIBULL model is not given: give SCALE= or a row _SCALE_ in ST\.B",
            coef="Parameter,Estimate\nIntercept,6\n" + MS_COEF.split("\n", 1)[1], options="type=aft"),
    ms_case("TIES= of an AFT model", r"TIES= applies to TYPE=COX only", options="type=aft ties=efron", want_exit=2),
    ms_case("BY without the BY variable in the coefficients", r"1054-821\) The BY variable sex must be in ST\.B as a numeric variable",
            statements="  by sex notsorted;\n"),
    # ---- failures that were reported as success
    ("OUTROC= names a directory", {"s.kav": lung("rocoptions(method=ipcw outroc='roc.csv')"),
                                    "roc.csv/": None},
     [], 1, r"roc\.csv' is a directory"),
    ("OUTAUC= with an unassigned libref", {"s.kav": lung("rocoptions(method=ipcw outauc=nolib.auc)")},
     [], 1, r"libref NOLIB .*not assigned"),
    ("OUTAUC= into a missing directory", {"s.kav": lung("rocoptions(method=ipcw outauc='no/such/auc.csv')")},
     [], 1, r"directory 'no/such' does not exist"),
    ("OUTROC= as a quoted path is written there", {"s.kav": lung("rocoptions(method=ipcw at=365 outroc='r.csv')")},
     [], 0, None, {"present": ["r.csv"]}),
    ("LIBNAME of a missing directory", {"s.kav": "libname x 'no/such';\n" + lung("concordance")}, [], 1,
     r"directory 'no/such' does not exist"),
    ("the script is a directory", {"dir.kav/": None}, [], 2, r"dir\.kav is a directory",
     {"script": "dir.kav"}),
    ("the script does not exist", {}, [], 2, r"cannot read the script nothing\.kav",
     {"script": "nothing.kav"}),
    ("listing to a full device", {"s.kav": lung("concordance")}, [], 1,
     r"cannot write the listing", {"stdout": "/dev/full"}),
    # ---- the whole script is checked first
    ("unknown option in a later step", {"s.kav": "proc sort data=kavhelp.lung out='sorted.csv'; by age; run;\n"
                                        + lung("concordance rocoptions(bogus)")},
     [], 2, r"line 2, column \d+: unknown option BOGUS in ROCOPTIONS", {"absent": ["sorted.csv"]}),
    ("impossible value in a later step", {"s.kav": lung("concordance") + lung("rocoptions(alpha=2)")},
     [], 2, r"ALPHA= must lie strictly between 0 and 1"),
    ("Harrell's ALPHA= out of range", {"s.kav": lung("concordance=harrell(se diff alpha=1.5)")},
     [], 2, r"ALPHA= must lie strictly between 0 and 1"),
    ("unknown option of Harrell's concordance", {"s.kav": lung("concordance=harrell(se tau=30)")},
     [], 2, r"unknown option TAU in CONCORDANCE=HARRELL\(\.\.\.\); valid: SE, DIFF, ALPHA="),
    ("unknown option from a macro variable", {"s.kav": lung("concordance") + "%let o=bogus;\n"
                                              + lung("rocoptions(&o)")},
     [], 2, r"line 6, column \d+: unknown option BOGUS"),
    # ---- malformed scripts
    ("NEGATE on a stored model", {"s.kav": "proc survroc data=kavhelp.lung concordance;\n"
                                  "  model time*status(1);\n  roc source=work.m / negate;\nrun;\n"},
     [], 2, r"line 3, column \d+: syntax error at 'negate': NEGATE applies to a PRED= variable only"),
    ("NEGATE after effects", {"s.kav": "proc hazfit data=kavhelp.lung concordance;\n"
                              "  model time*status(1) = age;\n  roc age / negate;\nrun;\n"},
     [], 2, r"line 3, column \d+: syntax error at 'negate': NEGATE applies to a PRED= variable only"),
    ("an unknown option after PRED=", {"s.kav": "proc survroc data=kavhelp.lung concordance;\n"
                                       "  model time*status(1);\n  roc pred=age / reverse;\nrun;\n"},
     [], 2, r"line 3, column \d+: syntax error at 'reverse': expected NEGATE or ';'"),
    ("unterminated comment", {"s.kav": "proc survroc data=kavhelp.lung; /* never closed\n"}, [], 2,
     r"line \d+"),
    ("unterminated string", {"s.kav": "title 'no end;\nproc survroc data=kavhelp.lung;run;\n"}, [], 2,
     r"line \d+"),
    ("PROC without a name", {"s.kav": "proc;\nrun;\n"}, [], 2, r"procedure name"),
    ("unknown procedure", {"s.kav": "proc means data=kavhelp.lung; run;\n"}, [], 2, r"unknown procedure"),
    ("NUL bytes and binary garbage", {"s.kav": b"proc \x00\xff\xfe survroc;\x01\x02 run;\n"}, [], 2,
     r"line 1"),
    ("deep parentheses", {"s.kav": lung("rocoptions" + "(" * 5000 + ")" * 5000)}, [], 2, r"line 1"),
    # ---- DATA steps: nothing written when a step fails, an earlier data set kept as it was
    ("DATA step: DO without END", {"s.kav": DATA_STEP.format("if age > 60 then do;\n  old = 1;\n")},
     [], 2, r"line 3, column 18: syntax error at 'DO': this DO block has no END", {"absent": ["out.csv"]}),
    ("DATA step: END without DO", {"s.kav": DATA_STEP.format("end;\n")}, [], 2,
     r"line 3, column 1: syntax error at 'end': END without a matching DO"),
    ("DATA step: a sum of 100,000 terms", {"s.kav": DATA_STEP.format("x = " + " + ".join(["age"] * 100000) + ";\n")},
     [], 2, r"line 3, column \d+: .*nested too deeply", {"absent": ["out.csv"], **BOUNDED}),
    ("DATA step: 10,000 nested parentheses", {"s.kav": DATA_STEP.format("x = " + "(" * 10000 + "age" + ")" * 10000 + ";\n")},
     [], 2, r"line 3, column \d+: .*nested too deeply", {"absent": ["out.csv"], **BOUNDED}),
    ("DATA step: 10,000 signs and NOTs", {"s.kav": DATA_STEP.format("x = " + "-" * 10000 + "age; y = " + "not " * 10000 + "age;\n")},
     [], 2, r"line 3, column \d+: .*nested too deeply", {"absent": ["out.csv"], **BOUNDED}),
    ("DATA step: 10,000 nested function calls", {"s.kav": DATA_STEP.format("x = " + "abs(" * 10000 + "age" + ")" * 10000 + ";\n")},
     [], 2, r"line 3, column \d+: .*nested too deeply", {"absent": ["out.csv"], **BOUNDED}),
    ("DATA step: 10,000 nested IF-THEN", {"s.kav": DATA_STEP.format("if age > 1 then " * 10000 + "x = 1;\n")},
     [], 2, r"line 3, column \d+: .*nested too deeply", {"absent": ["out.csv"], **BOUNDED}),
    ("DATA step: 10,000 nested DO blocks", {"s.kav": DATA_STEP.format("do;\n" * 10000 + "x = 1;\n" + "end;\n" * 10000)},
     [], 2, r"line \d+, column \d+: .*nested too deeply", {"absent": ["out.csv"], **BOUNDED}),
    ("DATA step: a WHERE on an unknown variable", {"s.kav": DATA_STEP.format("where agge > 60;\n"),
                                                   "out.csv": "kept\n1\n"},
     [], 1, r"line 3, column 7: WHERE can use only variables of the data set KAVHELP\.LUNG; agge is not",
     {"unchanged": ["out.csv"]}),
    ("WHERE= on a procedure's input names an unknown variable",
     {"s.kav": "proc survroc data=kavhelp.lung(where=(agge > 60)) concordance;\n  model time*status(1);\n"
               "  roc pred=age;\nrun;\n"},
     [], 1, r"line 1, column 39: WHERE= can use only variables of the data set KAVHELP\.LUNG; agge is not"),
    ("DATA step: a type error", {"s.kav": DATA_STEP.format("length s $ 4;\ns = 'a';\nx = s + 1;\n"),
                                 "out.csv": "kept\n1\n"},
     [], 1, r"line 5, column 7: the operator \+ needs numbers, but the variable s is character",
     {"unchanged": ["out.csv"]}),
    ("DATA step: an unknown function", {"s.kav": DATA_STEP.format("x = lgo(age);\n")}, [], 2,
     r"line 3, column 5: syntax error at 'lgo': unknown function LGO", {"absent": ["out.csv"]}),
    ("DATA step: an undeclared variable", {"s.kav": DATA_STEP.format("x = agee * 2;\n")}, [], 1,
     r"line 3, column 5: the variable agee is not in the data set KAVHELP\.LUNG", {"absent": ["out.csv"]}),
    ("DATA step: an input that does not exist", {"s.kav": "data out;\n  set work.nothing;\nrun;\n"}, [], 1,
     r"line 2, column 7: .*does not exist", {"absent": ["out.csv"]}),
    ("DATA step: output into the read-only library", {"s.kav": "data kavhelp.lung2;\n  set kavhelp.lung;\nrun;\n"},
     [], 1, r"read-only"),
    ("DATA step without SET", {"s.kav": "data out;\n  x = 1;\nrun;\n"}, [], 2, r"line 2, column 3: .*needs a SET"),
    ("DATA step: unterminated string", {"s.kav": DATA_STEP.format("s = 'abc;\n")}, [], 2, r"unterminated string"),
    ("self-referencing macro", {"s.kav": "%let a=&a;\n" + lung("&a")}, [], None, r"."),
    ("a very long option name is cut in the message",
     {"s.kav": lung("concordance " + "x" * 5000)}, [], 2, r"unknown option X{100}\.\.\.\(5000 characters\)"),
    ("a macro value that doubles itself stops at its limit",
     {"s.kav": "%let a=x;\n" + "%let a=&a&a;\n" * 40 + lung("concordance")}, [], 2,
     r"line 17, column 6: .*the value of the macro variable A would have 65536 characters",
     {"address_space_mb": 1024, "timeout": 60}),
    ("macro references that expand past their limit", {"s.kav": LONG_MACRO + lung("concordance")}, [], 2,
     r"line 2, column \d+: .*expand to more than 4194304 characters", {"address_space_mb": 1024, "timeout": 60}),
    ("more threads than the address space holds: the work runs on the threads there are",
     {"s.kav": "options threads cpucount=1024;\n"
               + lung("concordance=uno(se nsamples=2000) rocoptions(method=ipcw at=(180 365) cl nsamples=200)")},
     [], 0, None, {"address_space_mb": 600, "timeout": 120}),
    ("byte-order mark at the start", {"s.kav": b"\xef\xbb\xbf" + lung("concordance").encode()}, [], 0, None),
    ("empty script", {"s.kav": ""}, [], 0, None),
    # ---- malformed CSV files
    ("empty CSV", {"d.csv": "", "s.kav": csv_step()}, [], 1, r"d\.csv' is empty"),
    ("ragged CSV", {"d.csv": "time,status,x\n1,1\n", "s.kav": csv_step()}, [], 1,
     r"line 2: the row has 2 fields"),
    ("unclosed quote", {"d.csv": 'time,status,x\n1,1,"abc\n', "s.kav": csv_step()}, [], 1,
     r"quoted field is never closed"),
    ("number beyond the double range", {"d.csv": "time,status,x\n5,1,0.3\n8,0,1e400\n", "s.kav": csv_step()},
     [], 1, r"d\.csv', line 3, column 3 \(x\): the number 1e400 lies outside"),
    ("negative number beyond the range", {"d.csv": "time,status,x\n5,1,0.3\n-1e999,0,1\n", "s.kav": csv_step()},
     [], 1, r"line 3, column 1 \(time\): the number -1e999"),
    ("stray text in a numeric column", {"d.csv": "time,status,x\n5,1,0.3\n8,0,0.1\n3,1,0.9\nn/a,1,0.2\n",
                                        "s.kav": csv_step()},
     [], 1, r"time named in the MODEL statement must be numeric.*line 5 of the file holds 'n/a'"),
    ("binary CSV", {"d.csv": b"\x00\x01\x02,\xff\n\x00\n", "s.kav": csv_step()}, [], 1, r"is a binary file"),
] + [
    ("CSV that is " + what, {"d.csv": data, "s.kav": csv_step()}, [], 1, pattern)
    for what, data, pattern in NOT_TEXT
] + [
    # Messages that name the cause: a level the fit never saw, a model variable the data lacks.
    ("a CLASS level the model never saw is named with its variable",
     {"fit.csv": FIT_AB_CSV, "new.csv": SCORE_ABC_CSV, "s.kav": UNSEEN_LEVEL}, [], 0,
     r"\(1054-650\) 2 observations have the level 'c' of the CLASS variable g, which the model of "
     r"Graded did not see when it was fitted[^\n]*\n(.*\n)*.*\(1054-218\) The predictor Graded is "
     r"missing or cannot be computed for 1 of the observations",
     {"not_matching": r"computed for 3 of"}),
    ("a model variable absent from the data is named as such, not as a store that cannot be read",
     {"d.csv": GOOD_CSV, "s.kav": fit_store("m", "age sex") + csv_step().replace("roc pred=x", "roc source=m")},
     [], 1, r"\(1054-310\) The model in the store \S+ uses the variable age, which is not in the input data set",
     {"not_matching": r"cannot be read"}),
] + [
    # A text file whose header happens to start like a signature is read as CSV.
    ("CSV whose header starts PAR1", {"d.csv": "PAR1,time,status,x\n1,5,1,0.3\n2,8,0,0.1\n3,3,1,0.9\n",
                                      "s.kav": csv_step()}, [], 0, None),
    ("CSV that is a directory", {"d.csv/": None, "s.kav": csv_step()}, [], 1, r"is a directory"),
    ("CSV with only a byte-order mark", {"d.csv": b"\xef\xbb\xbf", "s.kav": csv_step()}, [], 1, r"."),
    # ---- absurd option values
    ("NSAMPLES=1e300", {"s.kav": lung("concordance=uno(se nsamples=1e300)")}, [], 2, r"NSAMPLES option"),
    ("negative SEED", {"s.kav": lung("concordance=uno(se seed=-1)")}, [], 2, r"SEED option"),
    ("AT=-1", {"s.kav": lung("rocoptions(at=-1)")}, [], 2, r"AT= needs non-negative times"),
    ("TAU=0", {"s.kav": lung("concordance=uno(tau=0)")}, [], 2, r"TAU= must be a positive time"),
    ("SPAN=5", {"s.kav": lung("rocoptions(method=nne span=5)")}, [], 2, r"SPAN= must lie"),
    ("METHOD= naming no method", {"s.kav": lung("rocoptions(method=bogus auc)")}, [], 2,
     r"METHOD= must be RECURSIVE, IPCW, KM, NNE or HZ, not 'bogus'"),
    ("AT=1e308", {"s.kav": lung("rocoptions(auc at=1e308)")}, [], 0, r"1e\+308|1E308|after the last"),
    ("LINESIZE=1e9", {"s.kav": "options linesize=1000000000;\n" + lung("concordance")}, [], 2,
     r"'1000000000': expected a line size"),
    ("CPUCOUNT=-5", {"s.kav": "options cpucount=-5;\n" + lung("concordance")}, [], 2, r"expected a CPU count"),
    # Graph options with impossible values.
    ("AUC plot with YMIN above YMAX", {"s.kav": lung("plots=auc(ymin=0.9 ymax=0.5) rocoptions(method=ipcw)")},
     [], 2, r"the YMIN= value must lie below the YMAX= value"),
    ("AUC plot in fortnights", {"s.kav": lung("plots=auc(timescale=fortnights) rocoptions(method=ipcw)")},
     [], 2, r"TIMESCALE= must be DAYS, WEEKS, MONTHS, YEARS .* not 'fortnights'"),
    ("AUC plot divided by zero", {"s.kav": lung("plots=auc(timescale=0) rocoptions(method=ipcw)")},
     [], 2, r"TIMESCALE= must be"),
    ("ROC plot in months", {"s.kav": lung("plots=roc(timescale=months) rocoptions(at=365)")},
     [], 2, r"unknown ROC plot option TIMESCALE"),
    ("axis title without quotes", {"s.kav": lung("plots=auc(xlabel=months) rocoptions(method=ipcw)")},
     [], 2, r"XLABEL option needs a quoted text"),
    ("SHOW= of HAZFIT with another value", {"s.kav": "proc hazfit data=kavhelp.lung show=tables;\n"
                                            "  model time*status(1) = age;\nrun;\n"},
     [], 2, r"SHOW= must be FIT .* not 'tables'"),
    # ---- Cox residuals and the test of proportional hazards
    ("ZPH of a model without parameters",
     {"s.kav": "proc hazfit data=kavhelp.lung zph;\n  model time*status(1) = ;\nrun;\n"},
     [], 1, r"ZPH: the model has no parameter whose proportional hazards could be tested"),
    ("ZPH on data without an event",
     {"s.kav": "proc hazfit data='d.csv' zph;\n  model time*status(0) = x;\nrun;\n",
      "d.csv": "time,status,x\n5,0,0.3\n8,0,0.1\n3,0,0.9\n"},
     [], 1, r"have no event: the model cannot be estimated"),
    ("ZPH(TRANSFORM=LOG) with an event at time 0",
     {"s.kav": "proc hazfit data='d.csv' zph(transform=log);\n  model time*status(0) = x;\nrun;\n",
      "d.csv": "time,status,x\n0,1,0.3\n8,0,0.1\n3,1,0.9\n9,1,0.2\n4,0,0.5\n6,1,0.7\n"},
     [], 1, r"ZPH\(TRANSFORM=LOG\): an event time of time is 0 or negative"),
    ("ZPH with an unknown transform",
     {"s.kav": "proc hazfit data=kavhelp.lung zph(transform=sqrt);\n  model time*status(1) = age;\nrun;\n"},
     [], 2, r"ZPH\(TRANSFORM=sqrt\): not known; valid: KM, RANK, IDENTITY, LOG"),
    ("ZPH with TIES=DISCRETE",
     {"s.kav": "proc hazfit data=kavhelp.lung zph;\n  model time*status(1) = age / ties=discrete;\nrun;\n"},
     [], 2, r"ZPH are available with TIES=BRESLOW and TIES=EFRON, not with TIES=DISCRETE"),
    ("Schoenfeld residuals with TIES=EXACT",
     {"s.kav": "proc hazfit data=kavhelp.lung;\n  model time*status(1) = age / ties=exact;\n"
               "  output out=r ressch=s;\nrun;\n"},
     [], 2, r"residuals of the OUTPUT statement are available with TIES=BRESLOW and TIES=EFRON"),
    ("ZPH in PROC AFTFIT",
     {"s.kav": "proc aftfit data=kavhelp.lung zph;\n  model time*status(1) = age;\nrun;\n"},
     [], 2, r"ZPH tests the proportional hazards of a Cox model: it is an option of PROC HAZFIT"),
    ("residuals in PROC SURVROC",
     {"s.kav": "proc survroc data=kavhelp.lung;\n  model time*status(1);\n  roc pred=age;\n"
               "  output out=r resmart=m;\nrun;\n"},
     [], 2, r"option RESMART is not valid in PROC SURVROC"),
    ("two residuals of one name",
     {"s.kav": "proc hazfit data=kavhelp.lung;\n  model time*status(1) = age;\n"
               "  output out=r resmart=m resdev=M;\nrun;\n"},
     [], 2, r"names M twice"),
    ("a residual prefix whose numbered names meet another name: no data set",
     {"s.kav": "libname o '.';\nproc hazfit data=kavhelp.lung;\n  model time*status(1) = age sex;\n"
               "  output out=o.r ressco=r resmart=r2;\nrun;\n"},
     [], 1, r"the variable r2 would be written twice", {"absent": ["r.csv"]}),
    # ---- outputs that cannot be written, links in the way
    ("HTML into a missing directory", {"s.kav": lung("concordance")}, ["--html", "no/such/r.html"], 1,
     r"cannot create a file in 'no/such'"),
    ("JSON onto a directory", {"s.kav": lung("concordance"), "r.json/": None}, ["--json", "r.json"], 1,
     r"Cannot write 'r\.json'"),
    ("SVG directory is a file", {"s.kav": lung("plots=roc rocoptions(at=365)"), "svg": "x"},
     ["--svg-dir", "svg"], 1, r"cannot create the directory svg", {"unchanged": ["svg"]}),
    ("SORT into the read-only sample library", {"s.kav": "proc sort data=kavhelp.lung; by age; run;\n"},
     [], 1, r"read-only"),
    ("old temporary name planted as a link", {"s.kav": lung("concordance"), "victim.txt": "precious\n"},
     ["--html", "r.html"], 0, None,
     {"links": {"r.html.tmp-kav": "victim.txt"}, "unchanged": ["victim.txt"]}),
    ("report target is a link", {"s.kav": lung("concordance"), "victim.txt": "precious\n"},
     ["--json", "r.json"], 0, None, {"links": {"r.json": "victim.txt"}, "unchanged": ["victim.txt"]}),
    ("leftover temporary file of a killed run",
     {"s.kav": "libname lib '.';\n" + csv_step().replace("data='d.csv'", "data=lib.auc"),
      ".auc.csv.kav-AbC123": "time,status,x\n1,1,1\n"},
     [], 1, r"LIB\.AUC does not exist"),
    # ---- member names: one file whatever the case, two files differing by case an error
    ("a store written under two spellings is one file, read under a third",
     {"st/": None, "s.kav": "libname st 'st';\n" + fit_store("st.Mixed") + fit_store("st.mixed", "age sex")
                            + source_step("st.MIXED")},
     [], 0, None, {"files_in": {"st": ["mixed.kst"]}}),
    ("a store rewritten keeps the spelling on disk",
     {"st/MiXeD.kst": "made by another program\n",
      "s.kav": "libname st 'st';\n" + fit_store("st.Mixed") + source_step("st.mIXED")},
     [], 0, None, {"files_in": {"st": ["MiXeD.kst"]}}),
    ("two stores that differ only by case, read",
     {"st/Mixed.kst": "one\n", "st/mixed.kst": "two\n",
      "s.kav": "libname st 'st';\n" + source_step("st.MIXED").replace("run;", "  roc pred=age;\nrun;")},
     [], 1, r"ST\.MIXED names 2 files that differ only by case: 'st/Mixed\.kst' and 'st/mixed\.kst'",
     {"unchanged": ["st/Mixed.kst", "st/mixed.kst"]}),
    ("two stores that differ only by case, written",
     {"st/Mixed.kst": "one\n", "st/mixed.kst": "two\n", "s.kav": "libname st 'st';\n" + fit_store("st.mixed")},
     [], 1, r"ST\.MIXED names 2 files that differ only by case: 'st/Mixed\.kst' and 'st/mixed\.kst'",
     {"unchanged": ["st/Mixed.kst", "st/mixed.kst"], "files_in": {"st": ["Mixed.kst", "mixed.kst"]}}),
    ("two data sets that differ only by case",
     {"d/D.csv": GOOD_CSV, "d/d.csv": GOOD_CSV, "s.kav": "libname lib 'd';\n" + csv_step().replace("'d.csv'", "lib.d")},
     [], 1, r"LIB\.D names 2 files that differ only by case: 'd/D\.csv' and 'd/d\.csv'"),
    ("an output data set written under two spellings is one file",
     {"o/": None, "s.kav": "libname o 'o';\n" + lung("rocoptions(method=ipcw outauc=o.Auc)")
                           + lung("rocoptions(method=ipcw outauc=o.AUC)")},
     [], 0, None, {"files_in": {"o": ["auc.csv"]}}),
    # ---- the memory limit and groups with nothing to evaluate
    ("a model without effects has nothing to evaluate: a warning, not an error",
     {"s.kav": "proc hazfit data=kavhelp.lung concordance=harrell;\n  model time*status(1) = ;\nrun;\n"},
     [], 0, r"1054-216"),
    ("a stored model without parameters is the only source: warnings, not an error",
     {"s.kav": "libname out '.';\nproc hazfit data=kavhelp.lung store=out.empty;\n  model time*status(1) = ;\nrun;\n"
               "proc survroc data=kavhelp.lung concordance=harrell;\n  model time*status(1);\n"
               "  roc source=out.empty;\nrun;\n"},
     [], 0, r"1054-213\).*\n.*1054-216"),
    # ---- work and memory bounds: huge frequencies, huge designs, values past the double range
    ("TIES=EFRON with frequencies of 10^9 costs what frequencies of 1 cost",
     {"s.kav": HAZFIT_FREQ.format(ties="efron"), "d.csv": FREQ_CSV},
     [], 0, None, {"timeout": 60, "address_space_mb": 4096}),
    ("TIES=DISCRETE refuses a tie of 2 10^9 events before starting",
     {"s.kav": HAZFIT_FREQ.format(ties="discrete"), "d.csv": FREQ_CSV},
     [], 1, r"TIES=DISCRETE would need about \S+ multiply-adds .*the largest tie is 2000000000 events at time 5",
     {"timeout": 60, "address_space_mb": 4096}),
    # ---- strata, (start, stop] rows, case weights, robust errors
    ("a (start, stop] row whose start is not before its stop",
     {"s.kav": cp_step(), "d.csv": CP_CSV.replace("2,0,4,1", "2,4,4,1")},
     [], 1, r"the start time start \(4\) is not before the stop time stop \(4\) in observation 3 of"),
    ("overlapping (start, stop] intervals of one subject",
     {"s.kav": cp_step("  id id;\n"), "d.csv": CP_CSV.replace("1,5,9,1", "1,4,9,1")},
     [], 1, r"the observations 1 and 2 of \S+ have the same id \(1\) and overlapping intervals \(0, 5\] and \(4, 9\]"),
    ("a negative case weight",
     {"s.kav": cp_step("  weight w;\n"), "d.csv": CP_CSV.replace("3,2,8,0,0.1,2,", "3,2,8,0,0.1,-2,")},
     [], 1, r"the weight w is negative \(-2\) in observation 4 of"),
    ("a stop before its start",
     {"s.kav": cp_step(), "d.csv": CP_CSV.replace("2,0,4,1", "2,6,4,1")},
     [], 1, r"the start time start \(6\) is not before the stop time stop \(4\) in observation 3 of"),
    ("a missing case weight leaves its row out (a note in the log)",
     {"s.kav": cp_step("  weight w;\n"), "d.csv": CP_CSV.replace("3,2,8,0,0.1,2,", "3,2,8,0,0.1,,")},
     [], 0, None),
    ("a stratum without an event is fitted with a note",
     {"s.kav": cp_step("  strata s;\n"), "d.csv": CP_CSV.replace("4,0,6,1", "4,0,6,0")},
     [], 0, None),
    ("no event in any stratum",
     {"s.kav": cp_step("  strata s;\n"), "d.csv": CP_CSV.replace(",1,0.", ",0,0.")},
     [], 1, r"have no event: the model cannot be estimated"),
    ("TIES=DISCRETE takes no case weights",
     {"s.kav": cp_step("  weight w;\n", options="ties=discrete"), "d.csv": CP_CSV},
     [], 2, r"TIES=DISCRETE counts tied events as whole replicates and takes no case weights"),
    ("ROBUST with TIES=EXACT",
     {"s.kav": cp_step(options="ties=exact robust"), "d.csv": CP_CSV},
     [], 2, r"ROBUST is not available with TIES=EXACT"),
    ("concordance of a weighted model is refused, not computed without its weights",
     {"s.kav": cp_step("  weight w;\n", proc_options="concordance=harrell", model="stop*status(0) = x"),
      "d.csv": CP_CSV},
     [], 2, r"cannot evaluate a model fitted with case weights \(WEIGHT\) yet"),
    ("a ROC statement with (start, stop] rows is refused",
     {"s.kav": cp_step("  roc x;\n"), "d.csv": CP_CSV},
     [], 2, r"ROC statements of sub-models are not built for \(start, stop\] rows \(MODEL \(start, stop\)\) yet"),
    ("time-dependent AUC of a stratified fit is refused by name",
     {"s.kav": cp_step("  strata s;\n", proc_options="rocoptions(method=km at=5)", model="stop*status(0) = x"),
      "d.csv": CP_CSV},
     [], 2, r"PROC HAZFIT: METHOD=KM does not take strata \(STRATA s\): its estimate of AUC\(t\) assumes one risk set"),
    ("Uno's concordance of (start, stop] rows is refused by name",
     {"s.kav": "proc survroc data='d.csv' concordance=uno;\n  model (start, stop)*status(0);\n  roc pred=x;\nrun;\n",
      "d.csv": CP_CSV},
     [], 2, r"Uno's concordance \(CONCORDANCE=UNO\) does not take \(start, stop\] rows"),
    ("SURVROC with STRATA: a missing stratum value leaves the row out",
     {"s.kav": "proc survroc data='d.csv' concordance;\n  strata s;\n  model stop*status(0);\n  roc pred=x;\nrun;\n",
      "d.csv": CP_CSV.replace("3,2,8,0,0.1,2,2", "3,2,8,0,0.1,2,")},
     [], 0, r"1054-860\) 1 observations were left out because their STRATA s value is missing"),
    ("SURVROC: a (start, stop] row whose start is not before its stop",
     {"s.kav": "proc survroc data='d.csv' concordance;\n  model (start, stop)*status(0);\n  roc pred=x;\nrun;\n",
      "d.csv": CP_CSV.replace("2,0,4,1", "2,4,4,1")},
     [], 1, r"1054-861\) The start time start = 4 is not before the stop time stop = 4 in observation 3"),
    ("strata without a comparable pair give no estimate, with a warning",
     {"s.kav": "proc survroc data='d.csv' concordance=harrell(se);\n  strata id;\n  model stop*status(0);\n  roc pred=x;\nrun;\n",
      "d.csv": CP_CSV},
     [], 0, r"1054-865\) No pair of rows of \S+ is comparable within the strata \(STRATA id\) of the group"),
    ("STORE= of a weighted model is refused",
     {"s.kav": cp_step("  weight w;\n", proc_options="store=m", model="stop*status(0) = x"), "d.csv": CP_CSV},
     [], 2, r"STORE= cannot keep a model fitted with case weights \(WEIGHT\) yet"),
    ("PROC SURVROC refuses METHOD=IPCW on (start, stop] input by name",
     {"s.kav": "proc survroc data='d.csv' rocoptions(method=ipcw at=5);\n  model (start, stop)*status(0);\n  roc pred=x;\nrun;\n",
      "d.csv": CP_CSV},
     [], 2, r"PROC SURVROC: METHOD=IPCW does not take \(start, stop\] rows \(MODEL \(start, stop\)\)"),
    ("BRIER of a stratified model of (start, stop] rows is refused, not predicted from a baseline of other risk sets",
     {"s.kav": cp_step("  strata s;\n", proc_options="brier(at=5)"), "d.csv": CP_CSV},
     [], 2, r"cannot evaluate the prediction error \(BRIER\) of a model of \(start, stop\] rows yet"),
    ("a zero case weight leaves its row out of the fit, the residuals and ZPH (a note in the log)",
     {"s.kav": cp_step("  weight w;\n", proc_options="zph").replace("run;", "  output out=r resmart=m;\nrun;"),
      "d.csv": CP_CSV.replace("3,2,8,0,0.1,2,", "3,2,8,0,0.1,0,")},
     [], 0, None),
    ("an ID statement that does nothing",
     {"s.kav": cp_step("  id id;\n", model="stop*status(0) = x"), "d.csv": CP_CSV},
     [], 2, r"the ID statement names the subjects"),
    # ---- AFTFIT: a scale per stratum, case weights, robust errors
    ("AFTFIT: a negative case weight",
     {"s.kav": aft_step("  weight w;\n"), "d.csv": AFT_CSV.replace("3,8,1,0.1,2,", "3,8,1,0.1,-2,")},
     [], 1, r"the weight w is negative \(-2\) in observation 4 of"),
    ("AFTFIT: a missing case weight leaves its row out",
     {"s.kav": aft_step("  weight w;\n"), "d.csv": AFT_CSV.replace("3,8,1,0.1,2,", "3,8,1,0.1,,")},
     [], 0, None),
    ("AFTFIT: a stratum without an event",
     {"s.kav": aft_step("  strata s;\n"),
      "d.csv": AFT_CSV.replace("7,1,0.2", "7,0,0.2").replace("3,1,0.8", "3,0,0.8").replace("10,1,0.6", "10,0,0.6")
      .replace("2,1,0.1,1,2", "2,0,0.1,1,2")},
     [], 1, r"the stratum 2 \(2\) has no event among its 5 observation\(s\): its scale cannot be estimated"),
    ("AFTFIT: a stratum of a single observation",
     {"s.kav": aft_step("  strata s;\n"), "d.csv": AFT_CSV.replace("9,2,1,0.1,1,2", "9,2,1,0.1,1,3")},
     [], 1, r"the stratum 3 \(3\) has a single observation: its scale cannot be estimated"),
    ("AFTFIT: STRATA with a fixed scale",
     {"s.kav": aft_step("  strata s;\n", options="dist=exponential"), "d.csv": AFT_CSV},
     [], 2, r"STRATA gives each stratum its own scale, but DIST=EXPONENTIAL fixes the scale at 1"),
    ("AFTFIT: STRATA with TIES=, which has no meaning for a parametric fit",
     {"s.kav": aft_step("  strata s;\n", options="dist=weibull ties=efron"), "d.csv": AFT_CSV},
     [], 2, r"the MODEL statement option TIES is not valid in PROC AFTFIT"),
    ("AFTFIT: ROBUST with DIST=GAMMA",
     {"s.kav": aft_step(options="dist=gamma robust"), "d.csv": AFT_CSV},
     [], 2, r"ROBUST is not available with DIST=GAMMA"),
    ("AFTFIT: an ID statement without ROBUST",
     {"s.kav": aft_step("  id id;\n"), "d.csv": AFT_CSV},
     [], 2, r"the ID statement names the clusters of the robust covariance: add the MODEL option ROBUST"),
    ("AFTFIT: ROBUST whose ID values are all missing has no usable cluster",
     {"s.kav": aft_step("  id id;\n", options="dist=weibull robust"),
      "d.csv": "id,time,status,x\n,5,1,0.3\n,9,0,0.7\n,4,1,0.9\n,8,1,0.1\n"},
     [], 1, r"no observation of \S+ is usable"),
    ("AFTFIT: concordance of a model with a scale per stratum is refused",
     {"s.kav": aft_step("  strata s;\n", proc_options="concordance=harrell"), "d.csv": AFT_CSV},
     [], 2, r"PROC AFTFIT does not evaluate a model with a scale per stratum \(STRATA\): the survival curves"),
    ("AFTFIT: a ROC statement of a weighted model is refused",
     {"s.kav": aft_step("  weight w;\n  roc pred=x;\n"), "d.csv": AFT_CSV},
     [], 2, r"PROC AFTFIT does not evaluate a model fitted with case weights \(WEIGHT\)"),
    ("AFTFIT: BRIER of a model with a scale per stratum is refused",
     {"s.kav": aft_step("  strata s;\n", proc_options="brier(at=5)"), "d.csv": AFT_CSV},
     [], 2, r"does not evaluate the prediction error \(BRIER\) of a model with a scale per stratum"),
    ("AFTFIT: STORE= of a model with a scale per stratum is refused",
     {"s.kav": aft_step("  strata s;\n", proc_options="store=m"), "d.csv": AFT_CSV},
     [], 2, r"STORE= cannot keep a model with a scale per stratum \(STRATA\): a store holds one scale", {"absent": ["m.kst"]}),
    ("TIES=EXACT with frequencies of 10^9",
     {"s.kav": HAZFIT_FREQ.format(ties="exact"), "d.csv": FREQ_CSV},
     [], 0, None, {"timeout": 60, "address_space_mb": 4096}),
    ("a spline of 10000 knots on 228 rows is not a converged fit",
     {"s.kav": "proc hazfit data=kavhelp.lung;\n  effect s=spline(age / knotmethod=equal(10000));\n"
               "  model time*status(1)=s;\nrun;\n"},
     [], 1, r"(?i)without bound|more parameters|knots", {"timeout": 300, "address_space_mb": 8192, "heavy": True}),
    ("a covariate near 1e300 is too large, not collinear",
     {"s.kav": "proc hazfit data='d.csv';\n  model time*status(0) = x;\nrun;\n",
      "d.csv": "time,status,x\n5,1,1e300\n8,0,-2e299\n3,1,3e300\n9,1,1e299\n4,0,5e299\n"},
     [], 1, r"values of the parameter x are too large for the fit"),
    ("AFTFIT: a covariate near 1e300 is too large, not collinear",
     {"s.kav": "proc aftfit data='d.csv';\n  model time*status(0) = x / dist=weibull;\nrun;\n",
      "d.csv": "time,status,x\n5,1,1e300\n8,0,-2e299\n3,1,3e300\n9,1,1e299\n4,0,5e299\n"},
     [], 1, r"values of the parameter x are too large for the fit"),
    ("a group past MEMLIMIT=: Harrell and Uno from the streamed view, AUC(t) needs memory",
     {"s.kav": "options memlimit=1;\n" + csv_step("big.csv").replace("concordance", "concordance=harrell(se)")
               + csv_step("big.csv").replace("concordance", "concordance=uno(tau=20)")
               + csv_step("big.csv").replace("concordance", "rocoptions(method=ipcw at=300 auc)"),
      "big.csv": BIG_CSV},
     [], 1, r"1054-249\) This analysis needs the survival view of the BY group in memory \(20000 observations"),
    ("a group past MEMLIMIT=: Harrell's differences need memory",
     {"s.kav": "options memlimit=1;\n" + csv_step("big.csv", "x;\n  roc pred=time").replace(
         "concordance", "concordance=harrell(se diff)"),
      "big.csv": BIG_CSV},
     [], 1, r"1054-249\) This analysis needs the survival view of the BY group in memory \(20000 observations"),
    # ---- designs that need more memory than MEMLIMIT= allows, refused before they are built
    ("three 64-level CLASS variables crossed",
     {"s.kav": hazfit("a*b*c", "  class a b c;\n", "'d.csv'", "status(0)", "options memlimit=512;\n"),
      "d.csv": CROSS_CSV},
     [], 1, r"172-406\) The model has 250047 columns \(250047 of them from the effect a\*b\*c\): its design rows "
            r"for 256 observations and its fit need about \d+ MB, more than MEMLIMIT=512 allows",
     dict(BOUNDED, not_matching=r"levelization status")),
    ("a CLASS variable of 100,000 levels",
     {"s.kav": hazfit("g", "  class g;\n", "'d.csv'", "status(0)", "options memlimit=512;\n"),
      "d.csv": LEVELS_CSV},
     [], 1, r"172-406\) The model has 99999 columns \(99999 of them from the effect g\): its design rows "
            r"for 100000 observations and its fit need about \d+ MB, more than MEMLIMIT=512 allows", BOUNDED),
    ("a multiscale spline up to scale 20",
     {"s.kav": hazfit("s", "  effect s = spline(x / knotmethod=multiscale(endscale=20));\n", "'d.csv'",
                      "status(0)", "options memlimit=100;\n"),
      "d.csv": SPLINE_CSV},
     [], 1, r"172-406\) The model has \d+ columns \(1048580 of them from the effect s_S20\): .* "
            r"more than MEMLIMIT=100 allows", BOUNDED),
    # ---- spline values no data can make sensible, and one error for one fault
    ("range fractions outside 0 to 1", {"s.kav": spline_fit("knotmethod=rangefractions(-1 2 1e300)")},
     [], 1, r"174-98\) line 2, column \d+: The range fraction -1 of the spline s lies outside 0 to 1\."),
    ("LOWERKNOT above UPPERKNOT", {"s.kav": spline_fit("lowerknot=1e300 upperknot=-1e300")},
     [], 1, r"174-99\) line 2, column \d+: LOWERKNOT=1e\+300 of the spline s lies above its UPPERKNOT=-1e\+300\."),
    ("LOWERKNOT beyond the double range", {"s.kav": spline_fit("lowerknot=-1e999")},
     [], 1, r"174-100\) line 2, column \d+: The LOWERKNOT value -inf of the spline s is not a finite number\."),
    ("LOWERKNOT within the data", {"s.kav": spline_fit("lowerknot=50")},
     [], 1, r"174-101\) The outer knot LOWERKNOT=50 of the spline s does not lie outside the values of age \(39 to 82\)\.",
     {"not_matching": r"levelization status|cannot be set up"}),
    ("a listed knot outside the data is one error", {"s.kav": spline_fit("knotmethod=list(10 50)")},
     [], 1, r"174-63\) The knots of the spline s lie outside the values of age\.",
     {"not_matching": r"levelization status|CLASS variable"}),
    ("inner knots of a list with boundary knots outside the data are one error",
     {"s.kav": spline_fit("knotmethod=listwithboundary(0 1 2 3 90 91 92 93)")},
     [], 1, r"174-91\) The inner knots of the knot list of the spline s lie outside the values of age\.",
     {"not_matching": r"levelization status|CLASS variable"}),
    ("an error of a BY group's terms is followed by the group it concerns",
     {"s.kav": hazfit("s", "  by grp;\n  effect s = spline(x / lowerknot=5);\n", "'d.csv'", "status(0)"),
      "d.csv": BY_CSV},
     [], 1, r"174-101\) The outer knot LOWERKNOT=5 of the spline s does not lie outside the values of x \(0 to 9\)\.\n"
            r"ERROR: \(2-1\) PROC HAZFIT: the model is not fitted for this group\. \(BY group grp=1\)",
     {"not_matching": r"levelization status"}),
    ("a CLASS variable without a value in a BY group is named",
     {"s.kav": hazfit("g x", "  by grp;\n  class g;\n", "'d.csv'", "status(0)"), "d.csv": BY_CSV},
     [], 1, r"PROC HAZFIT: the CLASS variable g has no non-missing value in the observations used\. \(BY group grp=2\)",
     {"not_matching": r"levelization status"}),
    ("a lag with two observations for one subject and period is one error",
     {"s.kav": hazfit("l", "  class g t id;\n  effect l = lag(g / period=t within=id);\n", "'d.csv'", "status(0)"),
      "d.csv": LAG_CSV},
     [], 1, r"174-77\) The lag l has two observations for one subject and period \(observation 3\)\.",
     {"not_matching": r"levelization status|CLASS variable"}),
    # ---- competing risks: never a number that looks valid
    ("an event code that never occurs", {"s.kav": cr_step("eventcode=7"), "d.csv": CR_CSV},
     [], 0, r"1054-700\) No observation of status has the event code 7 \(EVENTCODE=\)",
     {"not_matching": r"AUC"}),
    ("an event code that is also a censoring value", {"s.kav": cr_step("eventcode=(1 0)"), "d.csv": CR_CSV},
     [], 2, r"line 2, column \d+: EVENTCODE=0 is also a censoring value of status"),
    ("an event code that is not a number", {"s.kav": cr_step("eventcode=death"), "d.csv": CR_CSV},
     [], 2, r"EVENTCODE= needs numeric status values, not 'death'"),
    ("EVENTCODE= without a status variable",
     {"s.kav": cr_step().replace("time*status(0)", "time"), "d.csv": CR_CSV},
     [], 2, r"EVENTCODE= names values of the status variable"),
    ("a MODEL option PROC SURVROC does not know", {"s.kav": cr_step("ties=efron"), "d.csv": CR_CSV},
     [], 2, r"the MODEL statement option TIES is not valid in PROC SURVROC; valid: EVENTCODE="),
    ("no event of interest before a requested time",
     {"s.kav": cr_step(opts="rocoptions(method=ipcw at=3 auc)"), "d.csv": CR_CSV},
     [], 0, r"1054-106\) The time 3 lies before the first event time \(5\)", {"not_matching": r"AUC"}),
    ("an ROC method without a competing-risks estimator",
     {"s.kav": cr_step(opts="rocoptions(method=km at=5 auc)"), "d.csv": CR_CSV},
     [], 0, r"1054-702\) METHOD=KM is not built for competing risks"),
    ("Harrell's concordance under competing risks", {"s.kav": cr_step(opts="concordance=harrell(se)"), "d.csv": CR_CSV},
     [], 0, r"1054-710\) CONCORDANCE=HARRELL is not built for competing risks \(EVENTCODE=\)",
     {"not_matching": r"Concordance Statistic|Concordance for Competing"}),
    ("competing-risks concordance with TAU before the first event of interest",
     {"s.kav": cr_step(opts="concordance=uno(tau=4 se)"), "d.csv": CR_CSV},
     [], 0, r"1054-134\) The first event time \(5\) is not below the truncation time TAU=4",
     {"not_matching": r"Concordance for Competing"}),
    ("competing-risks concordance of an event code that never occurs",
     {"s.kav": cr_step("eventcode=7", opts="concordance=uno(tau=9 se)"), "d.csv": CR_CSV},
     [], 0, r"1054-700\) No observation of status has the event code 7 \(EVENTCODE=\)",
     {"not_matching": r"Concordance for Competing"}),
    ("TIMETIES= of an unknown convention", {"s.kav": cr_step(opts="rocoptions(at=5 timeties=loose)"), "d.csv": CR_CSV},
     [], 2, r"TIMETIES= must be INCLUSIVE or STRICT, not 'loose'"),
    ("TIMETIES=STRICT with a method that has no tie convention",
     {"s.kav": cr_step(opts="rocoptions(timeties=strict method=km at=5 auc)"), "d.csv": CR_CSV},
     [], 2, r"TIMETIES=STRICT applies to METHOD=IPCW only; METHOD=KM has no tie convention to choose"),
    ("TIMETIES=STRICT at the first event time: no case precedes it",
     {"s.kav": cr_step(opts="rocoptions(method=ipcw at=5 auc timeties=strict)"), "d.csv": CR_CSV},
     [], 0, r"1054-716\) The time 5 is the first event time: under TIMETIES=STRICT", {"not_matching": r"AUC"}),
    ("TIMETIES=STRICT at the first event time, single cause",
     {"s.kav": cr_step("eventcode=1", opts="rocoptions(method=ipcw at=5 auc timeties=strict)")
      .replace(" / eventcode=1", "").replace("status(0)", "status(0 2)"), "d.csv": CR_CSV},
     [], 0, r"1054-716\) The time 5 is the first event time", {"not_matching": r"AUC"}),
    ("CONTROLS= of an unknown definition", {"s.kav": cr_step(opts="rocoptions(at=5 controls=3)"), "d.csv": CR_CSV},
     [], 2, r"CONTROLS= must be 1 \(EVENTFREE\) or 2 \(NOEVENT\), not '3'"),
    ("competing risks past MEMLIMIT=",
     {"s.kav": "options memlimit=1;\n" + cr_step(path="big.csv", opts="rocoptions(at=300 auc outauc='a.csv')"),
      "big.csv": BIG_CR_CSV},
     [], 1, r"1054-701\) Competing risks \(EVENTCODE=\) need the survival view of the BY group in memory \(20000 obs",
     {"absent": ["a.csv"]}),
    # ---- prediction-error requests
    ("BRIER without times", {"s.kav": BRIER_FIT.format(opts="se")}, [], 2,
     r"BRIER\(\.\.\.\) needs the times at which to evaluate"),
    ("BRIER with a negative time", {"s.kav": BRIER_FIT.format(opts="at=(180 -5)")}, [], 2,
     r"BRIER\(AT=\) needs positive times, not '-5'"),
    ("BRIER with an unknown option", {"s.kav": BRIER_FIT.format(opts="at=180 ibs")}, [], 2,
     r"unknown option IBS in BRIER\(\.\.\.\)"),
    ("BRIER with GROUPS=0", {"s.kav": BRIER_FIT.format(opts="at=180 groups=0")}, [], 2,
     r"BRIER\(GROUPS=\) must be a whole number from 1 to 100"),
    ("BRIER OUT= with an unassigned libref", {"s.kav": BRIER_FIT.format(opts="at=180 out=nolib.pe")}, [], 1,
     r"libref NOLIB .*not assigned"),
    ("BRIER at a time after the follow-up", {"s.kav": BRIER_FIT.format(opts="at=(180 5000) se tau=6000")}, [], 0,
     r"1054-500\).*time 5000 lies at or after the last observed time \(1022\).*\n.*1054-504\) BRIER: TAU=6000"),
    ("SURVROC BRIER of a stored model at a time after the follow-up",
     {"s.kav": BRIER_STORED.format(data="kavhelp.lung", opts="at=(180 5000) se tau=6000", extra="")}, [], 0,
     r"1054-500\).*time 5000 lies at or after the last observed time \(1022\)(?s:.*)1054-504\) BRIER: TAU=6000"),
    ("SURVROC BRIER of a stored model on rows without an event",
     {"s.kav": BRIER_STORED.format(data="'ne.csv'", opts="at=(20 40) se out=pe", extra=""), "ne.csv": NO_EVENTS_CSV},
     [], 0, r"1054-501\) BRIER: the observations have no event"),
    ("SURVROC BRIER without an evaluation that reads the data",
     {"s.kav": BRIER_STORED.format(data="kavhelp.lung", opts="at=180", extra="").replace(" concordance", "")}, [], 2,
     r"BRIER\(\.\.\.\) evaluates the models as the procedure reads the data for an evaluation: add CONCORDANCE"),
    ("SURVROC BRIER with predictor variables only",
     {"s.kav": "proc survroc data=kavhelp.lung concordance brier(at=180 out=pe);\n  model time*status(1);\n"
               "  roc 'Age' pred=age;\nrun;\n"}, [], 0,
     r"1054-509\) BRIER: no model source with a predicted survival was evaluated"),
]


# ---- model stores that cannot be used: damaged ones, and files that are not stores
#
# A case's option "stores" maps a path to (base, edit, reseal): a copy of the reference store
# `base` (written once by kav-refstores), edited through sqlite3 by `edit(db)`, then sealed again
# when `reseal` holds, so that the reader's own checks of the records are reached (a store
# damaged by its writer); without resealing, the seal is what must catch the edit.

def seal(path):
    """Stores the seal of a store file as the writer computes it: FNV-1a (64 bits) over the tag
    rows and every member row in id order (layout in src/runtime/data/item_store.h), and sets
    the format mark of a sealed store (user_version 1)."""
    h = 0xCBF29CE484222325

    def feed(data):
        nonlocal h
        for x in data:
            h = ((h ^ x) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF

    def u64(v):
        feed(struct.pack("<Q", v & 0xFFFFFFFFFFFFFFFF))

    def blob(b):
        b = b.encode() if isinstance(b, str) else bytes(b or b"")
        u64(len(b))
        feed(b)

    db = sqlite3.connect(path)
    for (tag,) in db.execute("SELECT tag FROM store_tag ORDER BY rowid"):
        blob(tag)
    for row in db.execute("SELECT id, parent, kind, instance, created, name, data FROM member ORDER BY id"):
        for v in row[:4]:
            u64(int(v))
        feed(struct.pack("<d", float(row[4])))
        blob(row[5])
        feed(b"\x01" if row[6] is not None else b"\x00")
        blob(row[6])
    db.execute("CREATE TABLE IF NOT EXISTS store_seal(digest BLOB NOT NULL)")
    db.execute("DELETE FROM store_seal")
    db.execute("INSERT INTO store_seal(digest) VALUES(?)", (struct.pack("<Q", h),))
    db.execute("PRAGMA user_version = 1")
    db.commit()
    db.close()


def first(db, name):
    """(id, data) of the first member called `name`; "Contvars/VarInfo" is the first VarInfo
    below Contvars (the store's first VarInfo is a response's)."""
    if name == "Contvars/VarInfo":
        return db.execute("SELECT v.id, v.data FROM member v JOIN member e ON v.parent = e.id JOIN member d "
                          "ON e.parent = d.id WHERE v.name = ? AND d.name = ? ORDER BY v.id LIMIT 1",
                          (b"VarInfo", b"Contvars")).fetchone()
    return db.execute("SELECT id, data FROM member WHERE name = ? ORDER BY id LIMIT 1", (name.encode(),)).fetchone()


def set_bytes(name, at, fmt, value):
    """An edit that packs `value` at byte `at` of the first record called `name`."""
    def edit(db):
        mid, data = first(db, name)
        data = bytearray(data)
        struct.pack_into(fmt, data, at, value)
        db.execute("UPDATE member SET data = ? WHERE id = ?", (bytes(data), mid))
    return edit


def set_text(name, text):
    def edit(db):
        mid, _ = first(db, name)
        db.execute("UPDATE member SET data = ? WHERE id = ?", (struct.pack("<i", len(text)) + text.encode(), mid))
    return edit


def duplicate(name):
    """A second member of the same name and instance: only a store whose unique index was
    dropped can hold it; the copy's estimates differ, so which one is read would matter."""
    def edit(db):
        db.execute("DROP INDEX member_key")
        db.execute("INSERT INTO member(parent, name, kind, instance, data, created) SELECT parent, name, kind, "
                   "instance, data, created FROM member WHERE id = ?", (first(db, name)[0],))
        set_bytes(name, 16, "<d", 0.5)(db)
    return edit


def set_kind(name, kind):
    def edit(db):
        db.execute("UPDATE member SET kind = ? WHERE id = ?", (kind, first(db, name)[0]))
    return edit


def drop_seal(db):
    db.execute("DROP TABLE store_seal")


def earlier_version(*edits):
    """A store as an earlier kav wrote it (no format mark, no seal table), after `edits`."""
    def edit(db):
        for e in edits:
            e(db)
        drop_seal(db)
        db.execute("PRAGMA user_version = 0")
    return edit


def wal_mode(db):
    db.execute("PRAGMA journal_mode=WAL").fetchall()


REF_STORES = {}

# Stores a HAZFIT step writes (kav-refstores keeps no baseline hazard): the script that writes
# `<base>.kst` into the reference folder (libname m).
FITTED_STORES = {
    "lung_cox_fitted": "proc hazfit data=kavhelp.lung store=m.lung_cox_fitted noprint;\n"
                       "  model time*status(1) = age sex;\nrun;\n",
    "veteran_strata": "proc hazfit data=kavhelp.veteran store=m.veteran_strata noprint;\n  strata celltype;\n"
                      "  model time*status(0) = karno age trt / ties=efron;\nrun;\n",
}


def ref_store(kav, base):
    """The path of the reference store `base`, written once into a folder of its own."""
    if base in FITTED_STORES:
        folder = REF_STORES.setdefault("fitted", tempfile.mkdtemp(prefix="kav-hostile-fitted-"))
        path = os.path.join(folder, base + ".kst")
        if not os.path.exists(path):
            with open(os.path.join(folder, base + ".kav"), "w", encoding="utf-8") as f:
                f.write("libname m '.';\n" + FITTED_STORES[base])
            proc = subprocess.run([kav, base + ".kav", "--quiet"], cwd=folder, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE, timeout=300, env=dict(os.environ, KAV_SAMPLES=SAMPLES))
            if proc.returncode != 0:
                raise RuntimeError(f"the store {base} was not written: " + proc.stderr.decode("utf-8", "replace"))
        return path
    if "folder" not in REF_STORES:
        refstores = os.environ.get("KAV_REFSTORES") or os.path.join(os.path.dirname(kav), "kav-refstores")
        folder = tempfile.mkdtemp(prefix="kav-hostile-stores-")
        proc = subprocess.run([refstores, os.path.join(ROOT, "data", "reference_fits.csv"), folder, "lung"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=300)
        if proc.returncode != 0:
            raise RuntimeError("kav-refstores failed: " + proc.stderr.decode("utf-8", "replace"))
        REF_STORES["folder"] = folder
    return os.path.join(REF_STORES["folder"], base + ".kst")


def make_stores(kav, cwd, stores):
    for path, (base, edit, reseal) in stores.items():
        full = os.path.join(cwd, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        shutil.copyfile(ref_store(kav, base), full)
        if edit is not None:
            db = sqlite3.connect(full)
            edit(db)
            db.commit()
            db.close()
        if reseal:
            seal(full)


COX, WEIBULL = "lung_cox_breslow", "lung_aft_weibull"
FITTED_COX, STRATIFIED = "lung_cox_fitted", "veteran_strata"


def set_first_stratum_time(value):
    """An edit that sets the first event time of the first stratum of StrataHazard (after the
    centre, the count of strata, the stratum's one value and its count of times)."""
    def edit(db):
        mid, data = first(db, "StrataHazard")
        data = bytearray(data)
        (length,) = struct.unpack_from("<i", data, 16)
        struct.pack_into("<d", data, 16 + 4 + length + 8, value)
        db.execute("UPDATE member SET data = ? WHERE id = ?", (bytes(data), mid))
    return edit


def delete_member(name):
    def edit(db):
        db.execute("DELETE FROM member WHERE id = ?", (first(db, name)[0],))
    return edit


def veteran_step(data="kavhelp.veteran", extra="", out="m.pe"):
    """A SURVROC step evaluating the stratified store's predicted survival (BRIER)."""
    return (f"libname m '.';\nproc survroc data={data} concordance brier(at=(30 90) se out={out});\n"
            f"  model time*status(0);\n  roc 'S' source=m.m;\n{extra}run;\n")


# Veteran rows in CSV: one of a cell type the stratified store does not know, one with none.
VETERAN_NEW_CELLTYPE = ("time,status,karno,age,trt,celltype\n" + "".join(
    f"{t},{s},{k},{a},{tr},{c}\n" for t, s, k, a, tr, c in
    [(72, 1, 60, 69, 1, "squamous"), (411, 1, 70, 64, 1, "squamous"), (10, 1, 20, 49, 2, "mesothelial"),
     (82, 1, 40, 69, 1, "smallcell"), (110, 0, 80, 68, 2, "adeno"), (100, 1, 70, 70, 2, ""),
     (25, 1, 30, 54, 1, "large"), (52, 1, 50, 61, 2, "smallcell"), (87, 0, 80, 48, 1, "large")]))
VETERAN_NO_CELLTYPE = "\n".join(",".join(r.split(",")[:5]) for r in VETERAN_NEW_CELLTYPE.splitlines()) + "\n"


def source_step(store="m.m", restore=False, extra=""):
    """A SURVROC step on lung with the store as its ROC SOURCE= (or RESTORE=) and the age."""
    head = "libname m '.';\nproc survroc data=kavhelp.lung concordance=harrell"
    if restore:
        return head + f" restore={store};\n  model time*status(1);\n{extra}run;\n"
    return head + f";\n  model time*status(1);\n  roc 'S' source={store};\n{extra}run;\n"


FAILS = r"(?s){}.*ERROR: \(1054-386\) The model store M\.M named by {}= could not be used"

STORE_CASES = [
    # ---- stores whose records a reader must not believe (each sealed again after the edit)
    ("NaN estimate (SOURCE=)", {"s.kav": source_step()}, [], 1, FAILS.format(r"estimate 1 is NaN", "SOURCE"),
     {"stores": {"m.kst": (COX, set_bytes("Parameters", 16, "<d", float("nan")), True)}}),
    ("infinite estimate (RESTORE=)", {"s.kav": source_step(restore=True)}, [], 1,
     FAILS.format(r"estimate 2 is infinity", "RESTORE"),
     {"stores": {"m.kst": (COX, set_bytes("Parameters", 24, "<d", float("inf")), True)}}),
    ("NaN covariance element", {"s.kav": source_step(restore=True)}, [], 1,
     FAILS.format(r"covariance element 2 is NaN", "RESTORE"),
     {"stores": {"m.kst": (COX, set_bytes("Covariance", 24, "<d", float("nan")), True)}}),
    ("negative variance", {"s.kav": source_step()}, [], 1,
     FAILS.format(r"the variance of parameter 1 is negative", "SOURCE"),
     {"stores": {"m.kst": (COX, set_bytes("Covariance", 16, "<d", -1.0), True)}}),
    ("CreatedBy against Distribution", {"s.kav": source_step()}, [], 1,
     FAILS.format(r"distribution code 4 \(an AFT model\) contradicts CreatedBy \"PROC HAZFIT\"", "SOURCE"),
     {"stores": {"m.kst": (WEIBULL, set_text("CreatedBy", "PROC HAZFIT"), True)}}),
    ("distribution code out of range", {"s.kav": source_step()}, [], 1,
     FAILS.format(r"the distribution code is 7, outside 0\.\.4", "SOURCE"),
     {"stores": {"m.kst": (WEIBULL, set_bytes("Distribution", 0, "<i", 7), True)}}),
    ("AFT scale not finite", {"s.kav": source_step(restore=True)}, [], 1,
     FAILS.format(r"the scale is NaN", "RESTORE"),
     {"stores": {"m.kst": (WEIBULL, set_bytes("Distribution", 4, "<d", float("nan")), True)}}),
    ("duplicate member", {"s.kav": source_step()}, [], 1,
     FAILS.format(r"Parameters is stored twice", "SOURCE"),
     {"stores": {"m.kst": (COX, duplicate("Parameters"), True)}}),
    ("member of the wrong kind", {"s.kav": source_step()}, [], 1,
     FAILS.format(r"Index is a directory, not a record", "SOURCE"),
     {"stores": {"m.kst": (WEIBULL, set_kind("Index", 4), True)}}),
    ("member of an unknown kind", {"s.kav": source_step()}, [], 1,
     FAILS.format(r"Contvars/age is a member of unknown kind 99", "SOURCE"),
     {"stores": {"m.kst": (COX, set_kind("age", 99), True)}}),
    ("continuous standardisation not finite", {"s.kav": source_step()}, [], 1,
     FAILS.format(r"standardisation \(centre inf", "SOURCE"),
     {"stores": {"m.kst": (COX, set_bytes("Contvars/VarInfo", 4 + 96, "<d", float("inf")), True)}}),
    # ---- an edit the seal catches: a plausible estimate is still not the model that was fitted
    ("an estimate edited after writing", {"s.kav": source_step()}, [], 1,
     FAILS.format(r"contents do not match their seal", "SOURCE"),
     {"stores": {"m.kst": (COX, set_bytes("Parameters", 16, "<d", 0.02), False)}}),
    ("the kind of model edited after writing", {"s.kav": source_step()}, [], 1,
     FAILS.format(r"contents do not match their seal", "SOURCE"),
     {"stores": {"m.kst": (WEIBULL, set_text("CreatedBy", "PROC HAZFIT"), False)}}),
    ("a sealed store whose seal was removed", {"s.kav": source_step()}, [], 1,
     FAILS.format(r"the item store m\.m \(\./m\.kst\) is damaged: it is marked as sealed but its seal is missing", "SOURCE"),
     {"stores": {"m.kst": (COX, drop_seal, False)}}),
    # ---- a store of an earlier version (no mark, no seal): read unverified, with a warning, and
    # its records still checked
    ("a store of an earlier version (SOURCE=)", {"s.kav": source_step()}, [], 0,
     r"WARNING: \(1054-387\) The model store M\.M was written by an earlier version of kav and carries no seal",
     {"stores": {"m.kst": (COX, earlier_version(), False)}}),
    ("a store of an earlier version (RESTORE=)", {"s.kav": source_step(restore=True)}, [], 0,
     r"WARNING: \(1054-387\) The model store M\.M was written by an earlier version",
     {"stores": {"m.kst": (WEIBULL, earlier_version(), False)}}),
    ("a store of an earlier version with a NaN estimate", {"s.kav": source_step()}, [], 1,
     FAILS.format(r"1054-387.*estimate 1 is NaN", "SOURCE"),
     {"stores": {"m.kst": (COX, earlier_version(set_bytes("Parameters", 16, "<d", float("nan"))), False)}}),
    # ---- a Cox store written without the baseline hazard has no predicted survival
    ("BRIER of a Cox store without the baseline hazard",
     {"s.kav": "libname m '.';\nproc survroc data=kavhelp.lung concordance brier(at=(180 365) se out=m.pe);\n"
               "  model time*status(1);\n  roc 'S' source=m.m;\n  roc 'Age' pred=age;\nrun;\n"}, [], 0,
     r"WARNING: \(1054-508\) BRIER: the model store M\.M keeps no baseline hazard(?s:.*)1054-509\)",
     {"stores": {"m.kst": (COX, None, False)}, "absent": ["pe.csv"]}),
    # ---- the baseline hazards a HAZFIT store keeps (one, or one per stratum), damaged under a
    # valid seal
    ("a baseline hazard whose centre is not a number", {"s.kav": source_step()}, [], 1,
     FAILS.format(r"the centre is NaN, not a finite number \(member M\.M/BaseHazard\)", "SOURCE"),
     {"stores": {"m.kst": (FITTED_COX, set_bytes("BaseHazard", 0, "<d", float("nan")), True)}}),
    ("a baseline hazard whose event times go back", {"s.kav": source_step()}, [], 1,
     FAILS.format(r"event time 2 is 0, not after the one before \(member M\.M/BaseHazard\)", "SOURCE"),
     {"stores": {"m.kst": (FITTED_COX, set_bytes("BaseHazard", 24, "<d", 0.0), True)}}),
    ("a stratified store without its strata's baseline hazards", {"s.kav": veteran_step()}, [], 1,
     FAILS.format(r"the baseline hazards of the strata of celltype are missing \(member M\.M/StrataHazard\)", "SOURCE"),
     {"stores": {"m.kst": (STRATIFIED, delete_member("StrataHazard"), True)}}),
    ("a stratified store that names no STRATA variable", {"s.kav": veteran_step()}, [], 1,
     FAILS.format(r"the count of STRATA variables is 0.*\(member M\.M/Strata\)", "SOURCE"),
     {"stores": {"m.kst": (STRATIFIED, set_bytes("Strata", 0, "<i", 0), True)}}),
    ("per-stratum baseline hazards in a store without strata", {"s.kav": veteran_step()}, [], 1,
     FAILS.format(r"the store names no STRATA variables \(member M\.M/StrataHazard\)", "SOURCE"),
     {"stores": {"m.kst": (STRATIFIED, delete_member("Strata"), True)}}),
    ("a stratified store with no strata", {"s.kav": veteran_step()}, [], 1,
     FAILS.format(r"a count of 0 strata \(member M\.M/StrataHazard\)", "SOURCE"),
     {"stores": {"m.kst": (STRATIFIED, set_bytes("StrataHazard", 8, "<q", 0), True)}}),
    ("a stratum's event time that is not a number", {"s.kav": veteran_step()}, [], 1,
     FAILS.format(r"event time 1 of stratum 1 is NaN, not after the one before \(member M\.M/StrataHazard\)", "SOURCE"),
     {"stores": {"m.kst": (STRATIFIED, set_first_stratum_time(float("nan")), True)}}),
    # ---- a stratified store on data it cannot place in its strata
    ("BRIER of a stratified store: a stratum it does not know, a missing one",
     {"s.kav": veteran_step(data="'v.csv'"), "v.csv": VETERAN_NEW_CELLTYPE}, [], 0,
     r"WARNING: \(1054-880\) BRIER: 2 observations have a stratum that the model store M\.M does not know "
     r"\(the first: celltype=mesothelial in observation 3\)", {"stores": {"m.kst": (STRATIFIED, None, False)}}),
    ("BRIER of a stratified store on data without its STRATA variable",
     {"s.kav": veteran_step(data="'v.csv'"), "v.csv": VETERAN_NO_CELLTYPE}, [], 1,
     r"ERROR: \(1054-881\) BRIER: the model store M\.M is stratified by celltype, but the data set .*v\.csv.* has no "
     r"variable celltype", {"stores": {"m.kst": (STRATIFIED, None, False)}, "absent": ["pe.csv"]}),
    # ---- a source that cannot be used fails the run, whatever the reason; none may hang
    ("the only source does not exist", {"s.kav": source_step()}, [], 1,
     FAILS.format(r"1054-312\) The model store M\.M was not found", "SOURCE")),
    ("the only source is a CSV file", {"s.kav": source_step(), "m.kst": GOOD_CSV}, [], 1,
     FAILS.format(r"M\.M is not a model store", "SOURCE")),
    ("the only source is a folder", {"s.kav": source_step(), "m.kst/": None}, [], 1,
     FAILS.format(r"is a directory", "SOURCE")),
    ("the only source is a FIFO", {"s.kav": source_step()}, [], 1,
     FAILS.format(r"is not a regular file", "SOURCE"), {"fifos": ["m.kst"]}),
    ("the only source is /dev/zero", {"s.kav": source_step()}, [], 1,
     FAILS.format(r"is not a regular file", "SOURCE"), {"links": {"m.kst": "/dev/zero"}}),
    ("RESTORE= of a FIFO", {"s.kav": source_step(restore=True)}, [], 1,
     FAILS.format(r"is not a regular file", "RESTORE"), {"fifos": ["m.kst"]}),
    ("an unusable source beside a good one: the good one is evaluated, the run fails",
     {"s.kav": source_step(extra="  roc 'Age' pred=age;\n")}, ["--json", "r.json"], 1,
     FAILS.format(r"was not found", "SOURCE"), {"present": ["r.json"]}),
    # ---- a store name no step could read is not written
    ("STORE= with a reserved member name",
     {"s.kav": "libname m '.';\nproc hazfit data=kavhelp.lung store=m.profile;\n  model time*status(1) = age;\nrun;\n"},
     [], 2, r"STORE=m\.profile: PROFILE is a reserved member name", {"absent": ["profile.kst"]}),
    # ---- read-only reading
    ("a WAL-mode store in a read-only folder is read, nothing is created beside it",
     {"s.kav": "libname m 'ro';\n" + source_step().split("\n", 1)[1]}, [], 0, None,
     {"stores": {"ro/m.kst": (COX, wal_mode, False)}, "readonly": ["ro"],
      "absent": ["ro/m.kst-wal", "ro/m.kst-shm", "ro/m.kst-journal"]}),
]


# A sanitizer build (KAV_SANITIZED=1 from CMake, or ASAN_OPTIONS set) cannot run under an
# address-space limit and runs many times slower.
SANITIZED = os.environ.get("KAV_SANITIZED") == "1" or "ASAN_OPTIONS" in os.environ


def limit_address_space(mb):
    """A preexec function that bounds the address space of the child to mb megabytes."""
    if not mb or SANITIZED:
        return None
    size = mb * 1024 * 1024
    return lambda: resource.setrlimit(resource.RLIMIT_AS, (size, size))


def run_kav(kav, cwd, args, env, stdout_path=None, timeout=300, address_space_mb=None):
    out = open(stdout_path, "w") if stdout_path else subprocess.DEVNULL

    def limit():
        if address_space_mb:
            size = address_space_mb * 1024 * 1024
            resource.setrlimit(resource.RLIMIT_AS, (size, size))

    try:
        return subprocess.run([kav] + args, cwd=cwd, env=env, stdout=out, stderr=subprocess.PIPE,
                              timeout=timeout, preexec_fn=limit_address_space(address_space_mb))
    finally:
        if stdout_path:
            out.close()


def runs_within(kav, mb):
    """True when kav starts under an address-space limit of `mb` MB (a sanitizer build, which
    reserves terabytes of shadow memory, does not)."""
    proc = subprocess.run([kav, "--version"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                          preexec_fn=limit_address_space(mb))
    return proc.returncode == 0


def leftovers(cwd, tmpdir):
    found = []
    for base, dirs, files in os.walk(cwd):
        found += [os.path.join(base, f) for f in files + dirs if ".kav-" in f]
    found += [os.path.join(tmpdir, f) for f in os.listdir(tmpdir)]
    return found


def snapshot(cwd, names):
    got = {}
    for n in names:
        p = os.path.join(cwd, n)
        got[n] = open(p, "rb").read() if os.path.isfile(p) else None
    return got


def sane(proc, name, failures):
    """The run ended by itself with 0, 1 or 2 and no sanitizer report."""
    err = proc.stderr.decode("utf-8", "replace")
    if proc.returncode not in (0, 1, 2):
        failures.append(f"{name}: exit status {proc.returncode}\n{err[-2000:]}")
        return None
    if "Sanitizer" in err or "runtime error:" in err:
        failures.append(f"{name}: sanitizer report\n{err[-2000:]}")
        return None
    return err


def setup(cwd, files, links):
    for path, content in files.items():
        full = os.path.join(cwd, path)
        if path.endswith("/"):
            os.makedirs(full, exist_ok=True)
            continue
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(content if isinstance(content, bytes) else content.encode())
    for link, target in links.items():
        os.symlink(target, os.path.join(cwd, link))


def base_env(tmpdir):
    env = dict(os.environ, KAV_SAMPLES=SAMPLES, TMPDIR=tmpdir)
    env.pop("KAV_FAULT_WRITE", None)
    return env




def table_case(kav, case, failures):
    name, files, args, want_exit, pattern = case[:5]
    opt = case[5] if len(case) > 5 else {}
    if SANITIZED and opt.get("heavy"):
        return
    timeout = opt.get("timeout", 300) * (10 if SANITIZED else 1)
    address_space_mb = None if SANITIZED else opt.get("address_space_mb")
    with tempfile.TemporaryDirectory() as top:
        cwd, tmpdir = os.path.join(top, "run"), os.path.join(top, "tmp")
        os.makedirs(cwd)
        os.makedirs(tmpdir)
        setup(cwd, files, opt.get("links", {}))
        make_stores(kav, cwd, opt.get("stores", {}))
        for fifo in opt.get("fifos", []):
            os.mkfifo(os.path.join(cwd, fifo))
        for folder in opt.get("readonly", []):
            os.chmod(os.path.join(cwd, folder), 0o555)
        keep = snapshot(cwd, opt.get("unchanged", []))
        quiet = [] if opt.get("stdout") else ["--quiet"]
        mb = address_space_mb
        if mb and not runs_within(kav, mb):
            print(f"{name}: skipped, kav does not start within {mb} MB of address space")
            return
        try:
            proc = run_kav(kav, cwd, [opt.get("script", "s.kav")] + quiet + args, base_env(tmpdir),
                           opt.get("stdout"), timeout, address_space_mb)
        except subprocess.TimeoutExpired:
            failures.append(f"{name}: still running after {timeout} s")
            return
        finally:
            for folder in opt.get("readonly", []):
                os.chmod(os.path.join(cwd, folder), 0o755)
        err = sane(proc, name, failures)
        if err is None:
            return
        if want_exit is not None and proc.returncode != want_exit:
            failures.append(f"{name}: exit status {proc.returncode}, expected {want_exit}\n{err[-2000:]}")
        if pattern and not re.search(pattern, err):
            failures.append(f"{name}: no message matching /{pattern}/ in\n{err[-2000:]}")
        if opt.get("not_matching") and re.search(opt["not_matching"], err):
            failures.append(f"{name}: a message matching /{opt['not_matching']}/ in\n{err[-2000:]}")
        if proc.returncode != 0 and not err.strip():
            failures.append(f"{name}: a failed run without any message")
        for line in err.splitlines():
            if len(line) > 2300:
                failures.append(f"{name}: a message of {len(line)} characters")
        if snapshot(cwd, opt.get("unchanged", [])) != keep:
            failures.append(f"{name}: a file that must stay unchanged was changed")
        for a in opt.get("present", []):
            if not os.path.isfile(os.path.join(cwd, a)):
                failures.append(f"{name}: {a} was not written")
        for a in opt.get("absent", []):
            if os.path.exists(os.path.join(cwd, a)):
                failures.append(f"{name}: {a} exists, but must not")
        for d, names in opt.get("files_in", {}).items():
            got = sorted(os.listdir(os.path.join(cwd, d)))
            if got != sorted(names):
                failures.append(f"{name}: {d} holds {got}, expected {sorted(names)}")
        left = [p for p in leftovers(cwd, tmpdir) if not p.endswith(".kav-AbC123")]
        if left:
            failures.append(f"{name}: left behind {left}")


# ---- failing writes over every output kind

FAULT_SCRIPT = """libname out 'lib';
proc sort data=kavhelp.lung out=out.sorted; by age; run;
proc survroc data=kavhelp.lung rocoptions(method=ipcw auc at=(180 365) outroc=out.roc) plots=roc;
  model time*status(1);
  roc 'Age' pred=age;
run;
proc survroc data=kavhelp.lung rocoptions(method=ipcw outauc=out.auc);
  model time*status(1);
  roc 'Age' pred=age;
run;
"""
FAULT_TARGETS = ["lib/sorted.csv", "lib/auc.csv", "lib/roc.csv", "r.html", "r.json", "r.log", "r.lst",
                 "svg/1-ROCPanel.svg"]


def fail_each_write(label, kind, why, limit, run, check, failures):
    """Fails the n-th write of run(KAV_FAULT_WRITE value) for n = 1, 2, ... until a run needs
    fewer writes and ends with 0. Every failing run must exit 1 with `why` on standard error,
    then check(label, stderr) looks at what it left. Returns how many runs failed; None when a
    run was not sane or there were more than `limit`."""
    n = failed = 0
    while True:
        n += 1
        this = f"{label}write {n} fails ({kind})"
        proc = run(f"{n}:{kind}")
        err = sane(proc, this, failures)
        if err is None:
            return None
        if proc.returncode == 0:
            return failed
        failed += 1
        if proc.returncode != 1 or why not in err:
            failures.append(f"{this}: exit {proc.returncode}, expected 1 and '{why}'\n{err[-1500:]}")
        check(this, err)
        if n > limit:
            failures.append(f"{label}more than {limit} writes in the fault run")
            return None


def fault_cases(kav, failures):
    """Fails the n-th write of a whole run for n = 1, 2, ... until the run needs fewer writes,
    as an I/O error and as a full disk. Each failing run must exit 1 with a message naming the
    failure, leave no temporary file, and leave every existing output file unchanged."""
    with tempfile.TemporaryDirectory() as top:
        cwd, tmpdir = os.path.join(top, "run"), os.path.join(top, "tmp")
        os.makedirs(os.path.join(cwd, "lib"))
        os.makedirs(os.path.join(cwd, "svg"))
        os.makedirs(tmpdir)
        setup(cwd, {"s.kav": FAULT_SCRIPT}, {})
        args = ["s.kav", "--html", "r.html", "--json", "r.json", "--log", "r.log", "--listing", "r.lst",
                "--svg-dir", "svg"]
        for t in FAULT_TARGETS:
            with open(os.path.join(cwd, t), "w") as f:
                f.write("the previous version of " + t + "\n")
        before = snapshot(cwd, FAULT_TARGETS)
        for kind, why in (("eio", "Input/output error"), ("enospc", "No space left on device")):
            def check(label, err):
                left = leftovers(cwd, tmpdir)
                if left:
                    failures.append(f"{label}: left behind {left}")
                now = snapshot(cwd, FAULT_TARGETS)
                for t in FAULT_TARGETS:
                    # A failed write leaves its own file as it was; files written completely before it
                    # are new, whole versions (they never hold a part).
                    if now[t] != before[t] and not complete(cwd, t):
                        failures.append(f"{label}: {t} holds a partial file")

            failed_runs = fail_each_write(
                "", kind, why, 200, lambda fault: run_kav(kav, cwd, args, dict(base_env(tmpdir), KAV_FAULT_WRITE=fault)),
                check, failures)
            if failed_runs is None:
                return
            if failed_runs < len(FAULT_TARGETS):
                failures.append(f"only {failed_runs} writes were failed ({kind}): not every output was reached")


def complete(cwd, t):
    text = open(os.path.join(cwd, t), "rb").read()
    if t.endswith(".json"):
        return text.rstrip().endswith(b"}")
    if t.endswith(".html"):
        return text.rstrip().endswith(b"</html>")
    if t.endswith(".svg"):
        return text.rstrip().endswith(b"</svg>")
    return text.endswith(b"\n")


# ---- model stores: links and failing writes

FITS = os.path.join(ROOT, "data", "reference_fits.csv")
STORE_SCRIPT = """libname m 'out';
proc survroc data=kavhelp.lung concordance=harrell;
  model time*status(1);
  roc 'Cox' source=m.lung_cox_breslow;
  roc 'AFT' source=m.lung_aft_weibull;
run;
"""


def store_complete(path):
    """A whole store: SQLite finds no fault, and it has its tag and members."""
    try:
        db = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
        try:
            ok = db.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
            tags = db.execute("SELECT count(*) FROM store_tag").fetchone()[0]
            members = db.execute("SELECT count(*) FROM member").fetchone()[0]
            return ok and tags == 1 and members > 10
        finally:
            db.close()
    except sqlite3.Error:
        return False


def store_cases(kav, failures):
    """kav-refstores writes the lung stores: a link where a store goes is replaced (its target
    untouched); the n-th write failing (n = 1, 2, ... until the run needs fewer writes, as an
    I/O error and as a full disk, over older stores of those names and into an empty
    directory) ends with status 1 and the reason, leaves no temporary file, and every store is
    either its older self or whole; kav then scores the stores."""
    refstores = os.environ.get("KAV_REFSTORES") or os.path.join(os.path.dirname(kav), "kav-refstores")
    if not os.path.isfile(refstores):
        failures.append(f"stores: no kav-refstores at {refstores}")
        return
    with tempfile.TemporaryDirectory() as top:
        cwd, tmpdir = os.path.join(top, "run"), os.path.join(top, "tmp")
        out = os.path.join(cwd, "out")
        os.makedirs(out)
        os.makedirs(tmpdir)
        env = base_env(tmpdir)
        setup(cwd, {"victim.txt": "precious\n", "s.kav": STORE_SCRIPT}, {"out/lung_cox_breslow.kst": "../victim.txt"})
        proc = run_kav(refstores, cwd, [FITS, "out", "lung"], env)
        err = sane(proc, "stores: link at a store", failures)
        if err is None:
            return
        target = os.path.join(out, "lung_cox_breslow.kst")
        if proc.returncode != 0 or os.path.islink(target) or not store_complete(target):
            failures.append(f"stores: a link where a store goes: exit {proc.returncode}, the store not written\n{err}")
        if open(os.path.join(cwd, "victim.txt")).read() != "precious\n":
            failures.append("stores: the target of a link where a store goes was written")
        names = sorted(os.listdir(out))
        if len(names) < 6 or not all(store_complete(os.path.join(out, n)) for n in names):
            failures.append(f"stores: the good run wrote {names}")
            return
        for kind, why, fresh in (("eio", "Input/output error", False), ("enospc", "No space left on device", False),
                                 ("eio", "Input/output error", True)):
            before = {}

            def run(fault):
                if fresh:
                    for f in os.listdir(out):
                        os.remove(os.path.join(out, f))
                before.clear()
                before.update({f: open(os.path.join(out, f), "rb").read() for f in os.listdir(out)})
                return run_kav(refstores, cwd, [FITS, "out", "lung"], dict(env, KAV_FAULT_WRITE=fault))

            def check(label, err):
                if ".kst" not in err:
                    failures.append(f"{label}: the message does not name the store\n{err[-1500:]}")
                left = leftovers(cwd, tmpdir)
                if left:
                    failures.append(f"{label}: left behind {left}")
                for f in os.listdir(out):
                    p = os.path.join(out, f)
                    if open(p, "rb").read() != before.get(f) and not store_complete(p):
                        failures.append(f"{label}: {f} is a partial store")

            where = f"stores{', empty directory' if fresh else ''}: "
            failed_runs = fail_each_write(where, kind, why, 500, run, check, failures)
            if failed_runs is None:
                return
            if failed_runs < 6:
                failures.append(f"{where}only {failed_runs} writes were failed ({kind}): not every store was reached")
            print(f"{where}{failed_runs} runs with a failing write ({kind})")
        proc = run_kav(kav, cwd, ["s.kav", "--quiet"], env)
        err = sane(proc, "stores: scoring the stores", failures)
        if err is not None and proc.returncode != 0:
            failures.append(f"stores: the stores written last do not score: exit {proc.returncode}\n{err[-1500:]}")


# ---- termination signals

def signal_cases(kav, failures):
    """SIGTERM and SIGINT during a long step end the run at once by that signal, with the
    WORK directory and every temporary file removed; SIGKILL leaves no file that a later run
    reads as a data set."""
    long_step = ("proc survroc data=kavhelp.lung concordance=uno(se nsamples=10000000) "
                 "rocoptions(method=ipcw outauc=lib.auc);\n  model time*status(1);\n"
                 + "".join(f"  roc 'p{i}' pred=age;\n" for i in range(50)) + "run;\n")
    script = "libname lib 'lib';\n" + long_step
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGKILL):
        with tempfile.TemporaryDirectory() as top:
            cwd, tmpdir = os.path.join(top, "run"), os.path.join(top, "tmp")
            os.makedirs(os.path.join(cwd, "lib"))
            os.makedirs(tmpdir)
            setup(cwd, {"s.kav": script}, {})
            p = subprocess.Popen([kav, "s.kav", "--quiet", "--html", "r.html"], cwd=cwd, env=base_env(tmpdir),
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            # Wait until the run has its WORK directory, then a little longer.
            deadline = time.time() + 30
            while not os.listdir(tmpdir) and time.time() < deadline and p.poll() is None:
                time.sleep(0.02)
            time.sleep(0.5)
            if p.poll() is not None:
                failures.append(f"{sig.name}: the long step ended before the signal")
                continue
            p.send_signal(sig)
            try:
                _, err = p.communicate(timeout=30)
            except subprocess.TimeoutExpired:
                p.kill()
                failures.append(f"{sig.name}: the run did not end")
                continue
            if p.returncode != -sig:
                failures.append(f"{sig.name}: ended with {p.returncode}, not by the signal")
            names = os.listdir(os.path.join(cwd, "lib"))
            if any(n.lower().endswith(".csv") for n in names):
                failures.append(f"{sig.name}: a data set was left: {names}")
            if sig != signal.SIGKILL:
                left = leftovers(cwd, tmpdir)
                if left:
                    failures.append(f"{sig.name}: left behind {left}")
                if b"temporary files removed" not in err:
                    failures.append(f"{sig.name}: no word on standard error")


# ---- leftovers of a killed run

def leftover_cases(kav, failures):
    """A run killed with SIGKILL leaves its WORK directory; the next run that starts removes
    it, and the next run that writes into a library removes the temporary files a dead run
    left there. Paths of live runs (a live pid, or a lock a live process holds), paths without
    a pid, and links stay."""
    script = "libname lib 'lib';\n" + lung("rocoptions(method=ipcw outauc=lib.auc)")
    long_step = ("proc survroc data=kavhelp.lung concordance=uno(se nsamples=10000000);\n"
                 "  model time*status(1);\n  roc pred=age;\nrun;\n")
    with tempfile.TemporaryDirectory() as top:
        cwd, tmpdir = os.path.join(top, "run"), os.path.join(top, "tmp")
        lib = os.path.join(cwd, "lib")
        os.makedirs(lib)
        os.makedirs(tmpdir)
        setup(cwd, {"long.kav": long_step, "s.kav": script, "victim/keep": "precious\n"}, {})
        p = subprocess.Popen([kav, "long.kav", "--quiet"], cwd=cwd, env=base_env(tmpdir),
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 30
        while not os.listdir(tmpdir) and time.time() < deadline and p.poll() is None:
            time.sleep(0.02)
        p.kill()
        p.wait()
        killed = os.listdir(tmpdir)
        if not any(re.fullmatch(rf"kav-work-{p.pid}-[A-Za-z0-9]{{6}}", n) for n in killed):
            failures.append(f"leftovers: the killed run left {killed}, not its WORK directory")
            return
        dead, live = p.pid, os.getpid()
        stay = [f".roc.csv.kav-{live}-AbC123", ".old.csv.kav-AbC123", f".held.csv.kav-{dead}-AbC123",
                f".link.csv.kav-{dead}-AbC123"]
        gone = [f".auc.csv.kav-{dead}-AbC123", f".m.kst.kav-{dead}-x9Y8z7"]
        for n in stay[:3] + gone:
            with open(os.path.join(lib, n), "w") as f:
                f.write("a part of something\n")
        os.symlink(os.path.join(cwd, "victim", "keep"), os.path.join(lib, stay[3]))
        os.makedirs(os.path.join(tmpdir, f"kav-work-{live}-AbC123"))
        held = open(os.path.join(lib, stay[2]))
        fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        # An hour later (the removal leaves alone what changed in the last seconds).
        then = time.time() - 3600
        for d in (lib, tmpdir):
            for n in os.listdir(d):
                os.utime(os.path.join(d, n), (then, then), follow_symlinks=False)
        try:
            proc = run_kav(kav, cwd, ["s.kav", "--quiet"], base_env(tmpdir))
        finally:
            held.close()
        err = sane(proc, "leftovers: the next run", failures)
        if err is None:
            return
        if proc.returncode != 0:
            failures.append(f"leftovers: the next run ended with {proc.returncode}\n{err[-1500:]}")
        names = set(os.listdir(lib))
        for n in gone:
            if n in names:
                failures.append(f"leftovers: {n} of the dead run is still there")
        for n in stay:
            if n not in names:
                failures.append(f"leftovers: {n} was removed, but it is not provably a dead run's")
        if "auc.csv" not in names:
            failures.append("leftovers: the next run did not write lib/auc.csv")
        if open(os.path.join(cwd, "victim", "keep")).read() != "precious\n":
            failures.append("leftovers: the target of a link was changed")
        if sorted(os.listdir(tmpdir)) != [f"kav-work-{live}-AbC123"]:
            failures.append(f"leftovers: the temporary directory holds {sorted(os.listdir(tmpdir))}")


def main():
    kav = os.path.abspath(sys.argv[1])
    only = sys.argv[2] if len(sys.argv) > 2 else ""
    failures = []
    for case in CASES + STORE_CASES:
        if only in case[0]:
            table_case(kav, case, failures)
    for folder in REF_STORES.values():
        shutil.rmtree(folder, ignore_errors=True)
    if only in "failing writes":
        fault_cases(kav, failures)
    if only in "signals":
        signal_cases(kav, failures)
    if only in "stores":
        store_cases(kav, failures)
    if only in "leftovers":
        leftover_cases(kav, failures)
    for f in failures:
        print("FAIL", f, "\n")
    print(f"{len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
