#!/usr/bin/env python3
"""The DATA step and input data set options against values worked out by hand.

usage: datastep_check.py KAV

1. The recipes of docs/datastep.md, extracted from the page (each fenced block after a
   `<!-- recipe: name -->` line) and run as written; their output data sets are compared with
   the same derivation done here in Python from the CSV files, and their tables with the
   equivalent analysis (NEGATE for a reversed predictor, a filtered copy for WHERE=).
2. A table of cases on a four-row data set: every operator and function on present and missing
   values, conditions, blocks, filters (one that keeps nothing), KEEP/DROP/RENAME and data set
   options, with the expected column written out by hand; the notes counting missing results;
   and errors (types, assignments), which must write nothing.
3. Variables a DATA step derives, used as time, predictor, FREQ and BY variables of a procedure,
   give the same tables as the same columns prepared here (and the format the step attaches to
   the BY variable shows in the BY values).
"""
import csv
import json
import math
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
SAMPLES = os.environ.get("KAV_SAMPLES", os.path.join(ROOT, "data", "kavhelp"))
DOC = os.path.join(ROOT, "docs", "datastep.md")

M = None  # a missing value in the expected columns

FAILURES = []


def fail(what):
    FAILURES.append(what)
    print("FAIL:", what)


def run(kav, tmp, text):
    """Runs TEXT in TMP; returns (exit status, stderr, log lines, tables)."""
    with open(os.path.join(tmp, "s.kav"), "w", encoding="utf-8") as f:
        f.write(text)
    out = os.path.join(tmp, "out.json")
    if os.path.exists(out):
        os.remove(out)
    p = subprocess.run([kav, "s.kav", "--json", "out.json", "--quiet"], cwd=tmp,
                       env=dict(os.environ, KAV_SAMPLES=SAMPLES), capture_output=True, text=True,
                       timeout=300)
    doc = {"log": [], "tables": []}
    if os.path.exists(out):
        with open(out, encoding="utf-8") as f:
            doc = json.load(f)
    return p.returncode, p.stderr, [m["text"] for m in doc["log"]], doc["tables"]


def read_csv(path):
    with open(path, newline="", encoding="utf-8") as f:
        rows = list(csv.reader(f))
    return rows[0], rows[1:]


def num(text):
    return None if text in ("", ".") else float(text)


def same(a, b):
    if a is None or b is None:
        return a is None and b is None
    if isinstance(a, str) or isinstance(b, str):
        return a == b
    return a == b or math.isclose(a, b, rel_tol=1e-13, abs_tol=1e-13)


def column(path, name, text=False):
    head, rows = read_csv(path)
    j = [h.lower() for h in head].index(name.lower())
    return [r[j] if text else num(r[j]) for r in rows]


def lung():
    head, rows = read_csv(os.path.join(SAMPLES, "lung.csv"))
    head = [h.replace(".", "_") for h in head]
    return [{h: num(v) for h, v in zip(head, r)} for r in rows]


def round_half_away(x, unit):
    q = x / unit
    r = math.floor(abs(q) + 0.5 + 1e-12)
    return math.copysign(r, q) * unit


def tables_rows(tables, name):
    return [t["rows"] for t in tables if t["name"] == name]


# ---- 1. the recipes of the documentation ----

TRIAL_CSV = ("id,relapse,relapse_time,death,death_time\n"
             "1,1,100,1,300\n"    # both: the earlier time, 100
             "2,0,250,1,250\n"    # death only
             "3,1,50,0,400\n"     # relapse only
             "4,0,500,0,500\n"    # neither: censored at 500
             "5,,,1,80\n")        # no relapse recorded: death at 80
TRIAL_EXPECTED = {"efs_event": [1, 1, 1, 0, 1], "efs_time": [100, 250, 50, 500, 80]}


def recipes():
    text = open(DOC, encoding="utf-8").read()
    found = re.findall(r"<!-- recipe: (\w+) -->\s*```\n(.*?)```", text, re.S)
    return dict(found)


