import json
import os
import subprocess

import pytest

import kav


@pytest.fixture(scope="session")
def kav_exe():
    exe = os.environ.get("KAV_EXE")
    if not exe:
        pytest.skip("KAV_EXE (the kav executable) is not set")
    return exe


def run_cli(exe, script, cwd):
    """Runs the script through the kav executable in `cwd`; (exit status, JSON document)."""
    path = os.path.join(cwd, "script.kav")
    with open(path, "w") as f:
        f.write(script)
    out = os.path.join(cwd, "cli.json")
    p = subprocess.run([exe, path, "--json", out, "--quiet"], cwd=cwd, capture_output=True,
                       text=True, timeout=600)
    return p.returncode, json.load(open(out))


@pytest.fixture(scope="session")
def lung():
    return kav.datasets.load("lung")


@pytest.fixture(scope="session")
def veteran():
    return kav.datasets.load("veteran")
