"""Saved runs of one machine side by side (before and after a change), the
first file the base. Each program's rounds are judged against the base's by
a Mann-Whitney U test, exact with ties, in milliseconds and in limit / time,
which cancels a machine that was busier in one run; each cell gives the size
of the change (the Hodges-Lehmann shift) and the interval of changes the
same test accepts. It reads results through result.py."""

import csv
import io
import json
import math
import statistics

import machine
import result
import samples
import significance
import words


def describe(doc):
    m = doc["machine"]
    core = f" ({m['microarchitecture']})" if m.get("microarchitecture") else ""
    variants = ", ".join(f"{p} {v}" for p, v in (m.get("block_sum_variants") or {}).items()) or "variant not recorded"
    frequency = machine.frequency_text(m)
    return (f"{m.get('host') or 'unknown host'}: {m['cpu_model']}{core}, {machine.processors_text(m)}, "
            + (f"{frequency}, " if frequency else "") + f"{variants}, {m['date']}, commit {doc.get('commit', 'unknown')}")


def judged(first, other, smaller_is_better, run2=0.0):
    """other's rounds against first's: median, verdict, p, shift and its
    interval (percent of first's median). run2 is what differs between two
    runs of one build beside their rounds (significance.widened), which the
    verdict takes in where it shows; the rounds' own p, shift and interval
    are kept beside it."""
    change, interval = significance.shift(first, other)
    said, p = significance.verdict(first, other, smaller_is_better, shifted=(change, interval))
    found = {"median": statistics.median(other), "base_median": statistics.median(first), "verdict": said, "p": p,
             "shift": change, "interval": interval,
             "interval_open": list(significance.interval_open(interval)) if interval else None,
             "rounds": (len(first), len(other))}
    wide = significance.widened(first, other, run2, p) if said != "too few rounds" else None
    if wide is not None:
        found.update(rounds_p=p, rounds_shift=change, rounds_interval=list(interval) if interval else None,
                     run_to_run=math.sqrt(run2), shift=wide[0], interval=wide[1], p=wide[2],
                     interval_open=[False, False], verdict=significance.named(wide[1], smaller_is_better))
    return found


def run_to_run(*rounds):
    """What differs between two runs of one build beside their rounds, as a
    variance in squared percent: the whole milliseconds each run's figures
    were read in (samples.quantized2), for every list of rounds a cell's
    two figures are made of."""
    return 1e4 * math.fsum(samples.quantized2(r) for r in rounds)


def cell(base, other, name):
    """One result's cell of a row: its ms and, for a program (name not
    None), its limit / time, each judged against the base's rounds (None
    without them). None where the result lacks the row."""
    def ms_of(run):
        if run is None:
            return None
        if name is None:
            return result.limit_rounds(run)
        return run["programs"][name]["samples"] if name in run["programs"] else None

    ms, first = ms_of(other), ms_of(base)
    if ms is None:
        return None
    if first is not None and base["threads"] != other["threads"]:
        # A default team of another size is another measurement: shown
        # with both sizes, judged against nothing.
        unlike = {"threads": other["threads"], "base_threads": base["threads"]}
        found = {"ms": {"median": statistics.median(ms), "unlike": unlike}, "threads": other["threads"],
                 "base_threads": base["threads"]}
        ratios = result.round_ratios(other, name) if name is not None else None
        if ratios:
            found["limit_over_time"] = {"median": result.headline(other, name)[0], "unlike": unlike}
        return found
    found = {"ms": judged(first, ms, True, run_to_run(first, ms)) if first is not None
             else {"median": statistics.median(ms)},
             "threads": other["threads"], "base_threads": base["threads"] if base is not None else None}
    middle = statistics.median(first) if first is not None else 0
    found["ms"]["ratio"] = found["ms"]["median"] / middle if middle else None
    if name is not None:
        ratios = result.round_ratios(other, name)
        base_ratios = result.round_ratios(base, name) if first is not None else None
        if ratios and base_ratios:
            found["limit_over_time"] = judged(base_ratios, ratios, False,
                                              run_to_run(result.limit_rounds(base), first,
                                                         result.limit_rounds(other), ms))
            # The headline figure of each side, as every reader has it.
            found["limit_over_time"].update(median=result.headline(other, name)[0],
                                            base_median=result.headline(base, name)[0])
        elif ratios:
            found["limit_over_time"] = {"median": result.headline(other, name)[0]}
        if skips_additions(other, name) or (first is not None and skips_additions(base, name)):
            # Not a speed-up: a program that leaves additions out, which its
            # run's own check failed. Every gate fails it.
            for judgement in (found["ms"], found.get("limit_over_time") or {}):
                if "verdict" in judgement:
                    judgement["verdict"] = words.SKIPS
    return found


