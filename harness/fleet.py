"""Results of many machines (one a node): for each team, one table per kind
of machine (CPU model and core, block sum variant and team size), a row per
machine with its limit and each program's limit / time, and the machines
whose figures lie far from those of the machines like them flagged.

A flagged figure is a slow or fast machine only where its rounds ran as
quiet as those of the machines like it; a machine disturbed more than they
usually are (by the rule the run's own report uses) is named as disturbed,
flagged or not, and a figure above its limit is never a faster machine."""

import csv
import io
import json
import math
import statistics

import disturbance
import machine
import result
import samples
import significance
import words

# The limit's column: a key no program's name can be, shown as LIMIT_TITLE.
LIMIT = ("limit",)
LIMIT_TITLE = "limit ms"


def title(column):
    return LIMIT_TITLE if column == LIMIT else column


def kind_of(doc, run):
    """What makes machines alike: the CPU model, its core, the block sum
    variant parsum chose on it and the team it ran."""
    return f"{family_of(doc)}, {words.plural(run['threads'], 'thread')}"


def family_of(doc):
    """The machines whose figures one correction covers, every team of them:
    the same CPU model and core and the same variant, and where the
    results ran several builds, the same build (by_build)."""
    m = doc["machine"]
    return cpu_and_variant(doc) + (f", build {m['build']}" if "build" in m else "")


def by_build(docs, labels):
    """The results as the fleet groups them, and a note: where they ran
    programs of more than one build (their commit), each result's machine
    names its build, so that only machines of one build are judged
    together."""
    builds = {}
    for doc, label in zip(docs, labels):
        builds.setdefault(doc.get("commit", "unknown"), []).append(label)
    if len(builds) < 2:
        return docs, []
    return ([dict(d, machine=dict(d["machine"], build=d.get("commit", "unknown"))) for d in docs],
            ["these results ran programs of " + words.plural(len(builds), "build") + " ("
             + "; ".join(f"{commit}: {', '.join(hosts)}" for commit, hosts in builds.items())
             + "): machines of different builds are judged apart"])


def resolution_of(values):
    """How finely rounds were measured: 1 ms where every round is whole
    milliseconds, as the programs print them; 0 otherwise."""
    return 1.0 if all(float(v).is_integer() for v in values) else 0.0


def figures(run):
    """{column: (value, resolution, the rounds' own values)} of one run:
    the limit's median ms, then each program's limit / time, the median of
    the rounds' own ratios. A ratio of two medians of whole milliseconds is
    as coarse as the two together: r x (1/limit + 1/time) ms."""
    limit = result.limit_rounds(run)
    limit_ms = statistics.median(limit)
    found = {LIMIT: (limit_ms, resolution_of(limit), limit)}
    for name, part in run["programs"].items():
        ratios = result.round_ratios(run, name)
        if not ratios:
            continue
        value, time_ms = result.headline(run, name)[0], statistics.median(part["samples"])
        coarse = value * (resolution_of(limit) / limit_ms + resolution_of(part["samples"]) / time_ms)
        found[name] = (value, coarse, ratios)
    return found


def figures_once(run, figured):
    """figures(run), worked out once a fleet: figured holds them by run."""
    if id(run) not in figured:
        figured[id(run)] = figures(run)
    return figured[id(run)]


def tested(figure):
    """A figure as the outlier test reads it: (the mean of its rounds'
    logarithms, their standard error, the rounds, its resolution relative to
    it), so that a machine 10 % slow is as far off at any speed."""
    value, coarse, rounds = figure
    logs = [math.log(v) for v in rounds if v > 0]
    if not logs or value <= 0:
        return None
    n = len(logs)
    mean = math.fsum(logs) / n
    # By hand: statistics.stdev counts in fractions, a thousand machines' worth.
    se = math.sqrt(math.fsum((x - mean) ** 2 for x in logs) / (n - 1) / n) if n > 1 else 0.0
    return mean, se, n, coarse / value


