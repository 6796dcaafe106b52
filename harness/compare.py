"""Side by side: saved results of several runs.

Runs of one machine (before and after a change) are compared program by
program: each median against the first run's, and whether the difference is
more than chance (a Mann-Whitney U test over the rounds), in milliseconds and
in limit / time, which cancels a machine that was busier in one run.

Runs of different machines (a fleet, one result per node) make one table per
team: a row per machine, with its CPU, its limit and each program's
limit / time, and the machines whose figures lie far from the others' flagged
by median +- 3 MAD."""

import statistics

import significance


def team_label(team):
    return "default team" if team == "default" else f"OMP_NUM_THREADS={team}"


def describe(doc):
    m = doc["machine"]
    core = f" ({m['microarchitecture']})" if m.get("microarchitecture") else ""
    return (f"{m.get('host') or 'unknown host'}: {m['cpu_model']}{core}, {m['logical_cpus']} logical CPUs, "
            f"{m['block_sum_variant']}, {m['date']}")


def limit_samples(run):
    return run["limit"]["widths"][run["limit"]["best_width"]]["samples"]


def ratio_samples(run, name):
    """limit / time of each round: the probe and the program ran in the same
    round, so what slowed the machine then slowed both."""
    return [limit / ms for limit, ms in zip(limit_samples(run), run["programs"][name]["samples"]) if ms > 0]


def is_fleet(docs):
    """Whether the results come from as many machines as there are results."""
    hosts = [d["machine"].get("host") for d in docs]
    return None not in hosts and len(set(hosts)) == len(hosts)


def team_of(doc, team):
    return next((r for r in doc["runs"] if r["team"] == team), None)


def rows(docs):
    """(team, name, [cell or None]) for the limit and every program of the
    first document, in its order. A cell: median ms, its ratio to the first,
    the verdict on the ms and its p-value, and for a program its median
    limit / time with the verdict on those."""
    found = []
    for run in docs[0]["runs"]:
        others = [team_of(d, run["team"]) for d in docs]
        names = [None] + list(run["programs"])
        for name in names:
            def samples_of(r):
                if r is None:
                    return None
                if name is None:
                    return limit_samples(r)
                return r["programs"][name]["samples"] if name in r["programs"] else None
            first = samples_of(run)
            cells = []
            for other in others:
                ms = samples_of(other)
                if ms is None:
                    cells.append(None)
                    continue
                said, p = significance.verdict(first, ms)
                cell = {"median_ms": statistics.median(ms), "ratio": statistics.median(ms) / statistics.median(first),
                        "verdict": said, "p": p}
                if name is not None:
                    ratios, first_ratios = ratio_samples(other, name), ratio_samples(run, name)
                    cell["limit_over_time"] = statistics.median(ratios) if ratios else None
                    cell["limit_verdict"], cell["limit_p"] = (
                        significance.verdict(first_ratios, ratios, smaller_is_better=False)
                        if ratios and first_ratios else ("too few rounds", None))
                cells.append(cell)
            found.append((run["team"], name or "limit", cells))
    return found


def shown(cell, first):
    if cell is None:
        return "—"
    text = f"{cell['median_ms']:g}"
    if not first:
        p = f", p {cell['p']:.3f}" if cell["p"] is not None else ""
        text += f" ({cell['ratio']:.2f}, {cell['verdict']}{p})"
    if cell.get("limit_over_time") is not None:
        text += f"; limit / time {cell['limit_over_time']:.2f}"
        if not first:
            text += f" ({cell['limit_verdict']})"
    return text


def machine_moved(team, cells, labels):
    """The line that says the limit itself moved beyond chance, or None."""
    notes = []
    for cell, label in zip(cells[1:], labels[1:]):
        if cell and cell["verdict"] in ("faster", "slower"):
            how = "slower" if cell["ratio"] > 1 else "faster"
            factor = cell["ratio"] if cell["ratio"] > 1 else 1 / cell["ratio"]
            notes.append(f"{team_label(team)}: the machine was {factor:.2f} times {how} in {label} "
                         f"(its limit moved, p {cell['p']:.3f}); compare limit / time")
    return notes


