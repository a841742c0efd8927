"""Scripts run through the kav executable on CSV files and through kav.run on the same data
as DataFrames give the same JSON document: every table value bit for bit, every log message.

The data frames come from kav.datasets.load (pandas' round-trip parser). Both runs name the
data D.LUNG etc. through the same LIBNAME: the CLI reads the CSV copies in that directory,
kav.run the frames registered under those names (which shadow the files)."""
import json
import os
import shutil
import warnings

import pytest

import kav
from conftest import run_cli

SCRIPTS = {
    "harrell_se": """
proc survroc data=d.lung concordance=harrell(se);
  model time*status(1);
  roc 'Age' pred=age;
  roc 'ECOG' pred=ph_ecog;
run;""",
    "uno_diff": """
proc survroc data=d.lung concordance=uno(se diff seed=2024 nsamples=60 tau=730);
  model time*status(1);
  roc 'Age' pred=age;
  roc pred=ph_karno;
run;""",
    "auc_methods": """
proc survroc data=d.lung rocoptions(method=ipcw at=(180 365 730) auc aucdiff cl iauc seed=7 nsamples=40
                                    outauc=work.auc outroc=work.roc) plots=(auc roc);
  model time*status(1);
  roc 'Age' pred=age;
  roc 'ECOG' pred=ph_ecog;
run;
proc survroc data=d.lung rocoptions(method=km at=(200 400) auc);
  model time*status(1);
  roc pred=age;
run;
proc survroc data=d.veteran rocoptions(method=nne iauc at=(50 100));
  model time*status(0);
  roc pred=karno;
run;""",
    "by_freq": """
proc survroc data=d.veteran concordance=uno(se seed=3 nsamples=30) rocoptions(method=ipcw at=(30 90) auc);
  by trt;
  freq prior;
  model time*status(0);
  roc 'Karnofsky' pred=karno;
  roc pred=age;
run;""",
    "hazfit_submodels_store": """
libname m '.';
proc hazfit data=d.lung store=m.cox1 outest=work.est concordance=uno(se seed=5 nsamples=30 tau=730)
            rocoptions(method=ipcw at=(365) auc);
  class ph_ecog;
  model time*status(1) = age sex ph_ecog wt_loss / ties=efron;
  roc 'Clinical' age sex;
run;
proc survroc data=d.lung concordance=harrell(se);
  model time*status(1);
  roc 'Cox' source=m.cox1 / storeinfo;
  roc 'Age' pred=age;
run;""",
    "aftfit_dist": """
proc aftfit data=d.lung concordance=harrell;
  model time*status(1) = age sex / dist=lognormal;
run;
proc aftfit data=d.veteran concordance;
  class celltype;
  model time*status(0) = karno celltype / dist=weibull;
run;""",
    "errors_and_warnings": """
proc survroc data=d.lung rocoptions(method=ipcw at=(180 4000) auc);
  model time*status(1);
  roc pred=age;
run;
proc survroc data=d.lung concordance;
  model time*status(1);
  roc pred=no_such_variable;
run;""",
}


def _normalize(doc):
    # The step notes carry the elapsed time and the LIBNAME notes the directory.
    log = [e for e in doc["log"] if not (e["catalog"] == 2 and e["number"] in (10,))
           and "refers to the directory" not in e["text"]]
    # A store's creation time (StoreInfo) is the second each run wrote it: the two runs may
    # straddle a second.
    tables = doc["tables"]
    for t in tables:
        for row in t.get("rows", []):
            if row.get("Descr") in ("Date Created", "Last Modified"):
                row["Value"] = "<time>"
    return tables, log, [(g["name"], g["path"]) for g in doc.get("graphs", [])]


def _stage(tmp_path, frames):
    for name in frames:
        shutil.copy(os.path.join(kav.sample_dir(), name + ".csv"), tmp_path / (name + ".csv"))


@pytest.mark.parametrize("name", sorted(SCRIPTS))
def test_kav_run_equals_cli(name, kav_exe, tmp_path, lung, veteran, monkeypatch):
    script = f"libname d '{tmp_path}';\n" + SCRIPTS[name]
    cli_dir = tmp_path / "cli"
    py_dir = tmp_path / "py"
    cli_dir.mkdir()
    py_dir.mkdir()
    _stage(tmp_path, ["lung", "veteran"])
    status, cli = run_cli(kav_exe, script, cli_dir)
    monkeypatch.chdir(py_dir)  # stores written with libname m '.' go beside each run
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        r = kav.run(script, data={"d.lung": lung, "d.veteran": veteran}, check=False)
    assert r.status == status
    assert _normalize(json.loads(r.json)) == _normalize(cli)
    assert cli["tables"], "the script made no table"


def test_frame_is_read_not_the_file(tmp_path, lung):
    """The member in memory shadows the file of the same name: a changed frame changes C."""
    _stage(tmp_path, ["lung"])
    script = f"libname d '{tmp_path}';\nproc survroc data=d.lung concordance;\n  model time*status(1);\n  roc pred=age;\nrun;\n"
    same = kav.run(script, data={"d.lung": lung}).table("Concordance")["Estimate"][0]
    flipped = lung.assign(age=-lung["age"])
    other = kav.run(script, data={"d.lung": flipped}).table("Concordance")["Estimate"][0]
    assert other == pytest.approx(1 - same)


def test_outputs_come_back_as_frames(lung, tmp_path):
    r = kav.run("""
proc survroc data=lung rocoptions(method=ipcw at=(365 730) auc outroc=work.curves);
  model time*status(1);
  roc pred=age;
run;
proc survroc data=lung rocoptions(method=nne iauc outauc=work.auc);
  model time*status(1);
  roc pred=age;
run;
proc survroc data=work.auc concordance;
  model time*_id_(0);
  roc pred=_auc_;
run;""", data={"lung": lung})
    assert list(r.outputs) == ["WORK.CURVES", "WORK.AUC"]
    auc, curves = r.output("auc"), r.output("work.curves")
    assert len(auc) > 10 and {"time", "_AUC_"} <= {c if c == "time" else c.upper() for c in auc.columns}
    assert len(curves) > 0 and len(r.table("AUC")) == 2
    # The frame holds what the later step read: its concordance counts every row of it.
    conc = r.table("Concordance", step=3)
    assert conc["NConc"][0] + conc["NDisc"][0] + conc["NTiesX"][0] > 0


def test_output_replaces_a_frame_member(lung):
    """An output data set written under a member's name replaces it for the later steps."""
    r = kav.run("""
proc sort data=lung out=lung;
  by descending time;
run;
proc survroc data=lung concordance;
  model time*status(1);
  roc pred=age;
run;""", data={"lung": lung})
    sorted_back = r.output("lung")
    assert list(sorted_back["time"]) == sorted(lung["time"], reverse=True)