def groups(docs, runs):
    """{kind: [machine index]} of the runs of one team (None for a result
    without it), in the order the machines come."""
    found = {}
    for i, (doc, run) in enumerate(zip(docs, runs)):
        if run is not None:
            found.setdefault(kind_of(doc, run), []).append(i)
    return found


def judge(docs, figured=None):
    """{(team, machine index): {column: "slower" / "faster"}} of the flagged
    figures. Holm's correction runs over each family of machines (family_of)
    at once, over every column of every team and kind within it; within it,
    the machines of one kind and team share one spread between machines for
    their programs' limit / time, and their limit has its own: a team's
    figures and one thread's spread differently between machines."""
    families = {}  # family: {(team, members, limit or not): [(team, column, [figure or None a member])]}
    for team in result.teams(docs):
        runs = [result.team_of(d, team) for d in docs]
        for members in groups(docs, runs).values():
            if len(members) < 3:
                continue
            found = {i: figures_once(runs[i], figured if figured is not None else {}) for i in members}
            for column in [LIMIT] + result.program_names([runs[i] for i in members]):
                pool = families.setdefault(family_of(docs[members[0]]), {}).setdefault(
                    (team, tuple(members), column == LIMIT), [])
                pool.append((team, column, [found[i].get(column) for i in members]))
    flagged = {}
    for pools in families.values():
        keyed = list(pools.items())
        shape = [[[tested(f) if f else None for f in figures_of] for _, _, figures_of in columns]
                 for _, columns in keyed]
        for p, c, i in significance.outliers(shape):
            (_, members, is_limit), columns = keyed[p]
            team, column, figures_of = columns[c]
            middle = statistics.median(f[0] for f in figures_of if f)
            value = figures_of[i][0]
            slower = value > middle if is_limit else value < middle
            flagged.setdefault((team, members[i]), {})[column] = "slower" if slower else "faster"
    return flagged


def figure_text(column, value, middle):
    if column == LIMIT:
        return f"limit {value:g} ms against the group's {middle:g}"
    return f"{column}'s limit / time {value:.2f} against the group's {middle:.2f}"


def causes_text(causes, shares, rounds):
    """causes (more_disturbed) in words: how many of the rounds each
    disturbed, and its size where that set the machine apart."""
    return ", ".join(f"{cause} in {round(shares[cause] * rounds)} of its {rounds} rounds" + (f" ({size})" if size else "")
                     for cause, size in causes.items())


def above_limit_note(team, label, name, run):
    """A program above its limit in one machine's run, in the words of the
    run's own report."""
    return f"{result.team_words(team)}: {label}'s {name} ran at {words.run_above_limit_words(run, name, 'its limit')}"


