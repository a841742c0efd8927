#!/usr/bin/env python3
"""Checks two rules of the source tree that keep it easy to read and to extend.

  * No function body is longer than 150 lines: a longer function has parts with names of their
    own and is split into them. The few exceptions (grammar tables) are listed below with why.
  * No method, mode, kind, distribution or status code is compared with a bare number: codes
    are compared by the names that the tables defining them give (kStatusOk, AftDist::kWeibull,
    ...). An identifier whose last word is one of those nouns, compared with an integer literal,
    is a breach; the definitions themselves are not comparisons and are not matched.

usage: check_code_rules.py [SOURCE_ROOT]      (default: the repository holding this script)
Prints every breach and exits 1 when there is one.
"""
import os
import re
import sys

ROOT = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                       os.path.join(os.path.dirname(__file__), "..", ".."))
SRC = os.path.join(ROOT, "src")
MAX_LINES = 150
# Functions allowed to be longer, with the reason (path relative to src/, function name).
LONG_ALLOWED = {
}
CODE_NOUNS = {"mode", "kind", "method", "dist", "distribution", "status", "code"}
# a.b->mode == 10, kind != 2, p->status < 0, distributionCode == 3, Kind() == 1, and 2 == kind.
RIGHT = re.compile(r"([A-Za-z_][A-Za-z0-9_]*)(?:\s*\(\s*\))?\s*(==|!=|<=|>=|<|>)\s*(-?\d+)\b")
LEFT = re.compile(r"(?<![\w.])(-?\d+)\s*(==|!=)\s*(?:[A-Za-z_][A-Za-z0-9_]*(?:\.|->))*([A-Za-z_][A-Za-z0-9_]*)\b")


def last_word(identifier):
    """'distributionCode' -> 'code', 'keyKind' -> 'kind', 'aft_dist' -> 'dist'."""
    words = re.findall(r"[A-Z]?[a-z]+|[A-Z]+(?![a-z])|\d+", identifier)
    return words[-1].lower() if words else ""


def bare_comparisons(line):
    for m in RIGHT.finditer(line):
        if last_word(m.group(1)) in CODE_NOUNS:
            yield m.group().strip()
    for m in LEFT.finditer(line):
        if last_word(m.group(3)) in CODE_NOUNS:
            yield m.group().strip()


errors = []


def strip_comments_and_strings(text):
    """The text with comments, string and character literals blanked (newlines kept)."""
    out, i, n = [], 0, len(text)
    while i < n:
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif text.startswith('R"', i) and re.match(r'R"([^(\s]*)\(', text[i:]):
            delim = re.match(r'R"([^(\s]*)\(', text[i:]).group(1)
            j = text.find(")" + delim + '"', i)
            j = n if j < 0 else j + len(delim) + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif text[i] in "\"'" and not (text[i] == "'" and i > 0 and text[i - 1].isalnum()):
            q, j = text[i], i + 1
            while j < n and text[j] != q and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(" " * (j + 1 - i))
            i = j + 1
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


CONTROL = re.compile(r"\b(if|for|while|switch|catch|return|sizeof|decltype|alignof)\s*\(")
HEADER_END = re.compile(r"\)\s*(?:const\s*)?(?:noexcept\s*)?(?:override\s*)?(?:->\s*[\w:<>,\s*&]+)?$")


def functions(text):
    """(first line, line count, header) of every outermost function body in stripped text."""
    stack, found = [], []
    for m in re.finditer(r"[{}]", text):
        if m.group() == "{":
            before = text[max(0, m.start() - 600):m.start()]
            cut = max(before.rfind(";"), before.rfind("}"), before.rfind("{"))
            head = before[cut + 1:].strip()
            is_function = (bool(HEADER_END.search(head)) and not CONTROL.search(head)
                           and "=" not in head.split("(")[0])
            stack.append((m.start(), is_function, head))
        elif stack:
            start, is_function, head = stack.pop()
            if is_function and not any(f for _, f, _ in stack):
                first = text.count("\n", 0, start) + 1
                last = text.count("\n", 0, m.start()) + 1
                found.append((first, last - first, head))
    return found


def function_name(head):
    m = re.search(r"([A-Za-z_~][A-Za-z0-9_:~]*)\s*\([^()]*(?:\([^()]*\)[^()]*)*\)[^()]*$", head, re.S)
    return m.group(1) if m else head.split("(")[0].split()[-1]


def main():
    for folder, _, files in sorted(os.walk(SRC)):
        for name in sorted(files):
            if not name.endswith((".cpp", ".h")):
                continue
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, SRC)
            text = strip_comments_and_strings(open(path, encoding="utf-8", errors="replace").read())
            for first, count, head in functions(text):
                fn = function_name(head)
                if count > MAX_LINES and (rel, fn) not in LONG_ALLOWED:
                    errors.append(f"src/{rel}:{first}: {fn} has {count} lines (at most {MAX_LINES}): "
                                  "split it into parts with names of their own")
            for lineno, line in enumerate(text.split("\n"), 1):
                for found in bare_comparisons(line):
                    errors.append(f"src/{rel}:{lineno}: '{found}' compares a code with a "
                                  "bare number: compare it with the name its table gives it")
    for e in errors:
        print(e)
    if errors:
        print(f"code rules: {len(errors)} breach(es)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
