import json

import pytest

import report
import result
import results
import rounds


def test_limit_is_the_best_width():
    run = results.document([60, 61, 62])["runs"][0]
    assert run["limit"]["best_width"] == "avx2" and run["limit"]["median_ms"] == 52
    assert run["programs"]["parsum64"]["limit_over_time"] == pytest.approx(52 / 61)


def test_json_round_trip(tmp_path):
    doc = results.document([60, 61, 62], [210, 212, 214])
    path = tmp_path / "a.json"
    result.save(doc, path)
    assert result.load(path) == json.loads(json.dumps(doc))
    assert result.missing_fields(doc) == []


def program(d):
    return d["runs"][0]["programs"]["parsum64"]


def limit(d):
    return d["runs"][0]["limit"]


def as_version_2(d):
    for field in ("commit", "command_line"):
        d.pop(field)
    d["machine"]["block_sum_variant"] = d["machine"].pop("block_sum_variants")["parsum64"]
    d["schema_version"] = 2


def before_host(d):
    as_version_2(d)
    d["machine"].pop("host")


@pytest.mark.parametrize("damage, message", [
    (lambda d: d.pop("machine"), "incomplete result, missing machine, machine.host"),
    (lambda d: program(d).pop("samples"), r"missing runs\[0\].programs.parsum64.samples"),
    (lambda d: d.update(schema_version=99), "schema version 99, newer than this harness reads .2 and 3.: "
                                            "compare it with a newer harness"),
    (lambda d: d.update(schema_version=1), "schema version 1, older than this harness reads .2 and 3.: "
                                           "measure again"),
    (lambda d: d.update(schema_version="3"), "schema_version is '3', not a whole number"),
    (lambda d: d.pop("schema_version"), "not a parsum harness result"),
    # Each of these once ended in a traceback, or was judged as if it were a time.
    (lambda d: program(d).update(samples=[0, 0, 0]), r"runs\[0\].programs.parsum64.samples: 0 is not a time in ms "
                                                     r"\(above 0\)"),
    (lambda d: limit(d)["widths"]["avx2"].update(samples=[0, 0, 0]),
     r"runs\[0\].limit.widths.avx2.samples: 0 is not a time"),
    (lambda d: d["runs"][0].pop("limit"), r"missing runs\[0\].limit"),
    (lambda d: d["runs"][0].pop("team"), r"missing runs\[0\].team"),
    (lambda d: limit(d).update(best_width="avx512"),
     r"runs\[0\].limit.best_width: 'avx512' is not among the widths \(avx2, sse2\)"),
    (lambda d: program(d).update(samples=["60", "61", "62"]), r"parsum64.samples: '60' is not a time in ms"),
    (lambda d: program(d).update(samples=[60, float("nan"), 62]), r"parsum64.samples: nan is not a time in ms"),
    (lambda d: program(d).update(samples=[60, -61, 62]), r"parsum64.samples: -61 is not a time in ms"),
    (lambda d: program(d).update(samples=[60, 61]), r"parsum64.samples: 2 rounds against the limit's 3; each round "
                                                    r"is paired with the limit's of the same round"),
    (lambda d: d.update(runs={}), "missing runs"),
    (before_host, r"a result of schema version 2 without machine.host \(an older harness's, or damaged\): "
                  r"measure again with this harness"),
])
def test_load_refuses_what_is_not_a_whole_result(tmp_path, damage, message):
    doc = results.document([60, 61, 62])
    damage(doc)
    path = tmp_path / "b.json"
    path.write_text(json.dumps(doc))
    with pytest.raises(ValueError, match=f"^{path}: .*{message}"):
        result.load(path)


def test_a_result_is_saved_without_nan(tmp_path):
    doc = results.document([60, 61, 62])
    doc["machine"]["clock_ghz"] = float("nan")
    with pytest.raises(ValueError):
        result.save(doc, tmp_path / "nan.json")


def test_a_version_2_result_is_read_in_version_3s_shape(tmp_path):
    # Version 2 named parsum64's variant alone and kept no commit, command
    # line or round records; compare recomputes everything from the samples.
    doc = results.document([60, 61, 62])
    as_version_2(doc)
    path = tmp_path / "v2.json"
    path.write_text(json.dumps(doc))
    loaded = result.load(path)
    assert loaded["machine"]["block_sum_variants"] == {"parsum64": "avx2"}
    assert loaded["commit"] == "unknown"


# The fixture's limit is avx2's rounds, 50, 52 and 54 ms.
@pytest.mark.parametrize("parsum64, fails, noted", [
    ([20, 21, 22], True, False),    # every round far below the limit: additions skipped
    ([30, 31, 40], False, False),   # its slowest round is within 1.5x of the limit's fastest
    ([60, 61, 62], False, False),   # at the limit
    ([20], False, True),            # one round cannot tell skipping from a disturbed probe
])
def test_only_rounds_far_faster_than_the_limit_fail_the_run(parsum64, fails, noted):
    failures, notes = report.checks(results.document(parsum64)["runs"][0])
    assert bool(failures) == fails and all("skipped" in f for f in failures)
    assert any("too few to tell" in n for n in notes) == noted


def test_the_table_shows_every_program_and_the_team_formation():
    text = "\n".join(report.run_table(results.document([60, 61, 62])["runs"][0], results.MACHINE))
    for expected in ("limit (probe, avx2)", "| parsum64 | 61 |", "forming the team alone", "sse2 91 ms"):
        assert expected in text