def check_recipes(kav):
    rec = recipes()
    want = {"reverse", "units", "recode", "composite", "where"}
    if set(rec) != want:
        fail(f"the documentation's recipes are {sorted(rec)}, expected {sorted(want)}")
        return
    rows = lung()
    # Each recipe runs as written; a step after it copies its WORK data set to a file.
    copies = {"reverse": "lungr", "units": "lungm", "recode": "lungc", "composite": "efs"}
    results = {}
    for name, script in rec.items():
        with tempfile.TemporaryDirectory() as tmp:
            with open(os.path.join(tmp, "trial.csv"), "w") as f:
                f.write(TRIAL_CSV)
            extra = f"data 'copy.csv';\n  set work.{copies[name]};\nrun;\n" if name in copies else ""
            rc, err, log, tables = run(kav, tmp, script + extra)
            if rc != 0:
                fail(f"recipe {name}: exit status {rc}\n{err}")
                continue
            path = os.path.join(tmp, "copy.csv")
            results[name] = (log, tables, {h: column(path, h, text=h == "agegrp")
                                           for h in read_csv(path)[0]} if name in copies else None)

    if "reverse" in results:
        log, tables, cols = results["reverse"]
        expect = [None if r["ph_karno"] is None else -r["ph_karno"] for r in rows]
        if not all(same(a, b) for a, b in zip(cols["neg_karno"], expect)):
            fail("recipe reverse: neg_karno is not -ph_karno")
        nmiss = sum(r["ph_karno"] is None for r in rows)
        if not any(m.endswith(f"by an operation on a missing value: {nmiss} time(s).") for m in log):
            fail(f"recipe reverse: no note counting the {nmiss} missing scores: {log}")
        with tempfile.TemporaryDirectory() as tmp:
            rc, err, _, negated = run(kav, tmp, "proc survroc data=kavhelp.lung concordance;\n"
                                      "  model time*status(1);\n"
                                      "  roc 'Karnofsky (reversed)' pred=ph_karno / negate;\nrun;\n")
        if rc != 0 or tables_rows(negated, "Concordance") != tables_rows(tables, "Concordance"):
            fail("recipe reverse: the concordance differs from PRED=ph_karno / NEGATE")
    if "units" in results:
        _, _, cols = results["units"]
        if cols["months"] != [r["time"] / 30.4375 for r in rows]:
            fail("recipe units: months is not time / 30.4375")
        if not all(same(a, round_half_away(r["time"] / 365.25, 0.01)) for a, r in zip(cols["years"], rows)):
            fail("recipe units: years is not time / 365.25 rounded to 0.01")
    if "recode" in results:
        _, _, cols = results["recode"]
        ecog3 = [None if r["ph_ecog"] is None else min(r["ph_ecog"], 2) for r in rows]
        grp = ["<60" if r["age"] < 60 else "60-69" if r["age"] < 70 else "70+" for r in rows]
        if cols["ecog3"] != ecog3:
            fail("recipe recode: ecog3 is not the grade with 3 pooled into 2")
        if cols["agegrp"] != grp:
            fail("recipe recode: agegrp is not the age group")
    if "composite" in results:
        _, _, cols = results["composite"]
        for k, v in TRIAL_EXPECTED.items():
            if cols[k] != v:
                fail(f"recipe composite: {k} is {cols[k]}, expected {v}")
        if sorted(cols) != ["efs_event", "efs_time", "id"]:
            fail(f"recipe composite: columns {sorted(cols)}")
    if "where" in results:
        log, tables, _ = results["where"]
        kept = [r for r in rows if r["age"] > 60]
        if not any(f"WHERE= kept {len(kept)} of the {len(rows)} observations of KAVHELP.LUNG" in m for m in log):
            fail(f"recipe where: no note that {len(kept)} of {len(rows)} rows were kept: {log}")
        with tempfile.TemporaryDirectory() as tmp:
            src_head, src_rows = read_csv(os.path.join(SAMPLES, "lung.csv"))
            age = src_head.index("age")
            with open(os.path.join(tmp, "f.csv"), "w", newline="") as f:
                w = csv.writer(f)
                w.writerow(src_head)
                w.writerows(r for r in src_rows if float(r[age]) > 60)
            rc, err, _, filtered = run(kav, tmp, "proc survroc data='f.csv' concordance;\n"
                                       "  model time*status(1);\n  roc 'Age' pred=age;\nrun;\n")
        if rc != 0 or tables_rows(filtered, "Concordance") != tables_rows(tables, "Concordance"):
            fail("recipe where: the concordance differs from that of a filtered copy of the data")