def table(docs, labels, team, flagged, figured=None):
    """One team's tables, one per kind of machine, and what they say in
    words: (lines, notes, kinds too small to judge, outliers, disturbed,
    rows), outliers and disturbed as the labels of the machines, rows one
    a machine and figure (rows_of)."""
    runs = [result.team_of(d, team) for d in docs]
    where = result.team_words(team)
    out, notes, small, outliers, disturbed, rows = ["", f"### {where}"], [], [], [], [], []
    for kind, members in groups(docs, runs).items():
        if len(members) < 3:
            small.append(kind)
        found = {i: figures_once(runs[i], figured if figured is not None else {}) for i in members}
        columns = [LIMIT] + result.program_names([runs[i] for i in members])
        shares = {i: disturbance.cause_shares(runs[i].get("rounds") or []) for i in members}
        sizes = {i: disturbance.cause_sizes(runs[i].get("rounds") or []) for i in members}
        held = {i for i in members if disturbance.held_back(shares[i])}
        out += ["", f"{kind}: {words.plural(len(members), 'machine')}", "",
                "| machine | " + " | ".join(map(title, columns)) + " |", "|---|" + "---:|" * len(columns)]
        for i in members:
            cells = []
            for column in columns:
                value = found[i][column][0] if column in found[i] else None
                text = "—" if value is None else (f"{value:g}" if column == LIMIT else f"{value:.2f}")
                # A machine held back by a quota is slower by its limit, flagged or not.
                marked = column in flagged.get((team, i), {}) or (i in held and column == LIMIT)
                cells.append(f"**{text}** ⚠" if marked and value is not None else text)
            out.append(f"| {labels[i]} | " + " | ".join(cells) + " |")
        for i in members:
            marks = flagged.get((team, i), {})
            middles = {c: statistics.median(found[j][c][0] for j in members if c in found[j]) for c in marks}
            rounds = len(runs[i].get("rounds") or [])
            # "More than the machines like it" needs machines enough to judge
            # by, and rounds enough that one noisy round is not most of them.
            causes = (disturbance.more_disturbed(shares[i], list(shares.values()), sizes[i], list(sizes.values()))
                      if len(members) >= 3 and rounds >= 2 else {})
            # Above the limit, unless its rounds show it within their noise:
            # never a faster machine.
            beyond = [c for c in marks
                      if c != LIMIT and found[i][c][0] > 1.0 and samples.above_limit_beyond_noise(found[i][c][2]) is not False]
            if i in held:
                # Slower by the machine's own setting, however the others ran.
                notes.append(f"{where}: {labels[i]} ran under a CPU quota that held it back in "
                             f"{round(shares[i][disturbance.holding_back(shares[i])] * rounds)} of its {rounds} "
                             "rounds (its cgroup's "
                             "cpu.max or cpu.cfs_quota_us): it is slower than its CPUs"
                             + "".join(f"; {figure_text(c, found[i][c][0], middles[c])} ({marks[c]})" for c in marks)
                             + "; lift the quota, or measure it as what it is")
                outliers.append(labels[i])
            elif marks and (causes or beyond):
                # Not a slow or fast machine: a measurement to take again.
                said = "; ".join(figure_text(c, found[i][c][0], middles[c]) for c in marks)
                why = (f"disturbed more than the machines like it ({causes_text(causes, shares[i], rounds)})"
                       if causes else "above its limit, which no program can beat")
                notes.append(f"{where}: {labels[i]} was {why}: {said} is not its speed; measure it again")
                disturbed.append(labels[i])
            elif marks:
                notes.append(f"{where}: {labels[i]} lies far from the machines like it ({kind}): "
                             + "; ".join(f"{figure_text(c, found[i][c][0], middles[c])} ({marks[c]})"
                                         for c in marks))
                outliers.append(labels[i])
            elif causes:
                # Nothing flagged, but other work on a machine held for the
                # benchmark is itself worth finding.
                notes.append(f"{where}: {labels[i]} was disturbed more than the machines like it "
                             f"({causes_text(causes, shares[i], rounds)}): its figures may not be its speed; "
                             "measure it again")
                disturbed.append(labels[i])
            for column in columns[1:]:
                if column in found[i] and round(found[i][column][0], 2) > 1.00:
                    notes.append(above_limit_note(team, labels[i], column, runs[i]))
        rows += rows_of(team, runs, kind, members, found, columns, flagged,
                        {i: labels[i] for i in members}, {labels[i] for i in held}, set(disturbed))
    return out, notes, small, outliers, disturbed, rows


# The verdict of every figure of a machine that a CPU quota held back.
HELD_BACK = "held back by a CPU quota"


