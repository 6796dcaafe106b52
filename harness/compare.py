"""Side by side: saved results of several runs (two machines, or one machine
before and after a change), every program's median against the first's, and
whether each difference is larger than the noise of the runs compared."""

import samples


def verdict(first, other):
    """How other's rounds stand against first's: "faster", "slower", "inside
    the noise" (their middle halves overlap) or "too few rounds" to tell."""
    if first["spread"] is None or other["spread"] is None:
        return "too few rounds"
    if samples.overlap(first, other):
        return "inside the noise"
    return "faster" if other["median_ms"] < first["median_ms"] else "slower"


def team_label(team):
    return "default team" if team == "default" else f"OMP_NUM_THREADS={team}"


def describe(doc):
    m = doc["machine"]
    return f"{m['cpu_model']} ({m['logical_cpus']} logical CPUs), {m['block_sum_variant']}, {m['date']}"


def rows(docs):
    """(team, program, [(median_ms, ratio to the first, verdict) or None]) for
    every team and program of the first document, in its order."""
    found = []
    for run in docs[0]["runs"]:
        others = [next((r for r in d["runs"] if r["team"] == run["team"]), None) for d in docs]
        entries = [("limit", lambda r: r["limit"]["widths"][r["limit"]["best_width"]]["stats"])]
        entries += [(name, lambda r, n=name: r["programs"][n]["stats"] if n in r["programs"] else None)
                    for name in run["programs"]]
        for name, stats_of in entries:
            first = stats_of(run)
            cells = []
            for other in others:
                stats = stats_of(other) if other is not None else None
                if stats is None:
                    cells.append(None)
                else:
                    cells.append((stats["median_ms"], stats["median_ms"] / first["median_ms"],
                                  verdict(first, stats)))
            found.append((run["team"], name, cells))
    return found


def lines(docs, labels):
    out = ["## parsum harness: comparison", ""]
    out += [f"- {label}: {describe(doc)}" for label, doc in zip(labels, docs)]
    out += ["", "Each cell: median ms, its ratio to the first, and whether the difference is larger "
            "than the noise (the middle halves of the rounds do not overlap).", ""]
    team = None
    for run_team, name, cells in rows(docs):
        if run_team != team:
            team = run_team
            out += ["", f"### {team_label(team)}", "",
                    "| program | " + " | ".join(labels) + " |",
                    "|---|" + "---:|" * len(labels)]
        shown = []
        for i, cell in enumerate(cells):
            if cell is None:
                shown.append("—")
            elif i == 0:
                shown.append(f"{cell[0]:g}")
            else:
                shown.append(f"{cell[0]:g} ({cell[1]:.2f}, {cell[2]})")
        out.append(f"| {name} | " + " | ".join(shown) + " |")
    out.append("")
    return out