def skips_additions(run, name):
    """Whether a run's program beat its limit by more than a machine can,
    as that run's own check says (report.skips_additions)."""
    part = run["programs"].get(name)
    return bool(part) and bool(words.skips_additions(run["limit"]["fastest_ms"], part["stats"]))


def rows(docs):
    """(team, name, [cell or None a result]) for the limit and every program
    of every result, team by team; the first result is the base."""
    found = []
    for team in result.teams(docs):
        runs = [result.team_of(d, team) for d in docs]
        for name in [None] + result.program_names(runs):
            found.append((team, name or "limit", [cell(runs[0], run, name) for run in runs]))
    return found


def p_text(p):
    """A p-value in two significant digits, so that one just below the
    threshold (0.0095) does not print as the threshold itself."""
    return "p < 0.001" if p < 0.001 else f"p {p:#.2g}"


def percent(value):
    return f"{value:+.1f} %".replace("-", "−")


def change_text(judgement):
    """"+3.1 % (99 % interval +1.2 … +5.0 %)"; the interval's absence said
    where too few rounds give none."""
    if judgement.get("shift") is None:
        return None
    level = f"{100 * (1 - significance.ALPHA):g} %"
    interval = judgement.get("interval")
    if interval is None:
        return f"{percent(judgement['shift'])} (too few rounds for a {level} interval)"
    low, high = interval
    # An end the test rejects, where rounds tie, lies just outside: at 0
    # that is the difference between a verdict and none.
    low_open, high_open = judgement.get("interval_open") or (False, False)
    if low == 0 and low_open:
        ends = f"above 0 … {percent(high)}"
    elif high == 0 and high_open:
        ends = f"{percent(low)} … below 0"
    else:
        ends = f"{percent(low)[:-2]} … {percent(high)}"
    return f"{percent(judgement['shift'])} ({level} interval {ends})"


def judgement_text(judgement):
    """The verdict, its p and the change, as a cell shows them."""
    if "unlike" in judgement:
        sizes = judgement["unlike"]
        return (f"a team of {sizes['threads']} threads against the base's {sizes['base_threads']}: "
                "not judged")
    if "verdict" not in judgement:
        return "no base to judge by"
    if judgement["verdict"] == words.SKIPS:
        return (f"{words.SKIPS}, not a speed: a round beat the limit's fastest by more than {words.TOO_FAST:g}x, "
                "which its run's own check fails")
    parts = [judgement["verdict"]]
    if judgement["p"] is not None:
        parts.append(p_text(judgement["p"]) + (
            f" (its rounds alone {p_text(judgement['rounds_p']).removeprefix('p ')}; runs read in whole "
            f"milliseconds differ by ±{judgement['run_to_run']:.1f} % besides)" if "run_to_run" in judgement else ""))
    change = change_text(judgement)
    if change and judgement["verdict"] != "too few rounds":
        # The shift, not the ratio of medians: the two can differ in sign.
        parts.append(f"shift {change}")
    return ", ".join(parts)


