"""The sweep's data and pictures: every point with the middle half of its
rounds, and the cores' mark only inside the sweep."""

import os
import shutil

import pytest

import plots
import results
import rounds


def sweep():
    points = []
    for n in (1, 2, 4):
        run = rounds.summarize_run(n, n, {"avx2": [400 / n, 410 / n, 420 / n]}, [1, 1, 1],
                                   {"parsum64": [440 / n, 450 / n, 470 / n]}, additions=results.ADDITIONS)
        stats = run["limit"]["widths"]["avx2"]["stats"]
        points.append({"threads": n, "limit_ms": stats["median_ms"], "limit_fastest_ms": stats["min_ms"],
                       "limit_q1_ms": stats["q1_ms"], "limit_q3_ms": stats["q3_ms"], "programs": run["programs"]})
    return points


def test_the_data_keep_each_points_middle_half(tmp_path):
    written, _ = plots.draw(str(tmp_path), sweep(), ["parsum64"], 3, "Test CPU", 2)
    times = (tmp_path / "scaling.csv").read_text().splitlines()
    assert times[0] == "threads,limit_ms,limit_q1_ms,limit_q3_ms,parsum64_ms,parsum64_q1_ms,parsum64_q3_ms"
    assert times[1] == "1,410,405,415,450,445,460"
    speed = (tmp_path / "speedup.csv").read_text().splitlines()
    assert speed[0] == "threads,limit,limit_low,limit_high,parsum64,parsum64_low,parsum64_high"
    # On 2 threads: one thread's median over the team's median, third and first quartiles.
    assert speed[2] == f"2,2,{410 / 207.5:.4g},{410 / 202.5:.4g},2,{450 / 230:.4g},{450 / 222.5:.4g}"


@pytest.mark.skipif(not shutil.which("gnuplot"), reason="no gnuplot: Debian's gnuplot-nox draws the pictures")
def test_the_pictures_are_drawn(tmp_path):
    written, note = plots.draw(str(tmp_path), sweep(), ["parsum64"], 3, "Test CPU", 2)
    assert note is None
    pictures = {path.name: path.read_bytes() for path in tmp_path.iterdir() if path.suffix == ".png"}
    assert set(pictures) == {"scaling.png", "speedup.png"}
    assert {os.path.basename(p) for p in written} >= set(pictures)
    for name, data in pictures.items():
        assert data.startswith(b"\x89PNG\r\n\x1a\n"), name
        assert len(data) > 10000, f"{name} holds {len(data)} bytes: nothing drawn"


@pytest.mark.parametrize("cores, top, marked", [(2, 4, True), (4, 4, False), (8, 4, False), (None, 4, False)])
def test_the_cores_are_marked_only_inside_the_sweep(cores, top, marked):
    assert ("set arrow" in plots.cores_mark(cores, top)) == marked