def with_parsum32(parsum32, limit_32=(70, 72, 74)):
    run = rounds.summarize_run("default", 4, {"avx2": [50, 52, 54]}, [5, 6, 7],
                               {"parsum64": [60, 61, 62], "parsum32": parsum32}, {"avx512": list(limit_32)},
                               additions=results.ADDITIONS)
    machine = dict(results.MACHINE, adders={"64": {"avx512": {"chains_needed": 8, "peak_from_chains": 12}}})
    return run, machine


def test_parsum32_stands_against_both_limits():
    run, machine = with_parsum32([80, 81, 82])
    assert run["programs"]["parsum32"]["limit_32_over_time"] == pytest.approx(72 / 81)
    assert "limit_32_over_time" not in run["programs"]["parsum64"]
    text = "\n".join(report.run_table(run, machine))
    for expected in ("| 32-bit limit (probe, avx512) | 72 |", "0.72 | 1.00 |", "| parsum32 | 81 |",
                     "0.64 | 0.89 |", "The 32-bit instruction set's limit is 0.72 of the 64-bit limit",
                     "where the adders reach their peak from 12"):
        assert expected in text, text


@pytest.mark.parametrize("parsum32, missed", [
    ([80, 81, 82], []),
    ([66, 67, 68], ["32-bit limit"]),           # 1.07 of the 32-bit limit: that probe missed its peak
    ([48, 49, 50], ["limit", "32-bit limit"]),  # beyond both, yet within what noise can do
])
def test_a_program_above_a_limit_is_the_probe_missing_the_peak(parsum32, missed):
    run, _ = with_parsum32(parsum32)
    failures, notes = report.checks(run)
    assert not failures
    said = [n for n in notes if "the probe missed the peak" in n]
    assert [n.split(" of the ")[1].split(":")[0] for n in said] == missed


def test_a_sweep_point_is_judged_by_the_limits_fastest_round_as_the_main_runs_are():
    # A disturbed probe: its median 100 ms, its fastest 40. The program's
    # slowest round, 50 ms, is within 1.5x of the fastest.
    stats = rounds.samples.summarize([45, 48, 50], 4, results.ADDITIONS)
    point = {"team": 4, "limit": {"median_ms": 100, "fastest_ms": 40},
             "programs": {"parsum64": {"stats": stats, "limit_over_time": 100 / 48}}}
    assert report.checks(point)[0] == []
    point["limit"]["fastest_ms"] = 80
    assert "additions are being skipped" in report.checks(point)[0][0]


@pytest.mark.parametrize("content, message", [
    ("not json at all", "not JSON"),
    ("[1, 2, 3]", "not a parsum harness result"),
    (b"\xff\xfe\x00", "not JSON"),
])
def test_load_names_the_file_and_what_is_wrong(tmp_path, content, message):
    path = tmp_path / "odd.json"
    if isinstance(content, bytes):
        path.write_bytes(content)
    else:
        path.write_text(content)
    with pytest.raises(ValueError, match=message) as e:
        result.load(path)
    assert str(path) in str(e.value)


def test_load_names_a_missing_file(tmp_path):
    with pytest.raises(ValueError, match="cannot be read"):
        result.load(tmp_path / "absent.json")


def test_the_sweep_prints_as_a_table():
    run = results.document([60, 61, 62])["runs"][0]
    sweep = [{"threads": n, "limit_ms": 52 / n, "limit_fastest_ms": 50 / n, "limit": run["limit"],
              "programs": run["programs"]} for n in (1, 2)]
    lines = report.sweep_table(sweep, ["parsum64"])
    assert lines[2] == "| threads | limit | parsum64 |"
    assert lines[4] == "| 1 | 52 | 61 (0.85) |" and lines[5] == "| 2 | 26 | 61 (0.85) |"


def test_a_sweep_point_above_the_limit_is_noted_as_the_main_runs_are():
    # 52 ms of limit against 35 to 37 of the program: 1.44 of the limit, yet
    # within 1.5x of its fastest round, so the probe missed its peak there.
    above = results.document([35, 36, 37], limit=[52, 52, 52])["runs"][0]
    level = results.document([52, 53, 54], limit=[52, 52, 52])["runs"][0]
    sweep = [{"threads": n, "limit_ms": 52, "limit_fastest_ms": 50, "limit": run["limit"],
              "programs": run["programs"]} for n, run in ((1, level), (2, above))]
    failures, notes = report.sweep_checks(sweep)
    assert failures == []
    assert notes == ["note (OMP_NUM_THREADS=2): parsum64 ran at 1.44 of the limit: the probe missed the peak there, so "
                     "that limit is understated, not beaten"]


def test_a_figure_above_the_limit_in_disturbed_rounds_says_so_and_gives_fastest_against_fastest():
    run = results.document([45, 60, 61], limit=[50, 70, 72])["runs"][0]
    run["rounds"] = [{"seconds": 1.0, "others_runnable": 2.0, "steal": 0.0, "cpu_pressure": 0.5,
                      "clock_ghz": 3.0}] * 3
    _, notes = report.checks(run)
    assert notes == ["note (default team): parsum64 ran at 1.17 of the limit, more than the machine can: its "
                     "rounds were disturbed (3 of 3 rounds ran beside other runnable tasks (2.0 on average; a task "
                     "waited for a CPU 50% of the time)), and a disturbed round pairs a slowed run with one that "
                     "was not; fastest round against fastest round, the least disturbed of each, it ran at 1.11"]
