"""vantrel on a Dask cluster: all six functions over the standard library's sources.

The corpus is every line of the standard library's .py files and, for each
line, the list of its word lengths (an empty list for a blank line). The
files are split into partitions; each task reads its own files, builds the
number lists and runs the six functions over them, on a LocalCluster of
worker processes with Dask's distributed scheduler. The same tasks then run
one after another in this process, and every result is compared.

A task keeps its results where it made them and sends back, per function,
how many there were and a SHA-256 of their reprs in order: a result that
differs from the one-process run in value or in type (0 against 0.0) changes
the digest, and the scheduler does not have to carry 100 MB of strings.

The functions pickle as references to their module and name, so the task
(pickled by value, being defined in __main__) takes them to the workers
unchanged: each worker imports vantrel and calls the very same functions.

    python examples/dask_corpus.py [--workers N] [--partitions N] [--files N]
"""

import argparse
import hashlib
import os
import pathlib
import sys
import sysconfig
import time

from dask.distributed import Client, LocalCluster

from vantrel import seqops, textops

# Each function and the input it runs over.
FUNCTIONS = {
    "reverse_string": (textops.reverse_string, "lines"),
    "capitalize_words": (textops.capitalize_words, "lines"),
    "remove_spaces": (textops.remove_spaces, "lines"),
    "process_list": (seqops.process_list, "numbers"),
    "find_max_min": (seqops.find_max_min, "numbers"),
    "calculate_average": (seqops.calculate_average, "numbers"),
}


def source_files(limit=None):
    """The standard library's .py files, in a fixed order (every `step`-th
    one when `limit` is given, so a small corpus still spans the tree)."""
    root = pathlib.Path(sysconfig.get_paths()["stdlib"])
    files = sorted(str(p) for p in root.rglob("*.py") if "site-packages" not in p.parts)
    if limit is not None and limit < len(files):
        step = len(files) / limit
        files = [files[int(i * step)] for i in range(limit)]
    return files


def partition(files, count):
    """`count` lists of files, dealt round-robin so each gets a like share."""
    return [files[i::count] for i in range(count)]


def read_lines(files):
    lines = []
    for path in files:
        with open(path, encoding="utf-8", errors="replace") as f:
            lines.extend(f.read().splitlines())
    return lines


def run_partition(files):
    """Runs every function over one partition; per function, the number of
    results and their digest."""
    inputs = {"lines": read_lines(files)}
    inputs["numbers"] = [[len(word) for word in line.split()] for line in inputs["lines"]]
    summary = {}
    for name, (function, kind) in FUNCTIONS.items():
        results = list(map(function, inputs[kind]))
        summary[name] = (len(results), hashlib.sha256(repr(results).encode()).hexdigest())
    return summary


def differences(expected, got):
    """The (function, partition) pairs whose results differ."""
    assert len(expected) == len(got), (len(expected), len(got))
    return [
        (name, index)
        for index, (want, have) in enumerate(zip(expected, got))
        for name in FUNCTIONS
        if want[name] != have[name]
    ]


def run_on_cluster(partitions, workers):
    """The partitions' summaries from a cluster of `workers` processes, the
    seconds the run took, and the seconds the cluster took to start."""
    started = time.perf_counter()
    with LocalCluster(
        n_workers=workers, threads_per_worker=1, processes=True,
        host="127.0.0.1", dashboard_address=None,
    ) as cluster, Client(cluster) as client:
        client.wait_for_workers(workers)
        ready = time.perf_counter()
        futures = client.map(run_partition, partitions, pure=False)
        summaries = client.gather(futures)
        done = time.perf_counter()
    return summaries, done - ready, ready - started


def throughput(label, seconds, calls):
    return f"{label + ':':<28}{seconds:6.2f} s {calls / seconds:12,.0f} calls/s"


def available_cores():
    return len(os.sched_getaffinity(0))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("--workers", type=int, default=max(2, available_cores()),
                        help="worker processes (default: the cores available, at least 2)")
    parser.add_argument("--partitions", type=int, default=None,
                        help="partitions of the corpus (default: 4 per worker)")
    parser.add_argument("--files", type=int, default=None,
                        help="take this many of the source files, spread over the tree (default: all)")
    args = parser.parse_args(argv)
    partitions = partition(source_files(args.files), args.partitions or 4 * args.workers)

    # Reading every file once here counts the corpus and puts both runs on
    # the same footing: neither reads from a cold disk.
    lines = sum(len(read_lines(files)) for files in partitions)
    calls = lines * len(FUNCTIONS)
    files = sum(map(len, partitions))
    print(f"corpus: {files:,} source files of the standard library, {lines:,} lines "
          f"and as many number lists, in {len(partitions)} partitions")

    started = time.perf_counter()
    expected = [run_partition(files) for files in partitions]
    local_seconds = time.perf_counter() - started
    print(throughput("one process", local_seconds, calls))

    got, cluster_seconds, startup = run_on_cluster(partitions, args.workers)
    print(throughput(f"dask, {args.workers} worker processes", cluster_seconds, calls)
          + f"  (cluster start, {startup:.1f} s, not counted)")

    wrong = differences(expected, got)
    if wrong:
        for name, index in wrong:
            print(f"MISMATCH: {name} in partition {index}: {expected[index][name]} here, {got[index][name]} on the cluster")
        return 1
    print(f"every result matches the one-process run: {len(FUNCTIONS)} functions x {lines:,} inputs")
    print(f"throughput, dask / one process: {local_seconds / cluster_seconds:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
