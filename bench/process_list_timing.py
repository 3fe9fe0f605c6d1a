"""Interleaved wall-clock ratios of process_list against sorted(set(d)) and
numpy's unique, and its time per item from 10**3 to 10**7 items.

Run by hand: python bench/process_list_timing.py [--rounds N]. Each round
times every contender once on the same data, in turn, so that drift of the
machine falls on all of them alike; the figures are medians over rounds.
"""
import argparse
import gc
import random
import statistics
import sys
import time

from vantrel.seqops import process_list

try:
    import numpy as np
except ImportError:  # numpy is a bench extra only
    np = None


def make_data(size):
    return [(i * 7919) % (size // 2 + 21) for i in range(size)]


def make_floats(size):
    return [x / 4 + 0.1 for x in make_data(size)]


def random_ints(size):
    rng = random.Random(size)
    return [rng.randrange(-(2**62), 2**62) for _ in range(size)]


def random_floats(size):
    rng = random.Random(size)
    return [rng.random() for _ in range(size)]


INPUTS = {"ints": make_data, "floats": make_floats,
          "random ints": random_ints, "random floats": random_floats}


def best(fn, data, repeat):
    t = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn(data)
        t = min(t, time.perf_counter() - start)
    return t


def ratios(data, rounds):
    peers = {"sorted(set)": lambda d: sorted(set(d))}
    if np is not None:
        peers["np.unique"] = lambda d: np.unique(np.asarray(d)).tolist()
    got = {name: [] for name in peers}
    for _ in range(rounds):
        ours = best(process_list, data, 1)
        for name, fn in peers.items():
            got[name].append(ours / best(fn, data, 1))
    return {name: statistics.median(r) for name, r in got.items()}


def per_item(make, size, rounds):
    data = make(size)
    repeat = max(1, 10**5 // size)
    return statistics.median(best(process_list, data, repeat) for _ in range(rounds)) / size


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--no-growth", action="store_true")
    args = parser.parse_args()
    gc.disable()
    print(sys.version.split()[0])
    for name, make in INPUTS.items():
        data = make(10**6)
        assert process_list(data) == sorted(set(data))
        shown = "  ".join(f"{k} {v:.3f}" for k, v in ratios(data, args.rounds).items())
        print(f"10**6 {name:14} ours / {shown}")
    if args.no_growth:
        return
    for name, make in INPUTS.items():
        times = [per_item(make, 10**k, max(3, args.rounds // 2)) for k in range(3, 8)]
        steps = "  ".join(f"{t / times[0]:.2f}" for t in times)
        print(f"per item {name:14} 10**3..10**7 / 10**3: {steps}")


if __name__ == "__main__":
    main()
