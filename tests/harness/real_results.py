"""Results this machine measured for real, for the tests of what compare
and the fleet say of real noise (real_results/): AMD EPYC family 26 model 2
(Zen 5), 15 vCPUs. A quiet run of 9 rounds, a run of 5 rounds beside 8
busy loops, and the default team of two back-to-back runs of one build
(60 rounds each), whose whole milliseconds once made compare cry wolf.
Machines are made from one of them as the fleet's false alarms were found:
its rounds scaled."""

import copy
import os

import result
import samples

FOLDER = os.path.join(os.path.dirname(__file__), "real_results")
QUIET = os.path.join(FOLDER, "zen5-quiet-9-rounds.json")
LOADED = os.path.join(FOLDER, "zen5-loaded-5-rounds.json")
RUN_A = os.path.join(FOLDER, "zen5-default-team-run-a.json")
RUN_B = os.path.join(FOLDER, "zen5-default-team-run-b.json")


def scaled(doc, rng, host, team_spread=0.03, program_spread=0.03, slowed=None):
    """A machine made from a real result: each team's rounds, its limit and
    its programs alike, scaled by one factor from N(1, team_spread), each
    program's by another from N(1, program_spread), in whole milliseconds
    as the programs print them. slowed: {team: factor} of a machine slower
    in that team, its limit and programs alike."""
    made = copy.deepcopy(doc)
    made["machine"]["host"] = host
    for run in made["runs"]:
        factor = rng.gauss(1, team_spread) * (slowed or {}).get(run["team"], 1.0)
        for part in run["limit"]["widths"].values():
            rescale(part, run["threads"], factor)
        for part in run["programs"].values():
            rescale(part, run["threads"], factor * rng.gauss(1, program_spread))
    return made


def slowed_program(doc, program, factor):
    """doc with one program's rounds in every team factor times as long."""
    made = copy.deepcopy(doc)
    for run in made["runs"]:
        rescale(run["programs"][program], run["threads"], factor)
    return made


def rescale(part, threads, factor):
    """A figure's rounds factor times as long, read in whole milliseconds,
    and its statistics over them."""
    stats = part["stats"]
    rate = stats["additions_per_second"]
    additions = round(rate * stats["median_ms"] / 1000) if rate else None
    part["samples"] = [round(v * factor) for v in part["samples"]]
    part["stats"] = samples.summarize(part["samples"], threads, additions)


def load(path):
    return result.load(path)
