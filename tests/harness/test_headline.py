"""The headline figure, limit / time, has one definition, the median of the
rounds' own ratios, and every reader shows that one: the run's table, the
sweep, compare and the fleet. Rounds whose ratio of medians lies far from
it tell the two apart."""

import compare
import fleet
import report
import result
import results

# Ratios 0.40, 0.83 and 0.95: their median 0.83; the medians' ratio, 50 / 95,
# would be 0.53.
LIMIT = [40, 50, 90]
TIMES = [100, 60, 95]
HEADLINE = 50 / 60


def run_of():
    return results.document(TIMES, limit=LIMIT)["runs"][0]


def test_the_headline_is_the_median_of_the_rounds_own_ratios():
    value, _ = result.headline(run_of(), "parsum64")
    assert value == HEADLINE


def test_every_reader_shows_the_one_headline():
    run = run_of()
    row = next(line for line in report.run_table(run, results.MACHINE) if line.startswith("| parsum64 "))
    assert row.endswith("| 0.83 |")
    point = {"threads": 4, "limit_ms": 50, "limit_fastest_ms": 40, "limit": run["limit"], "programs": run["programs"]}
    assert report.sweep_table([point], ["parsum64"])[4] == "| 4 | 50 | 95 (0.83) |"
    doc = results.document(TIMES, limit=LIMIT)
    cell = compare.cell(doc["runs"][0], doc["runs"][0], "parsum64")["limit_over_time"]
    assert cell["median"] == HEADLINE and cell["base_median"] == HEADLINE
    assert fleet.figures(run)["parsum64"][0] == HEADLINE
