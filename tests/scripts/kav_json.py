"""The one way the script checks run kav: a script text in a temporary directory, its JSON
document read back. KAV_SAMPLES (the KAVHELP library) defaults to the checkout's data/kavhelp."""
import json
import os
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
SAMPLES = os.environ.get("KAV_SAMPLES", os.path.join(HERE, "..", "..", "data", "kavhelp"))


def run_script(kav, tmp, text, extra_args=(), what="kav"):
    """Runs TEXT as s.kav in TMP; returns (tables of the JSON document, stderr). A non-zero exit
    status ends the check with what (naming the run) and kav's stderr."""
    script = os.path.join(tmp, "s.kav")
    out = os.path.join(tmp, "out.json")
    with open(script, "w", encoding="utf-8") as f:
        f.write(text)
    env = dict(os.environ, KAV_SAMPLES=SAMPLES)
    p = subprocess.run([kav, script, "--json", out, "--quiet", *extra_args], cwd=tmp, env=env,
                       capture_output=True, text=True, timeout=600)
    if p.returncode != 0:
        raise SystemExit(f"{what}: exit status {p.returncode}\n{p.stderr}")
    with open(out, encoding="utf-8") as f:
        return json.load(f)["tables"], p.stderr
