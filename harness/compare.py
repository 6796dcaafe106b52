"""Side by side: saved results of several runs.

Runs of one machine (before and after a change) are compared program by
program: each median against the first run's, and whether the difference is
more than chance (a Mann-Whitney U test over the rounds), in milliseconds and
in limit / time, which cancels a machine that was busier in one run.

Runs of different machines (a fleet, one result per node) make, for each
team, one table per kind of machine (CPU model and block sum variant): a row
per machine with its limit and each program's limit / time, and the machines
whose figures lie far from those of the machines like them flagged by
median +- 3 MAD."""

import statistics

import machine
import samples
import significance


def team_label(team):
    return "default team" if team == "default" else f"OMP_NUM_THREADS={team}"


def describe(doc):
    m = doc["machine"]
    core = f" ({m['microarchitecture']})" if m.get("microarchitecture") else ""
    return (f"{m.get('host') or 'unknown host'}: {m['cpu_model']}{core}, {machine.processors_text(m)}, "
            f"{machine.variant(m) or 'variant not recorded'}, {m['date']}")


def limit_samples(run):
    return samples.best_samples(run["limit"])


def ratio_samples(run, name):
    return samples.round_ratios(limit_samples(run), run["programs"][name]["samples"])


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
                        "verdict": said, "p": p, "rounds": (len(first), len(ms)),
                        "rounds_to_show": significance.rounds_to_show(first, ms) if said == "within the noise"
                        else None}
                if name is not None:
                    ratios, first_ratios = ratio_samples(other, name), ratio_samples(run, name)
                    cell["limit_over_time"] = samples.limit_over_time(limit_samples(other), ms)
                    cell["limit_verdict"], cell["limit_p"] = (
                        significance.verdict(first_ratios, ratios, smaller_is_better=False)
                        if ratios and first_ratios else ("too few rounds", None))
                cells.append(cell)
            found.append((run["team"], name or "limit", cells))
    return found


def p_text(p):
    """A p-value in two significant digits, so that one just below the
    threshold (0.0095) does not print as the threshold itself."""
    return "p < 0.001" if p < 0.001 else f"p {p:#.2g}"


def shown(cell, first):
    if cell is None:
        return "—"
    text = f"{cell['median_ms']:g}"
    if not first:
        p = f", {p_text(cell['p'])}" if cell["p"] is not None else ""
        more = ""
        if cell.get("rounds_to_show") and cell["rounds_to_show"] > max(cell["rounds"]):
            more = f"; about {cell['rounds_to_show']} rounds a side would tell, if it is real"
        text += f" ({cell['ratio']:.2f}, {cell['verdict']}{p}{more})"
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
                         f"(its limit moved, {p_text(cell['p'])}); compare limit / time")
    return notes


def run_lines(docs, labels):
    out = ["Each cell: median ms, its ratio to the first, and whether the rounds differ more than chance "
           f"(Mann-Whitney U, two-sided, named below p {significance.ALPHA}, given where the two counts of "
           "rounds could reach it; \"within the noise\" has not ruled chance out, which is not to say that "
           "nothing changed); for a program, its limit / time (the median of the rounds' own ratios) and the "
           "same verdict on that, which a busier machine does not move.", ""]
    team, moved = None, []
    for run_team, name, cells in rows(docs):
        if run_team != team:
            team = run_team
            out += ["", f"### {team_label(team)}", "", "| program | " + " | ".join(labels) + " |",
                    "|---|" + "---:|" * len(labels)]
        if name == "limit":
            moved += machine_moved(team, cells, labels)
        out.append(f"| {name} | " + " | ".join(shown(c, i == 0) for i, c in enumerate(cells)) + " |")
    few = []
    for _, _, cells in rows(docs):
        for cell, label in zip(cells[1:], labels[1:]):
            if cell and cell["verdict"] == "too few rounds" and (label, cell["rounds"]) not in few:
                few.append((label, cell["rounds"]))
    if few:
        out.append("")
    for label, (n_first, n_other) in few:
        out.append(f"{label} has {samples.plural(n_other, 'round')} against {labels[0]}'s {n_first}: even "
                   f"rounds that do not overlap at all cannot reach p {significance.ALPHA} "
                   f"({p_text(significance.best_p(n_first, n_other))} at best), so no verdict is given; "
                   f"{significance.rounds_to_tell(n_first)} beside {n_first} would, or "
                   f"{significance.FEWEST_ROUNDS} a side (run --rounds {significance.FEWEST_ROUNDS} or more; "
                   "7 or more is better).")
    return out + ([""] + moved if moved else [])