def shown(c, first):
    if c is None:
        return "—"
    ms = c["ms"]
    text = f"{ms['median']:g}"
    if not first:
        ratio = f"median {ms['ratio']:.2f} of the base's, " if ms.get("ratio") is not None else ""
        text += f" ({ratio}{judgement_text(ms)})"
    over = c.get("limit_over_time")
    if over:
        text += f"; limit / time {over['median']:.2f}"
        if not first:
            text += f" ({judgement_text(over)})"
    return text


def machine_moved(team, cells, labels):
    """The lines that say the limit itself moved beyond chance: its direction
    is the verdict's, its size the shift's."""
    notes = []
    for c, label in zip(cells[1:], labels[1:]):
        if c and c["ms"].get("verdict") in ("faster", "slower"):
            ms = c["ms"]
            size = f"{abs(ms['shift']):.1f} % " if ms.get("shift") is not None else ""
            change = change_text(ms)
            notes.append(f"{result.team_words(team)}: the machine was {size}{ms['verdict']} in {label} (its limit moved "
                         f"{change}, {p_text(ms['p'])}); compare limit / time, which that does not move")
    return notes


def above_limit(team, name, run, label):
    """A program above the limit in one result, in the words of that run's
    own report; None where it is not above."""
    over = result.headline(run, name)[0] if run and name in run["programs"] else None
    if over is None or round(over, 2) <= 1.00:
        return None
    return f"{result.team_words(team)}, in {label}: {name} ran at {words.run_above_limit_words(run, name, 'the limit')}"


def unsettled_notes(docs, labels):
    """A line for each result whose run measured until its figures settled
    and some did not, in the words of that run's report."""
    found = []
    for doc, label in zip(docs, labels):
        for run in doc["runs"]:
            if (run.get("settling") or {}).get("unsettled"):
                found += [f"in {label}: {line}" for line in words.settling_lines(run, result.team_words(run["team"]))]
    return found


def comparison_lines(docs, labels, judged_rows=None):
    level = f"{100 * (1 - significance.ALPHA):g} %"
    out = [f"Each cell: median ms, its ratio to {labels[0]}'s, whether the rounds differ more than chance "
           f"(Mann-Whitney U, two-sided, exact with ties, named below p {significance.ALPHA}, given where the two "
           "counts of rounds could reach it; \"within the noise\" has not ruled chance out, which is not to say "
           f"that nothing changed), and the change: the Hodges-Lehmann shift against {labels[0]} (the median of the "
           f"rounds' differences, which can lie on the other side of no change from the ratio of medians) with "
           f"its {level} "
           "interval; for a program, its limit / time (the median of the rounds' own ratios) judged the same way, "
           "which a busier machine does not move. One run a side: where rounds read in whole milliseconds, which "
           "millisecond a figure reads in depends on the run, and the verdict allows for that beside the rounds "
           "(its change is then the ratio of the rounds' means, and the cell gives the rounds' own p and that "
           "spread); a change smaller than it, or a run whose machine was faster in ms alone, one run a side "
           "cannot tell, and another run of each can.", ""]
    team, moved, notes = None, [], []
    found = judged_rows or rows(docs)
    for row_team, name, cells in found:
        if row_team != team:
            team = row_team
            out += ["", f"### {result.team_words(team)}", "", "| program | " + " | ".join(labels) + " |",
                    "|---|" + "---:|" * len(labels)]
        if name == "limit":
            moved += machine_moved(team, cells, labels)
        else:
            notes += [n for doc, label in zip(docs, labels) if (n := above_limit(team, name, result.team_of(doc, team), label))]
        out.append(f"| {name} | " + " | ".join(shown(c, i == 0) for i, c in enumerate(cells)) + " |")
    few = []
    for _, _, cells in found:
        for c, label in zip(cells[1:], labels[1:]):
            if c and c["ms"].get("verdict") == "too few rounds" and (label, c["ms"]["rounds"]) not in few:
                few.append((label, c["ms"]["rounds"]))
    if few:
        out.append("")
    for label, (n_first, n_other) in few:
        out.append(f"{label} has {words.plural(n_other, 'round')} against {labels[0]}'s {n_first}: even "
                   f"rounds that do not overlap at all cannot reach p {significance.ALPHA} "
                   f"({p_text(significance.best_p(n_first, n_other))} at best), so no verdict is given; "
                   f"{significance.rounds_to_tell(n_first)} beside {n_first} would, or "
                   f"{significance.FEWEST_ROUNDS} a side (run --rounds {significance.FEWEST_ROUNDS} or more; "
                   "7 or more is better).")
    notes += unsettled_notes(docs, labels)
    return out + ([""] + moved + notes if moved or notes else [])


