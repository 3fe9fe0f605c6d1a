"""Times vantrel against Python and against the floor, in one pyperf run.

For each function and input three statements are timed: the vantrel call,
the same function written in Python, and the bare expression inline (a
false argument has no floor, so two).
Beside them: `len(x)` and the bare `x`, whose difference is the overhead of
the cheapest one-argument builtin call, and an empty loop, which report.py
takes off every statement's time. report.py turns the results into ratios.

The run is split into rounds. Each round gives every benchmark one worker
process, the statements of one case one after another, and report.py takes
each ratio within a round before it combines the rounds: on a shared machine
whose speed drifts by tens of percent within minutes, only statements timed
close together compare. Progress lines name each benchmark without its time:
what this suite stands for is ratios.

    python bench/bench.py [--quick] [--rounds R] [-o FILE] [pyperf options]

Without -o the results go to bench.json in the interpreter's results
directory (bench/results for 3.12, bench/results/X.Y for another),
replacing it. --quick runs every statement once, to show that the suite
works, and writes to quick/ below it so that no real figure is overwritten.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

# Each round gives every benchmark one worker process, the three statements
# of a case one after another; report.py compares them within each round.
ROUNDS = 20
PROCESSES_PER_ROUND = 1

# Small statements are repeated in the loop body, so the loop's own cost is
# a small share of each; report.py subtracts what is left of it.
SMALL_DUPLICATE = 10

# Enough for CI to see every statement run in a worker; no figure from it
# means anything.
QUICK_OPTIONS = ["--processes=1", "--values=1", "--warmups=0", "--loops=1"]

ROUND_FLAG = "--bench-round"          # a pyperf run started by main(), and its number
LOOPS_FLAG = "--bench-loops-from"     # loop counts calibrated by round 1


# --- the pyperf side -----------------------------------------------------------

def add_benchmarks(runner, loops):
    sys.path.insert(0, HERE)
    import cases

    def timeit(name, stmt, setup, duplicate):
        if loops is not None:
            # Later rounds reuse round 1's calibration; 0 calibrates anew.
            runner.args.loops = loops.get(name, 0)
        runner.timeit(name, stmt, setup, duplicate=duplicate)

    for scale in cases.SCALES:
        duplicate = SMALL_DUPLICATE if scale == "small" else None
        timeit(cases.loop_name(scale), "pass", "pass", duplicate)
        for case in cases.CASES:
            for size in cases.sizes(case):
                if cases.scale(size) != scale:
                    continue
                for variant in cases.variants(size):
                    timeit(cases.bench_name(case.name, size, variant),
                           cases.statement(case, variant),
                           cases.setup_lines(case, size, variant), duplicate)
        if scale == "small":
            # Next to the small cases, whose call overhead they measure.
            for kind in cases.KINDS:
                setup = cases.builtin_setup(kind)
                timeit(cases.builtin_name(kind, "call"), cases.BUILTIN_CALL, setup, duplicate)
                timeit(cases.builtin_name(kind, "bare"), cases.BUILTIN_BASE, setup, duplicate)


def hide_times():
    """Progress shows each benchmark's name, not its time."""
    runner_module = sys.modules.get("pyperf._runner")
    if runner_module is not None and hasattr(runner_module, "format_benchmark"):
        runner_module.format_benchmark = (
            lambda bench, **kwargs: [f"  {bench.get_name()}: {bench.get_nvalue()} values"])


def pyperf_main():
    import pyperf

    # Workers take their environment from this process: same hash seed.
    os.environ["PYTHONHASHSEED"] = "0"
    def forward_round(cmd, args):
        cmd.extend([ROUND_FLAG, str(args.bench_round)])

    runner = pyperf.Runner(add_cmdline_args=forward_round)
    runner.argparser.add_argument(ROUND_FLAG, dest="bench_round", type=int, default=0,
                                  help=argparse.SUPPRESS)
    runner.argparser.add_argument(LOOPS_FLAG, dest="bench_loops_from", help=argparse.SUPPRESS)
    args = runner.parse_args()
    args.inherit_environ = sorted(set(args.inherit_environ or []) | {"PYTHONHASHSEED"})
    # Every run records its round, so that report.py can pair the statements.
    runner.metadata["bench_round"] = args.bench_round
    loops = None
    if not args.worker:
        hide_times()
        if args.bench_loops_from:
            with open(args.bench_loops_from) as f:
                loops = json.load(f)
    add_benchmarks(runner, loops)


# --- the rounds ----------------------------------------------------------------

def calibrated_loops(path):
    import pyperf
    out = {}
    for bench in pyperf.BenchmarkSuite.load(path).get_benchmarks():
        runs = [run for run in bench.get_runs() if run.values]
        if runs:
            out[bench.get_name()] = runs[0].get_loops()
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0], add_help=True)
    parser.add_argument("--quick", action="store_true", help="every statement once; proves it runs")
    parser.add_argument("--rounds", type=int, default=ROUNDS)
    parser.add_argument("--processes-per-round", type=int, default=PROCESSES_PER_ROUND)
    parser.add_argument("-o", "--output",
                        help="default: bench.json in the interpreter's results directory")
    args, pyperf_args = parser.parse_known_args()
    sys.path.insert(0, HERE)
    import cases
    # The rounds run this interpreter, so its version names the directory.
    version = cases.version_of(sys.version_info)
    args.output = args.output or os.path.join(cases.results_dir(version, args.quick),
                                              "bench.json")
    try:
        import pyperf  # noqa: F401
    except ImportError:
        sys.exit("bench.py needs pyperf (pip install pyperf, or the bench extra)")

    os.makedirs(os.path.dirname(os.path.abspath(args.output)), exist_ok=True)
    if os.path.exists(args.output):
        os.remove(args.output)
    rounds = 1 if args.quick else args.rounds
    env = dict(os.environ, PYTHONHASHSEED="0")
    with tempfile.TemporaryDirectory() as tmp:
        loops_file = os.path.join(tmp, "loops.json")
        for r in range(rounds):
            cmd = [sys.executable, os.path.abspath(__file__), ROUND_FLAG, str(r + 1),
                   "--append", args.output]
            cmd += QUICK_OPTIONS if args.quick else [f"--processes={args.processes_per_round}"]
            if r > 0:
                cmd += [LOOPS_FLAG, loops_file]
            print(f"round {r + 1} of {rounds}", flush=True)
            if subprocess.run(cmd + pyperf_args, env=env).returncode != 0:
                sys.exit(f"bench.py: round {r + 1} failed")
            if r == 0 and rounds > 1:
                with open(loops_file, "w") as f:
                    json.dump(calibrated_loops(args.output), f)
    print(f"results: {args.output}")


if __name__ == "__main__":
    if "--worker" in sys.argv or ROUND_FLAG in sys.argv:
        pyperf_main()
    else:
        main()