# ---- 2. the table of cases ----

# x, y numeric; s character (leading and trailing blanks in row 3; blank in row 2).
D_CSV = 'id,x,y,s\n1,4,2,"Abc"\n2,,0,""\n3,-1,3,"  dE "\n4,0,,"xyz"\n'

L4, E1 = math.log(4), math.e
# (name, statements, {output column: expected values, one per written row}); the output keeps
# id and the columns named. Text columns are compared as written to the file, which drops
# trailing blanks (a text is blank-padded to its length, as in a fixed-width record).
VALUE_CASES = [
    ("add", "v = x + y;", {"v": [6, M, 2, M]}),
    ("subtract", "v = x - y;", {"v": [2, M, -4, M]}),
    ("multiply", "v = x * y;", {"v": [8, M, -3, M]}),
    ("divide, by zero and missing", "v = id / x;", {"v": [0.25, M, -3, M]}),
    ("powers", "a = x ** 2; b = 2 ** x; c = x ** 0.5; d = -2**2; e = 2**3**2;",
     {"a": [16, M, 1, 0], "b": [16, M, 0.5, 1], "c": [2, M, M, 0], "d": [-4] * 4, "e": [512] * 4}),
    ("negation", "v = -x;", {"v": [-4, M, 1, 0]}),
    ("precedence", "v = 1 + 2 * 3 - 4 / 2; w = (1 + 2) * 3;", {"v": [5] * 4, "w": [9] * 4}),
    ("comparisons with missing", "a = x < 0; b = x = .; c = x ne .; d = x > y; e = x >= y; f = x eq y;",
     {"a": [0, 1, 1, 0], "b": [0, 1, 0, 0], "c": [1, 0, 1, 1], "d": [1, 0, 0, 1], "e": [1, 0, 0, 1],
      "f": [0, 0, 0, 0]}),
    ("mnemonic and symbol comparisons", "a = x lt 1; b = x le 0; c = x gt 0; d = x ge 4; e = x ^= 4; f = x <= 0;",
     {"a": [0, 1, 1, 1], "b": [0, 1, 1, 1], "c": [1, 0, 0, 0], "d": [1, 0, 0, 0], "e": [0, 1, 1, 1],
      "f": [0, 1, 1, 1]}),
    ("IN", "a = x in (0, 4, .); b = s in ('xyz' 'Abc');", {"a": [1, 1, 0, 1], "b": [1, 0, 0, 1]}),
    ("logical", "a = x and y; b = x or y; c = not x; d = x > 0 & y > 0 | id = 4;",
     {"a": [1, 0, 1, 0], "b": [1, 0, 1, 0], "c": [0, 1, 0, 1], "d": [1, 0, 0, 1]}),
    ("LOG, LOG10, EXP, SQRT", "a = log(x); b = exp(x); c = sqrt(x); d = log10(100);",
     {"a": [L4, M, M, M], "b": [E1 ** 4, M, 1 / E1, 1], "c": [2, M, M, 0], "d": [2] * 4}),
    ("ABS, FLOOR, CEIL, INT", "a = abs(x); b = floor(x / 3); c = ceil(x / 3); d = int(-1.5); e = int(x / 3);",
     {"a": [4, M, 1, 0], "b": [1, M, -1, 0], "c": [2, M, 0, 0], "d": [-1] * 4, "e": [1, M, 0, 0]}),
    ("MIN, MAX, SUM, MEAN, N, NMISS skip missing",
     "a = min(x, y); b = max(x, y); c = sum(x, y); d = mean(x, y); e = n(x, y); f = nmiss(x, y, .); g = min(x, .);",
     {"a": [2, 0, -1, 0], "b": [4, 0, 3, 0], "c": [6, 0, 2, 0], "d": [3, 0, 1, 0], "e": [2, 1, 2, 1],
      "f": [1, 2, 1, 2], "g": [4, M, -1, 0]}),
    ("ROUND", "a = round(x / 3, 0.1); b = round(2.5); c = round(-2.5); d = round(2.675, 0.01); e = round(x, 0);",
     {"a": [1.3, M, -0.3, 0], "b": [3] * 4, "c": [-3] * 4, "d": [2.68] * 4, "e": [M] * 4}),
    ("MISSING", "a = missing(x); b = missing(s); c = missing(y + 1);",
     {"a": [0, 1, 0, 0], "b": [0, 1, 0, 0], "c": [0, 0, 0, 1]}),
    ("text functions", "length a b c d e f $ 10; a = upcase(s); b = lowcase(s); c = strip(s); d = trim(s) || '|';"
     " e = substr(s, 2, 2); f = substr(s, 2); n = length(s);",
     {"a": ["ABC", "", "  DE", "XYZ"], "b": ["abc", "", "  de", "xyz"], "c": ["Abc", "", "dE", "xyz"],
      "d": ["Abc|", "|", "  dE|", "xyz|"], "e": ["bc", "", " d", "yz"], "f": ["bc", "", " dE", "yz"],
      "n": [3, 1, 4, 3]}),
    ("SUBSTR out of range", "length a $ 5; a = substr(s, 0, 1) || substr(s, 9) || '.';",
     {"a": [".", ".", ".", "."]}),
    ("text comparisons", "a = s = 'Abc'; b = s = ' '; c = s < 'b'; d = s = .;",
     {"a": [1, 0, 0, 0], "b": [0, 1, 0, 0], "c": [1, 1, 1, 0], "d": [0, 1, 0, 0]}),
    ("LENGTH cuts a text", "length c $ 2; c = s || 'zz';", {"c": ["Ab", "zz", "", "xy"]}),
    ("IF-THEN-ELSE with DO blocks",
     "if x > 0 then do; a = 1; b = 'pos'; end; else if x = . then a = .; else do; a = -1; b = 'neg'; end;",
     {"a": [1, M, -1, -1], "b": ["pos", "", "neg", "neg"]}),
    ("dangling ELSE binds to the inner IF", "a = 0; if x ne . then if x > 0 then a = 1; else a = 2;",
     {"a": [1, 0, 2, 2]}),
    ("new variables start every row missing", "if id = 1 then a = 5; b = a;", {"a": [5, M, M, M], "b": [5, M, M, M]}),
    ("subsetting IF", "v = x; if x > 0 or x = .;", {"id": [1, 2], "v": [4, M]}),
    ("DELETE", "if y = . then delete; v = y;", {"id": [1, 2, 3], "v": [2, 0, 3]}),
    ("WHERE before assignments", "where x ne .; v = x;", {"id": [1, 3, 4], "v": [4, -1, 0]}),
    ("a filter that keeps nothing", "where x > 100; v = x;", {"id": [], "v": []}),
]
# (name, statements or a whole script, expected header of o.csv, expected ids)
SHAPE_CASES = [
    ("KEEP and RENAME (KEEP names the old name)", "rename x = xx; keep id x;", ["id", "xx"], [1, 2, 3, 4]),
    ("DROP", "drop s y;", ["id", "x"], [1, 2, 3, 4]),
    ("SET options in order: KEEP=, RENAME=, then WHERE= on the new name",
     "data 'o.csv';\n  set 'd.csv'(keep=id x rename=(x=z) where=(z > 0));\nrun;\n", ["id", "z"], [1]),
    ("output options", "data 'o.csv'(drop=y rename=(s=t));\n  set 'd.csv';\n  v = 1;\nrun;\n",
     ["id", "x", "t", "v"], [1, 2, 3, 4]),
]
# (name, statements, stderr pattern); each must fail (exit 1) and write nothing
ERROR_CASES = [
    ("text in arithmetic", "v = s + 1;", r"line 3, column 9: the operator \+ needs numbers, but the variable s is character"),
    ("a number joined as text", "v = x || 'a';", r"line 3, column 9: \|\| joins texts, but the variable x is numeric"),
    ("a number into a text variable", "length c $ 3; c = 'a'; c = 1;",
     r"line 3, column \d+: the character variable c cannot take a number, which is numeric"),
    ("a text into an input's numeric variable", "x = 'a';",
     r"line 3, column 7: the numeric variable x cannot take the string 'a', which is character"),
    ("a number compared with a text", "v = (s = 1);", r"line 3, column 10: the comparison = needs two numbers or two texts"),
    ("a text argument where a number is needed", "v = log(s);", r"line 3, column 11: argument 1 of LOG must be numeric"),
    ("a text condition", "if s then v = 1;", r"line 3, column 6: a condition must be numeric"),
    ("KEEP of a variable that does not exist", "keep id nothing;", r"line 3, column 11: KEEP names the variable nothing"),
    ("LENGTH of a different type", "length x $ 4;", r"line 3, column 10: LENGTH declares x as character, but it is numeric"),
]


