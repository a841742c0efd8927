#!/usr/bin/env python3
"""Checks that the source tree keeps its layering.

The dependency list of src/README.md (the fenced block tagged `deps`) names, in order from the
bottom up, every source folder and the folders it depends on. This check holds the tree to it:

  * every folder depends only on folders listed above it (the order is a layering);
  * each folder's CMake target links exactly the kav_* targets the list names for it
    (`kav_<folder>` with '/' as '_'; cli builds executables), and the "depends on" column of
    the folder table says the same;
  * every `#include "x/..."` of a folder's sources resolves to a header of the folder itself or
    of a folder it depends on, directly or through the folders below.

usage: check_structure.py [SOURCE_ROOT]      (default: the repository holding this script)
Prints every breach and exits 1 when there is one.
"""
import os
import re
import sys

ROOT = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                       os.path.join(os.path.dirname(__file__), "..", ".."))
SRC = os.path.join(ROOT, "src")
README = os.path.join(SRC, "README.md")
# Executables of a folder that builds no kav_<folder> library.
EXECUTABLE_FOLDERS = {"cli"}

errors = []


def fail(msg):
    errors.append(msg)


def read_dependency_list():
    """The `deps` block of src/README.md as an ordered list of (folder, [dependencies])."""
    text = open(README, encoding="utf-8").read()
    m = re.search(r"^```deps\n(.*?)^```", text, re.S | re.M)
    if not m:
        fail(f"{README}: no ```deps block with the dependency list")
        return [], text
    order = []
    for n, line in enumerate(m.group(1).splitlines(), 1):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        if ":" not in line:
            fail(f"{README}: dependency list line {n} is not 'folder: dependencies': {line!r}")
            continue
        folder, deps = line.split(":", 1)
        order.append((folder.strip(), deps.split()))
    return order, text


def read_table_column(text):
    """folder -> the set of folders in the "depends on" column of the folder table."""
    rows = {}
    for line in text.splitlines():
        m = re.match(r"^\| `([a-z_/]+)/` \|(.*)\|$", line)
        if not m:
            continue
        cells = [c.strip() for c in m.group(2).split(" | ")]
        if len(cells) < 3:
            continue
        deps = cells[1]
        rows[m.group(1)] = set() if deps == "nothing" else {d.strip() for d in deps.split(",")}
    return rows


def folder_of_target(target):
    return target[len("kav_"):].replace("_", "/") if target.startswith("kav_") else None


def strip_cmake_comments(text):
    return "\n".join(line.split("#", 1)[0] for line in text.splitlines())


def read_cmake(folder):
    """The kav_* targets the folder's CMakeLists.txt links its own targets to."""
    path = os.path.join(SRC, folder, "CMakeLists.txt")
    if not os.path.exists(path):
        fail(f"src/{folder}: no CMakeLists.txt")
        return set()
    text = strip_cmake_comments(open(path, encoding="utf-8").read())
    own = set(re.findall(r"add_(?:library|executable)\(\s*([A-Za-z0-9_-]+)", text))
    expected = "kav_" + folder.replace("/", "_")
    if folder not in EXECUTABLE_FOLDERS and expected not in own:
        fail(f"src/{folder}/CMakeLists.txt: no target {expected}")
    deps = set()
    for target, args in re.findall(r"target_link_libraries\(\s*([A-Za-z0-9_-]+)([^)]*)\)", text):
        if target not in own:
            fail(f"src/{folder}/CMakeLists.txt: links {target}, a target of another folder")
            continue
        for word in args.split():
            if word.startswith("kav_"):
                dep = folder_of_target(word)
                if dep != folder:
                    deps.add(dep)
    return deps


