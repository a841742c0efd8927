#!/usr/bin/env python3
"""Opens the graph report page in headless Chromium and fails on a blank or broken page.

Usage: check_graph_page.py GRAPH_REPORT_PAGE_EXE

The DOM that Chromium builds must hold one <svg> per graph, each inside its figure with its
curves, the report's header, a table of contents whose links all have targets, the warning at
the top of its step, and AUC and difference plots whose y axes are fitted to their curves; the screenshot must show the page: not one colour, a fair share of drawn pixels, and the
first curve colours of the palette. Exits 77 (skipped) when Chromium is not installed.
"""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

SKIP = 77
# The first three group colours of the graphs (runtime/graphs/graph_svg.cpp).
PALETTE = {"#1f5fa8": (31, 95, 168), "#d1495b": (209, 73, 91), "#2a9d5c": (42, 157, 92)}


def find_chromium():
    for name in ("chromium", "chromium-browser", "google-chrome", "chrome"):
        path = shutil.which(name)
        if path:
            return path
    return None


def chromium(exe, profile, *args):
    cmd = [exe, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync",
           "--hide-scrollbars", "--user-data-dir=" + profile, *args]
    return subprocess.run(cmd, capture_output=True, text=True, timeout=180)


def decode_png(data):
    """Returns (width, height, rows of RGB tuples) of an 8-bit RGB or RGBA PNG."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG file")
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in (2, 6) or interlace != 0:
        raise ValueError("unsupported PNG: depth %d colour type %d interlace %d"
                         % (depth, colour, interlace))
    bpp = 3 if colour == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * bpp
    rows, prev = [], bytearray(stride)
    for y in range(height):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(line[i:i + 3]) for i in range(0, stride, bpp)])
        prev = line
    return width, height, rows


def check_dom(dom, expected):
    errors = []
    svgs = re.findall(r"<svg\b", dom)
    if len(svgs) != expected:
        errors.append("the DOM holds %d <svg> elements, expected %d" % (len(svgs), expected))
    figures = re.findall(r'<figure class="graph"[^>]*>(.*?)</figure>', dom, re.S)
    if len(figures) != expected:
        errors.append("the DOM holds %d graph figures, expected %d" % (len(figures), expected))
    for k, fig in enumerate(figures, 1):
        if len(re.findall(r"<svg\b", fig)) != 1 or "</svg>" not in fig:
            errors.append("figure %d does not hold one complete <svg>" % k)
        if not re.search(r'<path class="curve"', fig):
            errors.append("figure %d has no curve" % k)
        if not re.search(r'<text class="tick"', fig):
            errors.append("figure %d has no tick labels" % k)
    if "Cox &lt;full&gt;" not in dom:
        errors.append("the escaped source name 'Cox <full>' is missing from the DOM")
    errors += check_report(dom, expected)
    errors += check_fitted_axes(dom)
    return errors


def check_report(dom, graphs):
    """The header, the contents (every link with its target) and the warning in its step."""
    errors = []
    header = re.search(r'<header class="report-header">(.*?)</header>', dom, re.S)
    if not header:
        return ["the report has no header"]
    for text in ("validation &lt;cohort&gt;.kav", "KAVHELP.LUNG, WORK.VALID", "2026-12-14",
                 "kav test page"):
        if text not in header.group(1):
            errors.append("the header does not show %r" % text)
    nav = re.search(r'<nav class="toc"[^>]*>(.*?)</nav>', dom, re.S)
    if not nav:
        return errors + ["the report has no table of contents"]
    targets = re.findall(r'href="#([^"]+)"', nav.group(1))
    if len(targets) < 2 + graphs:
        errors.append("the contents hold %d links, expected the 2 steps and every graph and table"
                      % len(targets))
    for t in targets:
        if not re.search(r'\bid="%s"' % re.escape(t), dom):
            errors.append("the contents link #%s has no target" % t)
    step1 = dom.find('id="step1"')
    warning = dom.find("WARNING: (1054-650) 81 observations")
    first_table = dom.find('class="table"', step1)
    if not 0 <= step1 < warning < first_table:
        errors.append("the warning does not stand at the top of its step, before its tables")
    if 'href="#step1-log"' not in nav.group(1):
        errors.append("the contents do not link the warning of step 1")
    return errors


def y_ticks(figure):
    """The values of a graph's y tick labels (right-aligned)."""
    return sorted(float(v) for v in re.findall(
        r'<text class="tick"[^>]*text-anchor="end"[^>]*>([-0-9.]+)</text>', figure))