def data_step(statements):
    return statements if statements.startswith("data ") else \
        "data 'o.csv';\n  set 'd.csv';\n  " + statements + "\nrun;\n"


def check_cases(kav):
    for name, stmts, expect in VALUE_CASES:
        with tempfile.TemporaryDirectory() as tmp:
            with open(os.path.join(tmp, "d.csv"), "w") as f:
                f.write(D_CSV)
            keep = " ".join(["id"] + [c for c in expect if c != "id"])
            rc, err, _, _ = run(kav, tmp, data_step(stmts + f" keep {keep};"))
            if rc != 0:
                fail(f"case {name}: exit status {rc}\n{err}")
                continue
            head, rows = read_csv(os.path.join(tmp, "o.csv"))
            for col, want in expect.items():
                j = head.index(col)
                got = [r[j] if isinstance(next((w for w in want if w is not None), 0), str) else num(r[j])
                       for r in rows]
                if len(got) != len(want) or not all(same(g, w) for g, w in zip(got, want)):
                    fail(f"case {name}: {col} is {got}, expected {want}")
    for name, stmts, header, ids in SHAPE_CASES:
        with tempfile.TemporaryDirectory() as tmp:
            with open(os.path.join(tmp, "d.csv"), "w") as f:
                f.write(D_CSV)
            rc, err, _, _ = run(kav, tmp, data_step(stmts))
            if rc != 0:
                fail(f"case {name}: exit status {rc}\n{err}")
                continue
            head, rows = read_csv(os.path.join(tmp, "o.csv"))
            if head != header or [int(float(r[0])) for r in rows] != ids:
                fail(f"case {name}: header {head} ids {[r[0] for r in rows]}, expected {header} {ids}")
    for name, stmts, pattern in ERROR_CASES:
        with tempfile.TemporaryDirectory() as tmp:
            with open(os.path.join(tmp, "d.csv"), "w") as f:
                f.write(D_CSV)
            rc, err, _, _ = run(kav, tmp, data_step(stmts))
            if rc != 1 or not re.search(pattern, err) or os.path.exists(os.path.join(tmp, "o.csv")):
                fail(f"error case {name}: exit status {rc}, o.csv written: "
                     f"{os.path.exists(os.path.join(tmp, 'o.csv'))}, stderr:\n{err}")
    # The notes: one per place, with the count; the data hold no NaN or infinity.
    with tempfile.TemporaryDirectory() as tmp:
        with open(os.path.join(tmp, "d.csv"), "w") as f:
            f.write(D_CSV)
        rc, err, log, _ = run(kav, tmp, data_step("a = x + y;\n  b = id / x;\n  c = log(x - 1) + exp(1000);"))
        op = "by an operation on a missing value"
        want = [f"Missing values were generated at line 3, column 9 {op}: 2 time(s).",
                f"Missing values were generated at line 4, column 10 {op}: 1 time(s).",
                "Missing values were generated at line 4, column 10 by division by zero: 1 time(s).",
                f"Missing values were generated at line 5, column 7 {op}: 1 time(s).",
                "Missing values were generated at line 5, column 7 by LOG of a number that is not positive: 2 time(s).",
                f"Missing values were generated at line 5, column 13 {op}: 1 time(s).",
                f"Missing values were generated at line 5, column 18 {op}: 4 time(s).",
                "Missing values were generated at line 5, column 20 by EXP with a result too large for a number: "
                "4 time(s)."]
        notes = [m for m in log if m.startswith("Missing values")]
        if rc != 0 or notes != want:
            fail("notes on missing values:\n  " + "\n  ".join(notes) + "\nexpected\n  " + "\n  ".join(want))
        text = open(os.path.join(tmp, "o.csv")).read().lower() if rc == 0 else ""
        if "nan" in text or "inf" in text:
            fail("the data hold NaN or infinity:\n" + text)
    # A failed step leaves an earlier data set of that name as it was.
    with tempfile.TemporaryDirectory() as tmp:
        with open(os.path.join(tmp, "d.csv"), "w") as f:
            f.write(D_CSV)
        with open(os.path.join(tmp, "o.csv"), "w") as f:
            f.write("before\n1\n")
        rc, err, _, _ = run(kav, tmp, data_step("v = 1;") + data_step("v = s * 2;"))
        if rc != 1 or open(os.path.join(tmp, "o.csv")).read().splitlines()[0] != "id,x,y,s,v":
            fail(f"a failed step replaced the data set of the step before it (exit {rc})")


