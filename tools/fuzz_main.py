"""The long run of the hostile-object properties of tests/test_hostile.py.

    python tools/fuzz_main.py --calls 1000000 [--jobs N]

Drives the same strategies and the same comparison with plain Python in N
worker processes until at least --calls generated calls of our functions
(re-entrant calls not counted) have been made, then prints the counts. Any
disagreement is reported with hypothesis' falsifying example; a crashed
worker fails the run. Exit status 0 only if every call agreed.
"""

import argparse
import concurrent.futures
import multiprocessing
import os
import sys
import time

# The properties and their strategies live in the suite.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))

from hypothesis import HealthCheck, Phase, given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

from support import hostile  # noqa: E402

FUZZ_SETTINGS = dict(
    deadline=None,
    database=None,
    suppress_health_check=list(HealthCheck),
    phases=[Phase.generate, Phase.shrink],
)


def one_function(name, desc, keyword):
    hostile.compare(name, desc, keyword)
    return 1


def every_function(desc):
    for name in hostile.NAMES:
        hostile.compare(name, desc)
    return len(hostile.NAMES)


def make_runs(batch, counter):
    """The two properties of test_hostile, with `batch` examples each run;
    `counter` collects the top-level calls made."""

    @settings(max_examples=batch, **FUZZ_SETTINGS)
    @given(name=st.sampled_from(hostile.NAMES), data=st.data())
    def agrees(name, data):
        desc = data.draw(hostile.ARGUMENTS[name], label="argument")
        keyword = data.draw(st.booleans(), label="keyword")
        counter[0] += one_function(name, desc, keyword)

    @settings(max_examples=batch, **FUZZ_SETTINGS)
    @given(desc=st.one_of(hostile.text, hostile.collection))
    def crossed(desc):
        counter[0] += every_function(desc)

    return agrees, crossed


def worker(quota, batch, index):
    counter = [0]
    started = time.monotonic()
    turn = 0
    while counter[0] < quota:
        # about a third of the remaining calls per run, at most `batch` examples
        examples = max(20, min(batch, (quota - counter[0]) // 3))
        make_runs(examples, counter)[turn % 2]()
        turn += 1
    return index, counter[0], sum(hostile.CALLS.values()), time.monotonic() - started


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=1_000_000)
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--batch", type=int, default=2000, help="examples per hypothesis run")
    args = parser.parse_args()

    jobs = max(1, min(args.jobs, args.calls))
    quota = -(-args.calls // jobs)
    started = time.monotonic()
    top = total = 0
    failed = False
    context = multiprocessing.get_context("fork")
    with concurrent.futures.ProcessPoolExecutor(jobs, mp_context=context) as pool:
        futures = [pool.submit(worker, quota, args.batch, i) for i in range(jobs)]
        for future in concurrent.futures.as_completed(futures):
            try:
                index, calls, ours, seconds = future.result()
            except concurrent.futures.process.BrokenProcessPool as exc:
                print(f"a worker crashed: {exc}", flush=True)
                failed = True
                break
            except BaseException as exc:  # noqa: BLE001 - the falsifying example is in it
                print(f"disagreement: {type(exc).__name__}: {exc}", flush=True)
                failed = True
                continue
            top += calls
            total += ours
            print(f"worker {index}: {calls} calls ({ours} with re-entrant ones) in {seconds:.0f} s", flush=True)
    elapsed = time.monotonic() - started
    status = "FAILED" if failed else "ok"
    print(f"hostile generated calls: {top} (our functions called {total} times, re-entrant calls included) "
          f"in {elapsed:.0f} s with {jobs} processes: {status}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
