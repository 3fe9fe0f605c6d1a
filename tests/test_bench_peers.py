"""The peer benchmark's arithmetic on planted timings: if it were wrong, every
ratio and verdict that bench/peers.py records would be too."""

import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "bench"))
import peer_stats  # noqa: E402


def planted_rounds(ratios, speeds, peer_ns=1000.0):
    """Rounds where vantrel takes ratio x the peer's time, the whole round
    slowed by its speed factor (the machine drifting between rounds)."""
    return [{"vantrel": r * peer_ns * s, "peer": peer_ns * s} for r, s in zip(ratios, speeds)]


def test_ratio_is_taken_within_each_round_so_drift_cancels():
    # The machine drifts to 2x and 3x slower over the rounds, and vantrel
    # alone hits a slow spell in the second. Taken within rounds, the ratio
    # is 0.5; a ratio of the medians over rounds would say 0.75.
    rounds = [{"vantrel": 10.0, "peer": 20.0},
              {"vantrel": 200.0, "peer": 40.0},
              {"vantrel": 30.0, "peer": 60.0}]
    ratios = peer_stats.round_ratios(rounds, "vantrel", "peer")
    assert ratios == pytest.approx([0.5, 5.0, 0.5])
    assert peer_stats.Summary(ratios).median == pytest.approx(0.5)


def test_an_outlying_round_moves_the_spread_not_the_median():
    rounds = planted_rounds([0.40, 0.41, 5.0, 0.39, 0.40], [1, 3, 1, 0.5, 2])
    s = peer_stats.Summary(peer_stats.round_ratios(rounds, "vantrel", "peer"))
    assert s.median == pytest.approx(0.40)
    assert (s.q1, s.q3) == pytest.approx((0.40, 0.41))
    assert s.n == 5


@pytest.mark.parametrize("values, median, q1, q3", [
    (list(range(1, 10)), 5, 3, 7),
    ([9, 1, 5, 3, 7, 2, 8, 4, 6], 5, 3, 7),     # order does not matter
    ([2.0, 4.0], 3.0, 2.5, 3.5),
    ([0.7], 0.7, 0.7, 0.7),                      # one round: no spread
])
def test_summary_median_and_quartiles(values, median, q1, q3):
    s = peer_stats.Summary(values)
    assert (s.median, s.q1, s.q3) == pytest.approx((median, q1, q3))
    assert s.as_dict() == {"median": s.median, "q1": s.q1, "q3": s.q3, "rounds": len(values)}


def test_summary_of_no_rounds_is_an_error():
    with pytest.raises(ValueError):
        peer_stats.Summary([])


def test_a_round_whose_peer_time_is_not_positive_gives_no_ratio():
    rounds = [{"vantrel": 5.0, "peer": 10.0}, {"vantrel": 5.0, "peer": 0.0},
              {"vantrel": 5.0, "peer": -1.0}]
    assert peer_stats.round_ratios(rounds, "vantrel", "peer") == [0.5]


@pytest.mark.parametrize("median, q1, q3, bound, verdict", [
    (0.20, 0.18, 0.22, 0.30, "ok"),
    (0.30, 0.28, 0.30, 0.30, "ok"),       # on the bound holds
    (0.31, 0.30, 0.32, 0.30, "MISS?"),    # the rounds straddle the bound
    (0.28, 0.26, 0.35, 0.30, "ok?"),
    (0.40, 0.35, 0.45, 0.30, "MISS"),
    (1.00, 0.99, 1.01, 0.25, "MISS"),
])
def test_judge(median, q1, q3, bound, verdict):
    got = peer_stats.judge({"median": median, "q1": q1, "q3": q3}, bound)
    assert got == verdict
    assert peer_stats.holds(got) == verdict.startswith("ok")


def test_not_judged_does_not_hold():
    assert not peer_stats.holds("not judged")


def test_net_per_call_takes_off_the_empty_loop_per_iteration():
    # 10 calls in 1000 ns; the empty loop 200 ns over 100 iterations.
    assert peer_stats.net_per_call(1000, 10, 200, 100) == pytest.approx(98.0)


def test_rotation_puts_each_contender_first_once_per_cycle():
    names = ["vantrel", "python", "floor", "peer"]
    orders = [peer_stats.rotation(names, r) for r in range(len(names))]
    assert all(sorted(o) == sorted(names) for o in orders)
    assert sorted(o[0] for o in orders) == sorted(names)
    assert peer_stats.rotation(names, len(names)) == names


def test_growth_is_per_item_time_over_the_smallest_size_within_each_round():
    sizes = (10**3, 10**4, 10**5)
    # Per item: 1 ns at 10**3, 2 ns at 10**4, 5 ns at 10**5, each round's
    # speed factor applying to all its sizes.
    per_item = {10**3: 1.0, 10**4: 2.0, 10**5: 5.0}
    rounds = [{n: per_item[n] * n * speed for n in sizes} for speed in (1, 7, 0.5)]
    growth = peer_stats.growth_ratios(rounds, sizes)
    assert growth[10**3] == pytest.approx([1.0] * 3)
    assert growth[10**4] == pytest.approx([2.0] * 3)
    assert growth[10**5] == pytest.approx([5.0] * 3)
    verdict = peer_stats.judge(peer_stats.Summary(growth[10**5]).as_dict(), 3.0)
    assert verdict == "MISS"