def rows_of(team, runs, kind, members, found, columns, flagged, labels, held, disturbed):
    """One row a machine and figure of one kind's table, for a monitoring
    system to read: its value, the group's median, the verdict that named
    the machine, figure by figure ("slower" or "faster" for a figure far
    from those like it; HELD_BACK for every figure of a machine a CPU quota
    held back; "not its speed" for every figure of a machine named
    disturbed; "within the group"; or "not judged" in a kind of fewer than
    3) and whether the machine was named disturbed."""
    found_rows = []
    for column in columns:
        values = [found[j][column][0] for j in members if column in found[j]]
        middle = statistics.median(values) if values else None
        for i in members:
            if column not in found[i]:
                continue
            mark = flagged.get((team, i), {}).get(column)
            verdict = (HELD_BACK if labels[i] in held else "not its speed" if labels[i] in disturbed
                       else "not judged" if len(members) < 3 else mark or "within the group")
            found_rows.append({"machine": labels[i], "team": str(team), "threads": runs[i]["threads"],
                               "kind": kind, "figure": LIMIT_TITLE if column == LIMIT else "limit / time",
                               "program": None if column == LIMIT else column, "value": found[i][column][0],
                               "group_median": middle, "verdict": verdict, "disturbed": labels[i] in disturbed})
    return found_rows


ROW_COLUMNS = ("machine", "team", "threads", "kind", "figure", "program", "value", "group_median", "verdict",
               "disturbed")


def rows_csv(rows):
    """The rows as CSV, in ROW_COLUMNS."""
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(ROW_COLUMNS)
    for row in rows:
        writer.writerow(["" if row[k] is None else row[k] for k in ROW_COLUMNS])
    return out.getvalue()


# What the JSON of a fleet is: its own schema, apart from the results'.
ROWS_SCHEMA_VERSION = 1


def allocation_notes(docs, labels):
    """A line for each machine whose run saw fewer CPUs than Slurm gave it."""
    return [f"{label}: {note}" for doc, label in zip(docs, labels)
            if (note := machine.allocation_note(doc["machine"].get("slurm")))]


def cpu_and_variant(doc):
    m = doc["machine"]
    cpu = m["cpu_model"] + (f" ({m['microarchitecture']})" if m.get("microarchitecture") else "")
    return f"{cpu}, {machine.variant(m) or 'variant not recorded'}"


def apart_because(docs, runs, i, members):
    """Why machine i stands in a kind of fewer than 3 (members, its own
    among them) of one team: its build, where the others ran another; its
    CPUs, where machines of its CPU and variant ran teams of other sizes;
    else its CPU and variant."""
    others = [j for j, r in enumerate(runs) if r is not None and j != i]
    builds = [docs[j].get("commit", "unknown") for j in others]
    mine = docs[i].get("commit", "unknown")
    if builds and mine not in builds:
        return f"build {mine}, the others' {statistics.mode(builds)}"
    how_many = "the only node" if len(members) == 1 else f"one of only {len(members)} nodes"
    if any(cpu_and_variant(docs[j]) == cpu_and_variant(docs[i]) and runs[j]["threads"] != runs[i]["threads"]
           for j in others):
        return f"{how_many} of {words.plural(runs[i]['threads'], 'CPU')}"
    return f"{how_many} of {cpu_and_variant(docs[i])}"


def unjudged(docs, labels):
    """{label: why} of the machines that some team of theirs left in a kind
    too small to judge (apart_because), in the order they come."""
    found = {}
    for team in result.teams(docs):
        runs = [result.team_of(d, team) for d in docs]
        for members in groups(docs, runs).values():
            if len(members) < 3:
                for i in members:
                    found.setdefault(labels[i], apart_because(docs, runs, i, members))
    return {label: found[label] for label in labels if label in found}


NOTHING_JUDGED = words.nothing_judged("no kind of machine has 3 or more")