def kind_of(doc):
    """What makes machines alike for the fleet: the CPU model, its core, and
    the block sum variant parsum chose on it."""
    m = doc["machine"]
    cpu = m["cpu_model"] + (f" ({m['microarchitecture']})" if m.get("microarchitecture") else "")
    return f"{cpu}, {machine.variant(m) or 'variant not recorded'}"


def kinds(docs):
    """{kind: [indices of docs]} in the order the kinds first appear."""
    found = {}
    for i, doc in enumerate(docs):
        found.setdefault(kind_of(doc), []).append(i)
    return found


def fleet_columns(runs):
    """{column: [value or None per run]}: the limit's median ms, then each
    program's limit / time, from the rounds."""
    names = []
    for run in runs:
        for name in (run["programs"] if run else []):
            if name not in names:
                names.append(name)
    columns = {"limit ms": [run["limit"]["median_ms"] if run else None for run in runs]}
    for name in names:
        columns[name] = [samples.limit_over_time(limit_samples(run), run["programs"][name]["samples"])
                         if run and name in run["programs"] else None for run in runs]
    return columns


def how_far(column, value, middle):
    """A flagged figure in words, with the way it points: a longer limit is a
    slower machine, a lower limit / time a slower program."""
    if column == "limit ms":
        return f"limit {value:g} ms against the group's {middle:g} ({'slower' if value > middle else 'faster'})"
    return (f"{column}'s limit / time {value:.2f} against the group's {middle:.2f} "
            f"({'slower' if value < middle else 'faster'})")


def fleet_table(docs, labels, team):
    """The lines of one team's fleet tables, one per kind of machine, and the
    outliers in words: a line per machine, naming all its flagged figures."""
    runs = [team_of(d, team) for d in docs]
    columns = fleet_columns(runs)
    out, notes = ["", f"### {team_label(team)}"], []
    for kind, members in kinds(docs).items():
        flagged = {column: {members[i] for i in significance.outliers([values[j] for j in members])}
                   for column, values in columns.items()}
        out += ["", f"{kind}: {len(members)} machine" + ("" if len(members) == 1 else "s"), "",
                "| machine | " + " | ".join(columns) + " |", "|---|" + "---:|" * len(columns)]
        for i in members:
            cells = []
            for column, values in columns.items():
                value = values[i]
                text = "—" if value is None else (f"{value:g}" if column == "limit ms" else f"{value:.2f}")
                cells.append(f"**{text}** ⚠" if i in flagged[column] else text)
            out.append(f"| {labels[i]} | " + " | ".join(cells) + " |")
        for i in members:
            said = [how_far(column, columns[column][i],
                            statistics.median(v for j in members if (v := columns[column][j]) is not None))
                    for column in columns if i in flagged[column]]
            if said:
                notes.append(f"{team_label(team)}: {labels[i]} lies beyond 3 MAD of the machines like it "
                             f"({kind}): " + "; ".join(said))
    return out, notes


def fleet_lines(docs, labels):
    out = ["One table per kind of machine (CPU model and block sum variant), one row per machine: its limit "
           "(median ms) and each program's limit / time. ⚠ marks a value beyond the median +- 3 MAD of the "
           "machines like it; machines of other kinds differ by design and are not judged against each other."]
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
    small = [kind for kind, members in kinds(docs).items() if len(members) < 3]
    if small:
        notes.append("with fewer than 3 machines of a kind no outlier can be told among them: " + "; ".join(small))
    return out + ([""] + notes if notes else [""] + ["no outliers"])


def lines(docs, labels, fleet=None):
    fleet = is_fleet(docs) if fleet is None else fleet
    out = ["## parsum harness: " + ("fleet" if fleet else "comparison"), ""]
    out += [f"- {label}: {describe(doc)}" for label, doc in zip(labels, docs)]
    out += [""] + (fleet_lines(docs, labels) if fleet else run_lines(docs, labels))
    out.append("")
    return out
