"""vantrel in a pool of worker processes.

The functions pickle as references to their module and name, so each worker
(started with "spawn", a fresh interpreter) imports the modules itself and
runs the very same functions. A failure in a worker comes back as the same
exception, with the worker's traceback, our entry included, as its cause.
"""

import multiprocessing

from vantrel import seqops, textops

LINES = ["the quick  brown fox", "  jumps OVER", "the lazy dog  "]
BATCHES = [[3, 1, 2], [10, 20], [], [2.5, 3.5, 4.5]]


def main():
    with multiprocessing.get_context("spawn").Pool(processes=2) as pool:
        titles = pool.map(textops.capitalize_words, LINES)
        averages = pool.map(seqops.calculate_average, BATCHES)
        extremes = pool.map(seqops.find_max_min, BATCHES)
        try:
            pool.apply(seqops.calculate_average, ("not numbers",))
        except TypeError as exc:
            failure = exc

    print("capitalize_words in the workers:")
    for line, title in zip(LINES, titles):
        print(f"  {line!r:24} -> {title!r}")
    print("calculate_average and find_max_min in the workers:")
    for batch, average, pair in zip(BATCHES, averages, extremes):
        print(f"  {batch!r:24} -> {average!r}, {pair!r}")
    print(f"a failing call in a worker raised here: {type(failure).__name__}: {failure}")
    worker_entry = next(line for line in str(failure.__cause__).splitlines() if "vantrel/" in line)
    print(f"the worker's traceback has our entry: {worker_entry.strip()}")


if __name__ == "__main__":
    main()