def run_lines(docs, labels):
    out = ["Each cell: median ms, its ratio to the first, and whether the rounds differ more than chance "
           f"(Mann-Whitney U, two-sided, named below p {significance.ALPHA}; at least "
           f"{significance.FEWEST_ROUNDS} rounds a side); for a program, its median limit / time and the same "
           "verdict on that, which a busier machine does not move.", ""]
    team, moved = None, []
    for run_team, name, cells in rows(docs):
        if run_team != team:
            team = run_team
            out += ["", f"### {team_label(team)}", "", "| program | " + " | ".join(labels) + " |",
                    "|---|" + "---:|" * len(labels)]
        if name == "limit":
            moved += machine_moved(team, cells, labels)
        out.append(f"| {name} | " + " | ".join(shown(c, i == 0) for i, c in enumerate(cells)) + " |")
    few = any(c and c["verdict"] == "too few rounds" for _, _, cells in rows(docs) for c in cells[1:])
    if few:
        out += ["", f"Some runs have fewer than {significance.FEWEST_ROUNDS} rounds: no verdict can be given "
                f"there; run --rounds {significance.FEWEST_ROUNDS} or more (7 or more is better)."]
    return out + ([""] + moved if moved else [])


def fleet_table(docs, labels, team):
    """The lines of one team's fleet table, and the outliers in words."""
    runs = [team_of(d, team) for d in docs]
    names = []
    for run in runs:
        for name in (run["programs"] if run else []):
            if name not in names:
                names.append(name)
    limits = [run["limit"]["median_ms"] if run else None for run in runs]
    columns = {"limit ms": limits}
    for name in names:
        columns[name] = [run["programs"][name]["limit_over_time"] if run and name in run["programs"] else None
                         for run in runs]
    flagged = {column: significance.outliers(values) for column, values in columns.items()}
    out = ["", f"### {team_label(team)}", "",
           "| machine | CPU | variant | " + " | ".join(columns) + " |",
           "|---|---|---|" + "---:|" * len(columns)]
    for i, (doc, label) in enumerate(zip(docs, labels)):
        m = doc["machine"]
        cells = []
        for column, values in columns.items():
            value = values[i]
            text = "—" if value is None else (f"{value:g}" if column == "limit ms" else f"{value:.2f}")
            cells.append(f"**{text}** ⚠" if i in flagged[column] else text)
        cpu = m["cpu_model"] + (f" ({m['microarchitecture']})" if m.get("microarchitecture") else "")
        out.append(f"| {label} | {cpu} | {m['block_sum_variant']} | " + " | ".join(cells) + " |")
    notes = []
    for column, indices in flagged.items():
        present = [v for v in columns[column] if v is not None]
        for i in sorted(indices):
            what = "limit" if column == "limit ms" else f"{column}'s limit / time"
            notes.append(f"{team_label(team)}: {labels[i]}'s {what}, {columns[column][i]:.3g}, lies far from the "
                         f"fleet's median {statistics.median(present):.3g} (beyond 3 MAD): a slow or "
                         "mis-configured machine")
    return out, notes


def fleet_lines(docs, labels):
    out = ["One row per machine: its limit (median ms) and each program's limit / time. ⚠ marks a value "
           "beyond the fleet's median +- 3 MAD."]
    teams = []
    for doc in docs:
        for run in doc["runs"]:
            if run["team"] not in teams:
                teams.append(run["team"])
    notes = []
    for team in teams:
        table, said = fleet_table(docs, labels, team)
        out += table
        notes += said
    if len(docs) < 3:
        notes.append("with fewer than 3 machines no outlier can be told")
    return out + ([""] + notes if notes else [""] + ["no outliers"])


def lines(docs, labels, fleet=None):
    fleet = is_fleet(docs) if fleet is None else fleet
    out = ["## parsum harness: " + ("fleet" if fleet else "comparison"), ""]
    out += [f"- {label}: {describe(doc)}" for label, doc in zip(labels, docs)]
    out += [""] + (fleet_lines(docs, labels) if fleet else run_lines(docs, labels))
    out.append("")
    return out