def check_fitted_axes(dom):
    """The AUC plot's y axis fits its curves (0.44 to 0.88) with 0.5 in view, not 0 to 1; the
    difference plot's fits its curves (-0.18 to 0.21) with 0 in view, not -1 to 1."""
    errors = []
    for name, lo, hi, ref in (("AUCPlot", 0.44, 0.88, 0.5), ("AUCDiffPlot", -0.18, 0.21, 0.0)):
        fig = re.search(r'<figure class="graph"[^>]*data-name="%s"[^>]*>(.*?)</figure>' % name,
                        dom, re.S)
        if not fig:
            errors.append("no %s figure" % name)
            continue
        ticks = y_ticks(fig.group(1))
        if len(ticks) < 3:
            errors.append("%s has %d y tick labels" % (name, len(ticks)))
            continue
        if not (ticks[0] <= min(lo, ref) and ticks[-1] >= max(hi, ref)):
            errors.append("%s y axis %g..%g does not cover its curves and reference line"
                          % (name, ticks[0], ticks[-1]))
        if ticks[-1] - ticks[0] > 2 * (hi - lo):
            errors.append("%s y axis %g..%g is not fitted to its curves (%g..%g)"
                          % (name, ticks[0], ticks[-1], lo, hi))
    return errors


def check_screenshot(png):
    width, height, rows = decode_png(png)
    colours, drawn = {}, 0
    for row in rows:
        for px in row:
            colours[px] = colours.get(px, 0) + 1
    background = max(colours, key=colours.get)
    total = width * height
    drawn = total - colours[background]
    errors = []
    if len(colours) == 1:
        errors.append("the screenshot is a single colour %s" % (background,))
    elif drawn < total * 0.02:
        errors.append("only %d of %d pixels differ from the background" % (drawn, total))
    for name, rgb in PALETTE.items():
        near = sum(n for px, n in colours.items()
                   if all(abs(px[i] - rgb[i]) <= 30 for i in range(3)))
        if near < 50:
            errors.append("the curve colour %s shows on only %d pixels" % (name, near))
    return errors, (width, height, len(colours), drawn)


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    exe = find_chromium()
    if exe is None:
        print("SKIP: chromium is not installed")
        return SKIP
    with tempfile.TemporaryDirectory(prefix="kav-browser-") as tmp:
        page = os.path.join(tmp, "graphs.html")
        gen = subprocess.run([sys.argv[1], page], capture_output=True, text=True)
        if gen.returncode != 0:
            print("the page generator failed:\n" + gen.stderr)
            return 1
        expected = int(re.search(r"graphs=(\d+)", gen.stdout).group(1))
        url = "file://" + page

        dom = chromium(exe, os.path.join(tmp, "p1"), "--dump-dom", url)
        if dom.returncode != 0 or "<html" not in dom.stdout:
            print("chromium --dump-dom failed (%d):\n%s" % (dom.returncode, dom.stderr[-2000:]))
            return 1
        errors = check_dom(dom.stdout, expected)

        shot = os.path.join(tmp, "page.png")
        run = chromium(exe, os.path.join(tmp, "p2"), "--screenshot=" + shot,
                       "--window-size=1200,2000", url)
        if run.returncode != 0 or not os.path.exists(shot):
            print("chromium --screenshot failed (%d):\n%s" % (run.returncode, run.stderr[-2000:]))
            return 1
        with open(shot, "rb") as f:
            shot_errors, info = check_screenshot(f.read())
        errors += shot_errors
        print("page: %d graphs; screenshot %dx%d, %d colours, %d drawn pixels" %
              ((expected,) + info))
        if errors:
            print("\n".join("FAIL: " + e for e in errors))
            keep = os.environ.get("KAV_BROWSER_KEEP")
            if keep:
                shutil.copy(page, keep + ".html")
                shutil.copy(shot, keep + ".png")
            return 1
    print("OK")
    return 0


if __name__ == "__main__":
    sys.exit(main())