def headers_by_folder(folders):
    """'runtime/core/log.h' -> 'runtime/core': the folder whose files provide each include path.

    A folder provides "<folder>/<file>" for every header directly in it, so a piece of runtime/
    provides "runtime/core/..." and an include line names the piece its header lives in."""
    owner = {}
    for folder in folders:
        top = folder
        d = os.path.join(SRC, folder)
        if not os.path.isdir(d):
            continue
        for name in os.listdir(d):
            if name.endswith(".h"):
                key = f"{top}/{name}"
                if key in owner:
                    fail(f"the include path {key} is provided by both src/{owner[key]} and src/{folder}")
                owner[key] = folder
    return owner


def closure(order):
    deps = dict(order)
    below = {}
    for folder, _ in order:
        seen, stack = set(), list(deps.get(folder, []))
        while stack:
            d = stack.pop()
            if d not in seen:
                seen.add(d)
                stack.extend(deps.get(d, []))
        below[folder] = seen
    return below


INCLUDE = re.compile(r'^\s*#\s*include\s+"([A-Za-z0-9_]+/[A-Za-z0-9_./]+)"', re.M)


def main():
    order, text = read_dependency_list()
    if not order:
        return report()
    folders = [f for f, _ in order]
    position = {f: i for i, f in enumerate(folders)}

    # The list is complete, each folder once, and a layering.
    on_disk = set()
    for dirpath, _dirs, files in os.walk(SRC):
        if "CMakeLists.txt" in files and dirpath != SRC:
            on_disk.add(os.path.relpath(dirpath, SRC))
    for f in sorted(on_disk - set(folders)):
        fail(f"src/{f} builds a target but is missing from the dependency list of src/README.md")
    for f in sorted(set(folders) - on_disk):
        fail(f"src/README.md lists {f}, which is not a source folder with a CMakeLists.txt")
    if len(folders) != len(set(folders)):
        fail("src/README.md lists a folder twice in its dependency list")
    for folder, deps in order:
        for d in deps:
            if d not in position:
                fail(f"src/README.md: {folder} depends on {d}, which the list does not name")
            elif position[d] >= position[folder]:
                fail(f"src/README.md: {folder} depends on {d}, which is not listed below it")

    # The list matches CMake and the folder table.
    table = read_table_column(text)
    for folder, deps in order:
        if folder not in on_disk:
            continue
        linked = read_cmake(folder)
        if linked != set(deps):
            missing = sorted(set(deps) - linked)
            extra = sorted(linked - set(deps))
            fail(f"src/{folder}/CMakeLists.txt links {sorted(linked)} but src/README.md lists "
                 f"{sorted(deps)} (not linked: {missing}; not listed: {extra})")
        if folder in table and table[folder] != set(deps):
            fail(f"src/README.md: the folder table says {folder} depends on "
                 f"{sorted(table[folder])}, the dependency list {sorted(deps)}")

    # Every include points at the folder itself or below it.
    owner = headers_by_folder(folders)
    below = closure(order)
    for folder in folders:
        d = os.path.join(SRC, folder)
        if not os.path.isdir(d):
            continue
        for name in sorted(os.listdir(d)):
            if not name.endswith((".h", ".cpp", ".cc")):
                continue
            path = os.path.join(d, name)
            src = open(path, encoding="utf-8", errors="replace").read()
            for m in INCLUDE.finditer(src):
                inc = m.group(1)
                line = src.count("\n", 0, m.start()) + 1
                target = owner.get(inc)
                if target is None:
                    top = inc.split("/")[0]
                    if top in position or any(f.startswith(top + "/") for f in folders):
                        fail(f"src/{folder}/{name}:{line}: includes {inc}, which no source folder provides")
                    continue
                if target != folder and target not in below[folder]:
                    fail(f"src/{folder}/{name}:{line}: includes {inc} of src/{target}, "
                         f"which {folder} does not depend on")
    return report()


def report():
    for e in errors:
        print(e)
    if errors:
        print(f"structure check: {len(errors)} breach(es)")
        return 1
    print("structure check: the layering holds")
    return 0


if __name__ == "__main__":
    sys.exit(main())