# ---- 3. derived variables in a procedure ----

DERIVE = """proc format; value $sexf 'F' = 'Female' 'M' = 'Male'; run;
data work.d;
  set kavhelp.lung;
  where ph_ecog ne .;
  months = time / 30.4375;
  neg_karno = -ph_karno;
  w = 1 + (age >= 65);
  if sex = 2 then grp = 'F'; else grp = 'M';
  format grp $sexf.;
run;
proc sort data=work.d out=work.d; by grp; run;
"""
ANALYSIS = """proc survroc data={data} concordance=harrell(se) rocoptions(method=ipcw at=(6 12) auc);
  by grp;{fmt}
  freq w;
  model months*status(1);
  roc 'Karnofsky' pred=neg_karno;
run;
"""


def check_derived(kav):
    rows = [r for r in lung() if r["ph_ecog"] is not None]
    for r in rows:
        r["months"] = r["time"] / 30.4375
        r["neg_karno"] = None if r["ph_karno"] is None else -r["ph_karno"]
        r["w"] = 1 + (r["age"] >= 65)
        r["grp"] = "F" if r["sex"] == 2 else "M"
    rows.sort(key=lambda r: r["grp"])  # stable, as PROC SORT
    with tempfile.TemporaryDirectory() as tmp:
        rc, err, _, derived = run(kav, tmp, DERIVE + ANALYSIS.format(data="work.d", fmt=""))
        cols = ["months", "status", "neg_karno", "w", "grp"]
        with open(os.path.join(tmp, "p.csv"), "w", newline="") as f:
            w = csv.writer(f)
            w.writerow(cols)
            for r in rows:
                w.writerow(["" if r[c] is None else repr(r[c]) if isinstance(r[c], float) else r[c] for c in cols])
        rc2, err2, _, prepared = run(kav, tmp, DERIVE.split("data work.d")[0] +
                                    ANALYSIS.format(data="'p.csv'", fmt="\n  format grp $sexf.;"))
    if rc != 0 or rc2 != 0:
        fail(f"derived variables: exit status {rc} / {rc2}\n{err}\n{err2}")
        return
    for name in ("Concordance", "AUC"):
        a = [(t["by"], t["rows"]) for t in derived if t["name"] == name]
        b = [(t["by"], t["rows"]) for t in prepared if t["name"] == name]
        if not a or a != b:
            fail(f"derived variables: the {name} tables differ from those of the same columns prepared "
                 f"outside:\n{a}\n{b}")


def check_format_carried(kav):
    """The format the DATA step attaches to grp, kept through PROC SORT, shows in the BY lines."""
    with tempfile.TemporaryDirectory() as tmp:
        with open(os.path.join(tmp, "s.kav"), "w") as f:
            f.write(DERIVE + ANALYSIS.format(data="work.d", fmt=""))
        p = subprocess.run([kav, "s.kav"], cwd=tmp, env=dict(os.environ, KAV_SAMPLES=SAMPLES),
                           capture_output=True, text=True, timeout=300)
    if p.returncode != 0 or "grp=Female" not in p.stdout or "grp=Male" not in p.stdout:
        fail(f"the format attached in the DATA step does not show in the BY lines (exit {p.returncode})")


def main():
    kav = os.path.abspath(sys.argv[1])
    check_recipes(kav)
    check_cases(kav)
    check_derived(kav)
    check_format_carried(kav)
    if FAILURES:
        print(f"{len(FAILURES)} failure(s)")
        return 1
    print("datastep_check: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
