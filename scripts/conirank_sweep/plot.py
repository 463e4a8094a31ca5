"""The pictures of a sweep, drawn by gnuplot: verdicts.png (a cell per case, coloured by its
class) and nullity.png (the nullity against t, a panel per m)."""

import math
import os
import shutil
import subprocess

from .common import CATEGORIES, DEFICIENT, PROVED, SweepError, category


PNG_WIDTH = 960


PNG_HEIGHT = 720


def draw(out, name, script, data):
    """OUT/NAME.png, drawn by gnuplot from script (which writes NAME.png.tmp) and data (the file
    NAME.dat), both in OUT; the picture replaces any old one only once it is whole, and neither
    the data nor a half-drawn picture stays behind."""
    gnuplot = shutil.which("gnuplot")
    if gnuplot is None:
        raise SweepError(f"gnuplot not found (Debian package 'gnuplot-nox'); {name}.png not "
                         "drawn (use --no-plot to skip the pictures)")
    data_path = os.path.join(out, f"{name}.dat")
    png_tmp = os.path.join(out, f"{name}.png.tmp")
    try:
        with open(data_path, "w") as f:
            f.write(data)
        result = subprocess.run([gnuplot], input=script, cwd=out, text=True,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if result.returncode != 0 or not os.path.isfile(png_tmp):
            raise SweepError("gnuplot failed: " + result.stderr.strip().replace("\n", " | "))
        os.replace(png_tmp, os.path.join(out, f"{name}.png"))
    finally:
        for path in (data_path, png_tmp):
            try:
                os.unlink(path)
            except OSError:
                pass


def draw_verdicts(out, rows):
    """OUT/verdicts.png: a cell per case at (m, t), coloured by its class; nothing without
    cases."""
    if not rows:
        return
    ms = [int(r["m"]) for r in rows]
    ts = [int(r["t"]) for r in rows]
    data = "".join(f"{r['m']} {r['t']} {int(CATEGORIES[category(r)][1][1:], 16)}\n"
                   for r in rows)
    keys = ", ".join(f"keyentry with boxes fs solid 1.0 fc rgb '{colour}' title '{name}'"
                     for name, colour in CATEGORIES)
    xtics = "set xtics 1" if max(ms) - min(ms) <= 40 else "set xtics"
    ytics = "set ytics 1" if max(ts) - min(ts) <= 40 else "set ytics"
    script = f"""
set terminal pngcairo size {PNG_WIDTH},{PNG_HEIGHT} font 'sans,11'
set output 'verdicts.png.tmp'
set title 'conirank verdicts over F_5, m = {min(ms)}..{max(ms)}' noenhanced
set xlabel 'm'
set ylabel 't'
set xrange [{min(ms) - 0.5}:{max(ms) + 0.5}]
set yrange [{min(ts) - 0.5}:{max(ts) + 0.5}]
{xtics}
{ytics}
set tics out nomirror
set key outside right top box opaque
set style fill solid 1.0 border lc rgb 'white'
plot 'verdicts.dat' using 1:2:(0.5):(0.5):3 with boxxyerror lc rgb variable notitle, {keys}
"""
    draw(out, "verdicts", script, data)


NULLITY_PANEL = (240, 180)  # pixels of one m's panel in nullity.png


def draw_nullity(out, rows):
    """DIR/nullity.png: for each m, the nullity of its completed cases against t, one small
    panel per m on a logarithmic scale; the full-rank cases (nullity 0) are marks along the
    bottom."""
    by_m = {}
    for r in rows:
        if r["verdict"] in (PROVED, DEFICIENT):
            by_m.setdefault(int(r["m"]), []).append((int(r["t"]), int(r["nullity"])))
    if not by_m:
        return
    proved, deficient = CATEGORIES[0][1], CATEGORIES[1][1]
    columns = max(1, math.ceil(math.sqrt(len(by_m) * 4 / 3)))
    lines = (len(by_m) + columns - 1) // columns
    blocks, panels = [], []
    for index, m in enumerate(sorted(by_m)):
        points = sorted(by_m[m])
        blocks.append("".join(f"{t} {n}\n" for t, n in points))
        top = 10 ** max(1, math.ceil(math.log10(max(n for _, n in points) + 1)))
        # The panel ends at twice the last deficient t: every case beyond it has full rank.
        last = max([t for t, n in points if n > 0], default=0)
        t_low = points[0][0]
        t_high = min(points[-1][0], max(2 * last + 2, t_low + 3))
        panels.append(f"""
set title 'm = {m}'
set xrange [{t_low - 0.5}:{t_high + 0.5}]
set xtics {1 if t_high - t_low <= 12 else 'autofreq'}
set yrange [0.3:{top}]
plot 'nullity.dat' index {index} using ($2 > 0 ? $1 : 1/0):2 with linespoints \\
       lc rgb '{deficient}' lw 1.5 pt 7 ps 0.5 notitle, \\
     '' index {index} using ($2 == 0 ? $1 : 1/0):(0.5) with points \\
       lc rgb '{proved}' pt 5 ps 0.6 notitle
""")
    script = f"""
set terminal pngcairo size {NULLITY_PANEL[0] * columns},{NULLITY_PANEL[1] * lines + 50} \\
    font 'sans,8'
set output 'nullity.png.tmp'
set logscale y
set format y '10^{{%T}}'
set ytics 10
set mytics 1
set tics out nomirror
set xlabel 't' offset 0,0.5
set multiplot layout {lines},{columns} title \\
    "nullity against t for each m (log scale; orange: rank deficient, blue marks along the \\
bottom: full column rank)\\neach panel ends at twice its last deficient t: every later t has \\
full rank" font 'sans,10'
{"".join(panels)}
unset multiplot
"""
    draw(out, "nullity", script, "\n\n".join(blocks))