def cells_json(docs, labels, judged_rows=None):
    """Every judged cell, for a CI to read: team, program, figure, the
    medians, ratio, verdict, p, shift and interval (percent of the base's
    median), the p of the rounds alone and the run-to-run spread (percent)
    the verdict allowed beside them; from rows(docs), or judged_rows where
    they are at hand."""
    found = []
    for team, name, cells in judged_rows or rows(docs):
        for c, label in zip(cells[1:], labels[1:]):
            if c is None:
                continue
            for figure, key in (("ms", "ms"), ("limit / time", "limit_over_time")):
                j = c.get(key)
                if not j:
                    continue
                found.append({"team": str(team), "program": name, "figure": figure, "result": label,
                              "base": labels[0], "base_median": j.get("base_median"), "median": j["median"],
                              "ratio": j["median"] / j["base_median"] if j.get("base_median") else None,
                              "verdict": j.get("verdict"), "p": j.get("p"), "shift": j.get("shift"),
                              "interval": list(j["interval"]) if j.get("interval") else None,
                              "interval_open": j.get("interval_open"),
                              "rounds_p": j.get("rounds_p", j.get("p")), "run_to_run": j.get("run_to_run"),
                              "threads": c["threads"], "base_threads": c.get("base_threads"),
                              "judged": "verdict" in j})
    return found


GATES = {"slower": ("slower", words.SKIPS), "faster": ("faster", words.SKIPS), "either": ("slower", "faster", words.SKIPS)}


CSV_COLUMNS = ("team", "threads", "base_threads", "program", "figure", "result", "base", "base_median", "median",
               "ratio", "verdict", "p", "shift", "interval_low", "interval_high", "judged", "failed")


def cells_csv(cells):
    """The cells as CSV, a row each, in CSV_COLUMNS: empty where a cell has
    no such figure."""
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(CSV_COLUMNS)
    for c in cells:
        low, high = c["interval"] or (None, None)
        row = dict(c, interval_low=low, interval_high=high)
        writer.writerow(["" if row.get(k) is None else row[k] for k in CSV_COLUMNS])
    return out.getvalue()


# What the JSON of a comparison is: its own schema, apart from the results'.
CELLS_SCHEMA_VERSION = 1

JUDGED = ("slower", "faster", "within the noise", words.SKIPS)


def gate_cells(cells, programs=None, team=None):
    """The cells a gate looks at: each program's limit / time (the limit
    has none, whatever a program is named), of the programs and the team
    given (None: all)."""
    return [c for c in cells
            if c["figure"] == "limit / time"
            and (programs is None or c["program"] in programs) and (team is None or str(c["team"]) == team)]


def summary_line(cells):
    """One line that ends a comparison: how many cells of limit / time were
    judged and how they went, and how many could not be."""
    looked = gate_cells(cells)
    counts = {v: sum(c["verdict"] == v for c in looked) for v in JUDGED}
    unjudged = len(looked) - sum(counts.values())
    return (f"summary: {words.plural(sum(counts.values()), 'cell')} of limit / time judged: "
            f"{counts['slower']} slower, {counts['faster']} faster, {counts['within the noise']} within the "
            f"noise" + (f", {counts[words.SKIPS]} skipping additions" if counts[words.SKIPS] else "")
            + f"; {unjudged} not judged (too few rounds, no base, or a team of another size)")


