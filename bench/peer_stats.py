"""The arithmetic of peers.py, apart from any timing: what a round's samples
come to, how rounds combine, and whether a target holds.

A round times every contender once. A ratio is taken within each round and
the rounds are combined by the median of those ratios, never by a ratio of
medians: on a machine whose speed drifts between rounds, only statements
timed close together compare.
"""

import statistics


def rotation(names, round_index):
    """The order of one round: each contender goes first in turn, so that
    none is always timed right after the same neighbour."""
    k = round_index % len(names)
    return list(names[k:]) + list(names[:k])


def net_per_call(sample_ns, reps, loop_ns, loop_reps):
    """One sample's time per call, less the empty loop's time per iteration
    timed in the same round."""
    return sample_ns / reps - loop_ns / loop_reps


def round_ratios(rounds, name, against):
    """name's time over against's, one ratio per round (rounds: a list of
    {contender: net time per call})."""
    out = []
    for times in rounds:
        if times[against] <= 0:
            continue   # the loop's noise swamped a statement: no ratio
        out.append(times[name] / times[against])
    return out


def growth_ratios(rounds, sizes):
    """Per round, the time per item at each size over that at the smallest
    (rounds: a list of {size: net time per call})."""
    base = min(sizes)
    out = {size: [] for size in sizes}
    for times in rounds:
        per_item_base = times[base] / base
        if per_item_base <= 0:
            continue
        for size in sizes:
            out[size].append((times[size] / size) / per_item_base)
    return out


class Summary:
    """The median of a list of ratios and its interquartile range."""

    def __init__(self, values):
        if not values:
            raise ValueError("no values to summarise")
        self.n = len(values)
        self.median = statistics.median(values)
        if len(values) < 2:
            self.q1 = self.q3 = self.median
        else:
            self.q1, _, self.q3 = statistics.quantiles(values, n=4, method="inclusive")

    def as_dict(self):
        return {"median": self.median, "q1": self.q1, "q3": self.q3, "rounds": self.n}


def judge(figures, bound):
    """"ok" or "MISS" by the median against the bound, with "?" appended
    when the interquartile range straddles the bound (the rounds disagree).
    figures: a Summary's as_dict()."""
    verdict = "ok" if figures["median"] <= bound else "MISS"
    if figures["q1"] <= bound < figures["q3"]:
        verdict += "?"
    return verdict


def holds(verdict):
    return verdict.startswith("ok")
