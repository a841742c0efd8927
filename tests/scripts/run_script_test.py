#!/usr/bin/env python3
"""Runs one kav script and compares its JSON document with the expected one.

usage: run_script_test.py KAV SCRIPT.kav [--update]

The expected document is SCRIPT.json beside the script. The script's first line may say
`/* expect-exit: N */` (default 0). Step timings and the checkout's path in the log are
replaced by placeholders before the comparison; everything else must match exactly. With
--update the expected file is rewritten (review the difference before committing it).
"""
import json
import os
import re
import subprocess
import sys
import tempfile


ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


def normalize(doc):
    """Step timings and the checkout's location vary from run to run; nothing else may."""
    for entry in doc.get("log", []):
        text = re.sub(r"used [0-9.]+ seconds", "used <t> seconds", entry["text"])
        entry["text"] = text.replace(ROOT, "<root>")
    return doc


def main():
    kav, script = os.path.abspath(sys.argv[1]), sys.argv[2]
    update = "--update" in sys.argv[3:]
    expected_path = os.path.splitext(script)[0] + ".json"
    with open(script, encoding="utf-8") as f:
        first = f.readline()
    m = re.search(r"expect-exit:\s*(\d+)", first)
    want_exit = int(m.group(1)) if m else 0
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "out.json")
        proc = subprocess.run([kav, os.path.basename(script), "--json", out, "--quiet"],
                              cwd=os.path.dirname(os.path.abspath(script)),
                              capture_output=True, text=True, timeout=600)
        if proc.returncode != want_exit:
            print(f"exit status {proc.returncode}, expected {want_exit}\nstderr:\n{proc.stderr}")
            return 1
        if not os.path.exists(out):
            print("no JSON document was written")
            return 1
        with open(out, encoding="utf-8") as f:
            got = normalize(json.load(f))
    if update:
        with open(expected_path, "w", encoding="utf-8") as f:
            json.dump(got, f, indent=1, sort_keys=True)
            f.write("\n")
        print(f"updated {expected_path}")
        return 0
    with open(expected_path, encoding="utf-8") as f:
        want = normalize(json.load(f))
    if got != want:
        a = json.dumps(want, indent=1, sort_keys=True).splitlines()
        b = json.dumps(got, indent=1, sort_keys=True).splitlines()
        import difflib
        print("\n".join(difflib.unified_diff(a, b, "expected", "got", lineterm="", n=2)))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
