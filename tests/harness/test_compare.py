import compare
import results


def cells(docs, program="parsum64", team="default"):
    return next(c for t, name, c in compare.rows(docs) if t == team and name == program)


def test_a_difference_beyond_the_noise_is_named():
    before = results.document([100, 101, 102])
    after = results.document([80, 81, 82])
    first, second = cells([before, after])
    assert first[0] == 101 and first[2] == "inside the noise"
    assert second[0] == 81 and abs(second[1] - 81 / 101) < 1e-9 and second[2] == "faster"
    assert cells([after, before])[1][2] == "slower"


def test_a_difference_inside_the_noise_is_said_to_be():
    assert cells([results.document([100, 110, 120]), results.document([105, 112, 125])])[1][2] == \
        "inside the noise"


def test_too_few_rounds_cannot_tell():
    assert cells([results.document([100]), results.document([50])])[1][2] == "too few rounds"


def test_a_team_missing_from_a_result_shows_as_absent():
    docs = [results.document([100, 101, 102], [400, 401, 402]), results.document([90, 91, 92])]
    assert cells(docs, team=1)[1] is None
    text = "\n".join(compare.lines(docs, ["a", "b"]))
    assert "### OMP_NUM_THREADS=1" in text and "—" in text