def judged_fleet(docs, labels, subject=None, preface=()):
    """{"lines": the fleet's lines, "outliers" and "disturbed": the labels of
    the machines flagged as lying far from those like them and of those
    named as disturbed, for a gate, "rows": one a machine and figure,
    "judged": whether any kind had machines enough to judge, "unjudged":
    {label: why} of the machines some team left unjudged}. subject says
    whose fleet it is in its heading ("Slurm job 12"), and the preface's
    lines come first under it."""
    out = ["## parsum harness: fleet" + (f" of {subject}" if subject else ""), ""]
    out += list(preface) + [""] if preface else []
    out += ["One table per kind of machine (CPU model and core, block sum variant, team size), one row per "
           "machine: its limit (median ms) and each program's limit / time. ⚠ marks a value far from the mean of "
           "the other machines like it on two counts at once: beside its own rounds' noise, and beside the "
           "spread between those machines (pooled over their figures), rare enough on both to pass Holm's "
           f"correction at {significance.ALPHA} over every figure of every team of machines of that CPU and "
           "variant; a flagged machine whose rounds were disturbed more than those like it is named as "
           "disturbed, not as slower or faster; machines of other kinds differ by design and are not judged "
           "against each other. A whole machine slower in every figure, its limit too, shows only where its "
           "limit is far from the others': an earlier result of that machine tells it better."]
    docs, builds = by_build(docs, labels)
    figured = {}
    flagged = judge(docs, figured)
    notes, small, outliers, disturbed, rows = builds + allocation_notes(docs, labels), [], [], [], []
    judged = False
    for team in result.teams(docs):
        lines, said, few, far, noisy, team_rows = table(docs, labels, team, flagged, figured)
        out += lines
        notes += said
        small += [k for k in few if k not in small]
        outliers += [label for label in far if label not in outliers]
        disturbed += [label for label in noisy if label not in disturbed]
        rows += team_rows
        judged = judged or any(len(m) >= 3 for m in groups(docs, [result.team_of(d, team) for d in docs]).values())
    if small:
        notes.append("with fewer than 3 machines of a kind no outlier can be told among them: " + "; ".join(small))
    if not judged:
        notes.append(NOTHING_JUDGED)
    elif not outliers and not disturbed:
        notes.append("no outliers")
    return {"lines": out + [""] + notes + [""], "outliers": outliers, "disturbed": disturbed, "rows": rows,
            "judged": judged, "unjudged": unjudged(docs, labels)}


def fleet(docs, labels):
    """(the fleet's lines, the outliers' labels, the disturbed's labels)."""
    found = judged_fleet(docs, labels)
    return found["lines"], found["outliers"], found["disturbed"]


FAIL_ON = ("outliers", "disturbed", "either")


def gate_lines(outliers, disturbed, fail_on):
    """The FAIL lines of a fleet gate: the machines that lie far from those
    like them (--fail-on outliers), those disturbed (disturbed), or both
    (either), each counted apart."""
    found = []
    if fail_on in ("outliers", "either") and outliers:
        found.append(f"FAIL: {words.plural(len(outliers), 'machine')} far from the machines like "
                     f"{'it' if len(outliers) == 1 else 'them'}: {', '.join(outliers)} (--fail-on {fail_on})")
    if fail_on in ("disturbed", "either") and disturbed:
        found.append(f"FAIL: {words.plural(len(disturbed), 'machine')} disturbed, to measure again: "
                     f"{', '.join(disturbed)} (--fail-on {fail_on})")
    return found


def outcome(docs, labels, paths, fail_on=None, subject=None, preface=()):
    """The whole fleet, for run.py and the Slurm job to write out: judged_fleet's
    figures, with "lines" ending in the gate's FAIL lines, "failed" those
    lines, "status": 0, 1 where the gate named a machine, 2 where a gate
    could judge nothing, and "json" and "csv": the rows as those files hold
    them."""
    found = judged_fleet(docs, labels, subject, preface)
    failed = gate_lines(found["outliers"], found["disturbed"], fail_on) if fail_on else []
    status = 2 if fail_on and not found["judged"] else 1 if failed else 0
    text = json.dumps({"schema_version": ROWS_SCHEMA_VERSION, "alpha": significance.ALPHA, "machines": labels,
                       "paths": list(paths), "outliers": found["outliers"], "disturbed": found["disturbed"],
                       "rows": found["rows"]}, indent=1, allow_nan=False) + "\n"
    return dict(found, lines=found["lines"] + failed, failed=failed, status=status, json=text,
                csv=rows_csv(found["rows"]))
