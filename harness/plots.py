"""The scaling sweep's pictures, drawn by gnuplot: time against team size,
and speed-up over one thread with the ideal line and a mark where the team
passes the physical cores."""

import os
import shutil
import subprocess

import samples


def write_csv(path, sweep, names):
    with open(path, "w") as f:
        f.write(",".join(["threads", "limit_ms"] + [f"{n}_ms" for n in names]) + "\n")
        for point in sweep:
            cells = [str(point["threads"]), f"{point['limit_ms']:g}"]
            cells += [f"{point['programs'][n]['stats']['median_ms']:g}" for n in names]
            f.write(",".join(cells) + "\n")


def speedup_csv(path, sweep, names):
    columns = {"limit": {p["threads"]: p["limit_ms"] for p in sweep}}
    for n in names:
        columns[n] = {p["threads"]: p["programs"][n]["stats"]["median_ms"] for p in sweep}
    speedups = {k: samples.scaling(v) for k, v in columns.items()}
    with open(path, "w") as f:
        f.write(",".join(["threads"] + list(speedups)) + "\n")
        for point in sweep:
            n = point["threads"]
            f.write(",".join([str(n)] + [f"{speedups[k].get(n, 0):.4g}" for k in speedups]) + "\n")


def plot_title(machine_name, physical_cores):
    """The machine's line under each picture's title, safe inside gnuplot's
    double quotes."""
    name = "".join(c for c in machine_name if c not in '"\\')
    return f"{name}, {physical_cores} physical cores" if physical_cores else name


def draw(out_dir, sweep, names, rounds, machine_name, physical_cores):
    """Writes scaling.csv and, where gnuplot exists, scaling.png and
    speedup.png. Returns the files written and a note if gnuplot is missing."""
    os.makedirs(out_dir, exist_ok=True)
    csv = os.path.join(out_dir, "scaling.csv")
    speed = os.path.join(out_dir, "speedup.csv")
    write_csv(csv, sweep, names)
    speedup_csv(speed, sweep, names)
    if shutil.which("gnuplot") is None:
        return [csv, speed], "gnuplot not found: no pictures (apt-get install gnuplot-nox)"
    time_png = os.path.join(out_dir, "scaling.png")
    speed_png = os.path.join(out_dir, "speedup.png")
    top = max(p["threads"] for p in sweep)
    # The same colour for a series in both pictures: the limit is line type 1.
    series = ", \\\n     ".join(f"'' every ::1 using 1:{i + 3} with linespoints lt {i + 2} title '{n}'"
                                for i, n in enumerate(names))
    # At the right edge too: a sweep on a machine without SMT ends at its cores.
    cores = (f"set arrow from {physical_cores},graph 0 to {physical_cores},graph 1 nohead dt 2 lc rgb 'gray40'\n"
             f"set label 'physical cores ({physical_cores})' at {physical_cores},graph 0.06 right offset -1,0\n"
             if physical_cores and physical_cores <= top else "")
    title = plot_title(machine_name, physical_cores)
    script = f"""
set terminal pngcairo size 900,560 noenhanced
set datafile separator ','
set grid
set key top right
set xlabel 'team size (OMP_NUM_THREADS)'
set xrange [1:{top}]
{cores}set output '{time_png}'
set title "parsum: time against team size, medians of {rounds} rounds\\n{title}"
set ylabel 'time, ms (log scale)'
set logscale y
plot '{csv}' every ::1 using 1:2 with linespoints lt 1 lw 2 title 'limit (peak-rate probe)', \\
     {series}
unset logscale y
set output '{speed_png}'
set title "parsum: speed-up over one thread, medians of {rounds} rounds\\n{title}"
set ylabel 'speed-up (time on 1 thread / time)'
set key top left
set yrange [0:{top}]
plot x with lines dt 2 lc rgb 'gray40' title 'ideal', \\
     '{speed}' every ::1 using 1:2 with linespoints lt 1 lw 2 title 'limit (peak-rate probe)', \\
     {series}
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)
    return [csv, speed, time_png, speed_png], None
