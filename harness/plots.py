"""The scaling sweep's pictures, drawn by gnuplot: time against team size,
and speed-up over one thread with the ideal line and a mark where the team
passes the physical cores."""

import os
import shutil
import subprocess

import output


def write_csv(path, sweep, names):
    """Each team size's medians, with the middle half of the rounds (first
    and third quartiles) of the limit and of every program."""
    header = ["threads", "limit_ms", "limit_q1_ms", "limit_q3_ms"]
    header += [f"{n}_{c}" for n in names for c in ("ms", "q1_ms", "q3_ms")]
    lines = [",".join(header)]
    for point in sweep:
        cells = [str(point["threads"]), f"{point['limit_ms']:g}", f"{point['limit_q1_ms']:g}",
                 f"{point['limit_q3_ms']:g}"]
        for n in names:
            stats = point["programs"][n]["stats"]
            cells += [f"{stats['median_ms']:g}", f"{stats['q1_ms']:g}", f"{stats['q3_ms']:g}"]
        lines.append(",".join(cells))
    output.write_whole(path, "\n".join(lines) + "\n")


def speedup_csv(path, sweep, names):
    """Speed-up over one thread at each team size, and its range from the
    quartiles: one thread's median over the team's third and first."""
    columns = {"limit": {p["threads"]: (p["limit_ms"], p["limit_q1_ms"], p["limit_q3_ms"]) for p in sweep}}
    for n in names:
        columns[n] = {p["threads"]: tuple(p["programs"][n]["stats"][k] for k in ("median_ms", "q1_ms", "q3_ms"))
                      for p in sweep}
    lines = [",".join(["threads"] + [f"{k}{c}" for k in columns for c in ("", "_low", "_high")])]
    for point in sweep:
        n = point["threads"]
        cells = [str(n)]
        for by_threads in columns.values():
            one = by_threads.get(1, (0, 0, 0))[0]
            median, q1, q3 = by_threads[n]
            cells += [f"{one / t:.4g}" if one and t else "0" for t in (median, q3, q1)]
        lines.append(",".join(cells))
    output.write_whole(path, "\n".join(lines) + "\n")


def cores_mark(physical_cores, top):
    """gnuplot's lines for the mark where the team passes the physical
    cores: only inside the sweep, since where the cores are its largest team
    the edge says as much."""
    if not physical_cores or physical_cores >= top:
        return ""
    return (f"set arrow from {physical_cores},graph 0 to {physical_cores},graph 1 nohead dt 2 lc rgb 'gray40'\n"
            f"set label 'physical cores ({physical_cores})' at {physical_cores},graph 0.06 right offset -1,0\n")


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
    # Each point's bar spans the middle half of its rounds, so that noise is
    # not read as an effect.
    def series(first_column):
        return ", \\\n     ".join(
            f"'' every ::1 using 1:{first_column + 3 * i}:{first_column + 1 + 3 * i}:{first_column + 2 + 3 * i} "
            f"with yerrorlines lt {i + 2} title '{n}'" for i, n in enumerate(names))
    cores = cores_mark(physical_cores, top)
    title = plot_title(machine_name, physical_cores)
    script = f"""
set terminal pngcairo size 900,560 noenhanced
set datafile separator ','
set grid
set key top right
set xlabel 'team size (OMP_NUM_THREADS)'
set xrange [1:{top}]
{cores}set output '{time_png}'
set title "parsum: time against team size, medians and middle halves of {rounds} rounds\\n{title}"
set ylabel 'time, ms (log scale)'
set logscale y
plot '{csv}' every ::1 using 1:2:3:4 with yerrorlines lt 1 lw 2 title 'limit (peak-rate probe)', \\
     {series(5)}
unset logscale y
set output '{speed_png}'
set title "parsum: speed-up over one thread, medians and middle halves of {rounds} rounds\\n{title}"
set ylabel 'speed-up (time on 1 thread / time)'
set key top left
set yrange [0:{top}]
plot x with lines dt 2 lc rgb 'gray40' title 'ideal', \\
     '{speed}' every ::1 using 1:2:3:4 with yerrorlines lt 1 lw 2 title 'limit (peak-rate probe)', \\
     {series(5)}
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)
    return [csv, speed, time_png, speed_png], None
