"""Instructions per call, from valgrind's callgrind: exact on a noisy machine.

Each measurement is a loop of one statement, run three times in one
process: N times to warm up (the interpreter specialises its instructions
on the first runs), then N times, then 2N times. callgrind dumps its
counters at each boundary (at every call of getppid, which nothing else in
these processes calls), so the difference of the last two dumps is exactly
N iterations: start-up, warm-up and the loop's fixed costs cancel. An empty
loop measured the same way is subtracted, leaving the statement alone.

Besides the per-call counts of bench.py's statements, the dumps' call
counts are four checks: that a one-positional call never enters keyword
logic, that a false argument allocates nothing, that remove_spaces makes no
tuple and no name per call, and that a repeated failure builds no new code
record. A check that does not hold fails the run, in either mode. The
counts are then judged against the targets (targets.py): in the full mode a
missed target fails the run too, unless --allow-missed-targets is given; a
quick run's counts are too rough to judge, so it only shows them.

    python bench/callgrind.py [--quick] [--allow-missed-targets] [--jobs N] [--out DIR]

Writes instructions.md and instructions.json to the interpreter's results
directory (bench/results for 3.12, bench/results/X.Y for another; with
--quick, quick/ below it); report.py puts the counts next to the timing
ratios. Function names need the libraries' symbol tables: install the
package with `-C install.strip=false` (the code is the same, only the
symbols are kept).

This file runs the steps in order; the steps live beside it:
callgrind_plan.py (what is measured, and each process's program),
callgrind_run.py (valgrind, and reading its dumps), callgrind_profile.py
(the per-call arithmetic), callgrind_checks.py (the four count checks) and
callgrind_report.py (the markdown and the targets' table).
"""

import argparse
import concurrent.futures
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import callgrind_report as report  # noqa: E402
import cases  # noqa: E402
from callgrind_checks import count_checks  # noqa: E402
from callgrind_plan import pack, plan  # noqa: E402
from callgrind_profile import len_overheads, net_totals  # noqa: E402
from callgrind_run import run_process, stripped, tracemalloc_false  # noqa: E402

# Iterations per measurement (N; the process runs 4N in all).
FULL_N = {"small": 2000, "large": 4}
QUICK_N = {"small": 50, "large": 1}


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="few iterations: proves it runs")
    parser.add_argument("--allow-missed-targets", action="store_true",
                        help="report missed targets but do not fail on them")
    parser.add_argument("--python", default=sys.executable)
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    parser.add_argument("--out", help="default: the interpreter's results directory")
    return parser.parse_args(argv)


def probe(python):
    """The measured interpreter, which need not be this one: its libraries and version."""
    found = json.loads(subprocess.run(
        [python, "-c", "import json, sys, vantrel.textops as t, vantrel.seqops as s; "
                       "print(json.dumps([t.__file__, s.__file__, list(sys.version_info[:2])]))"],
        capture_output=True, text=True, check=True).stdout)
    return found[:2], cases.version_of(found[2])


def measure(python, n, jobs):
    """Every measurement, over `jobs` valgrind processes at a time."""
    groups = pack(plan(n), jobs)
    workdir = tempfile.mkdtemp(prefix="vantrel-callgrind-")
    results = {}
    try:
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, jobs)) as pool:
            futures = {pool.submit(run_process, python, g, ms, workdir): g
                       for g, ms in groups.items()}
            for future in concurrent.futures.as_completed(futures):
                results.update(future.result())
                print(f"measured: {futures[future]}", file=sys.stderr)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    return results


def exit_status(verdicts, target_rows, args):
    """1 if a count check fails, or (in the full mode, unless allowed) a target is missed."""
    status = 0
    for v in verdicts:
        if v["holds"]:
            continue
        print(f"callgrind.py: count check failed: {v['title']}", file=sys.stderr)
        for problem in v["problems"]:
            print(f"  {problem}", file=sys.stderr)
        status = 1
    missed = [row for row in target_rows if not row["holds"]]
    if missed and not args.quick:
        allowed = args.allow_missed_targets
        print(f"callgrind.py: {len(missed)} of {len(target_rows)} targets missed"
              + (" (allowed by --allow-missed-targets)" if allowed else ""), file=sys.stderr)
        for row in missed:
            print(f"  {report.describe_target(row)}", file=sys.stderr)
        if not allowed:
            status = 1
    return status


def main(argv=None):
    args = parse_args(argv)
    if shutil.which("valgrind") is None:
        sys.exit("valgrind is not installed (apt-get install valgrind)")
    libs, version = probe(args.python)
    out = args.out or cases.results_dir(version, args.quick)
    no_symbols = stripped(libs)
    if no_symbols:
        print("note: stripped, vantrel's own functions show as addresses: "
              + ", ".join(no_symbols) + "\n  (install with -C install.strip=false to name them)",
              file=sys.stderr)

    n = QUICK_N if args.quick else FULL_N
    results = measure(args.python, n, args.jobs)
    tm = tracemalloc_false(args.python)

    per_call = net_totals(results)
    len_rows = len_overheads(results)
    target_rows = report.judge_targets(per_call)
    checks = count_checks(results, tm)
    assert len(checks) == 4, f"{len(checks)} count checks ran, 4 expected"
    verdicts = report.verdicts(checks)
    valgrind = subprocess.run(["valgrind", "--version"], capture_output=True, text=True).stdout.strip()
    text = report.document(report.head(valgrind, version, args.python, n, args.quick, no_symbols),
                           per_call, len_rows, target_rows, checks, results, args.quick)
    # A table with no rows is left out.
    tables = {"len": len_rows, **{c["check"]: c["rows"] for c in checks}}
    report.write(out, text, {
        "quick": args.quick, "python": args.python, "python_version": version,
        "stripped": no_symbols, "n": n, "per_call": per_call,
        "checks": {key: rows for key, rows in tables.items() if rows},
        "count_checks": verdicts, "targets": target_rows})
    print(text)
    print(f"written: {os.path.join(out, 'instructions.md')}, instructions.json")
    return exit_status(verdicts, target_rows, args)


if __name__ == "__main__":
    sys.exit(main())