def gate_account(cells, fail_on, threshold=None, programs=None, team=None):
    """(the cells that fail, the number judged, the number that could not
    be judged) of a gate over gate_cells."""
    looked = gate_cells(cells, programs, team)
    judged = [c for c in looked if c["verdict"] in JUDGED]
    return gated(judged, fail_on, threshold), len(judged), len(looked) - len(judged)


def gated(cells, fail_on, threshold=None):
    """The cells that fail a gate: a program's limit / time verdict that
    goes the way fail_on says (slower, faster or either), rare enough that
    Holm's correction over every cell the gate judges still holds it (a
    gate of ten cells at ALPHA each would otherwise fail one run of every
    ten by chance), and, with a threshold (percent), a change beyond it. A
    program that skips additions fails whatever its p."""
    looked = [c for c in cells if c["figure"] == "limit / time"]
    beyond = significance.holm([c["p"] if c["p"] is not None else 1.0 for c in looked])
    return [c for i, c in enumerate(looked)
            if c["verdict"] == words.SKIPS or (
                c["verdict"] in GATES[fail_on] and i in beyond
                and (threshold is None or c["shift"] is None or abs(c["shift"]) > threshold))]


def lines(docs, labels, judged_rows=None):
    out = ["## parsum harness: comparison", ""]
    out += [f"- {label}: {describe(doc)}" + (" (the base)" if i == 0 else "")
            for i, (label, doc) in enumerate(zip(labels, docs))]
    out += [""] + comparison_lines(docs, labels, judged_rows)
    out.append("")
    return out


def outcome(docs, labels, paths, fail_on=None, threshold=None, programs=None, team=None):
    """The whole comparison, for run.py to write out: {"lines": what it
    says, "cells": every judged cell (each marked failed or not where a
    gate ran), "status": 0, 1 where the gate's cells failed, 2 where it
    judged nothing, "judged": the cells the gate judged (None without one),
    "json" and "csv": the cells as those files hold them}."""
    judged_rows = rows(docs)
    out = lines(docs, labels, judged_rows)
    cells = cells_json(docs, labels, judged_rows)
    status, failed, judged = 0, [], None
    if fail_on:
        failed, judged, unjudged = gate_account(cells, fail_on, threshold, programs, team)
        gate = f"--fail-on {fail_on}" + (f" --threshold {threshold:g}" if threshold is not None else "")
        for c in failed:
            out.append(f"FAIL: {result.team_words(c['team'])}, {c['program']}: limit / time {c['verdict']} in "
                       f"{c['result']} ({change_text(c) or 'no change measured'}), and {gate}")
        out.append(f"gate: {gate} judged {words.plural(judged, 'cell')} of limit / time (Holm's correction over "
                   f"them at {significance.ALPHA}), {unjudged} could not be judged; {len(failed)} failed")
        if judged == 0:
            out.append("gate: " + words.nothing_judged(f"each result needs {significance.FEWEST_ROUNDS} rounds or "
                                                       "more, of a team the size of the base's"))
        status = 2 if judged == 0 else 1 if failed else 0
    out.append(summary_line(cells))
    failing = {id(c) for c in failed}
    for c in cells:
        c["failed"] = id(c) in failing if fail_on else None
    hosts = [doc["machine"].get("host") for doc in docs]
    text = json.dumps({"schema_version": CELLS_SCHEMA_VERSION, "alpha": significance.ALPHA, "base": labels[0],
                       "results": labels, "hosts": hosts, "paths": list(paths), "cells": cells},
                      indent=1, allow_nan=False) + "\n"
    return {"lines": out, "cells": cells, "status": status, "judged": judged, "json": text, "csv": cells_csv(cells)}
