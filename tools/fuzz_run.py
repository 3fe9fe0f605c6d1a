"""Runs the fuzz targets in parallel jobs and keeps what they found.

    python tools/fuzz_run.py --python VENV/bin/python --runtime RUNTIME.so
        (--runs N | --seconds S) [--jobs J] [--keep-corpus] TARGET...

For each target (textops, seqops, large), J fuzzer processes start from the
corpus in tools/corpus/TARGET (or --corpus ROOT/TARGET), each with a work
directory of its own, for N/J executions each (or S seconds). A crashing or
mismatching input is written to tools/corpus/crashes/ (ROOT/crashes/) as
TARGET-crash-..., where the normal suite replays it
(tests/test_fuzz_regressions.py). With --keep-corpus the
inputs the jobs found that add coverage join tools/corpus/TARGET; with
--minimise too, the corpus is replaced by the smallest set of all of them
that covers as much (libFuzzer's -merge). Prints executions, coverage before and after, new
inputs and crashes per target; exits 1 if any job crashed.

The interpreter is not instrumented: RUNTIME (libFuzzer with
AddressSanitizer and UndefinedBehaviorSanitizer in one library) is
preloaded into it, and PYTHONMALLOC=malloc lets the sanitizer see every
object allocation.
"""

import argparse
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

TOOLS = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(TOOLS, "corpus")

FLAGS = ["-max_len=512", "-timeout=60", "-rss_limit_mb=4096", "-print_final_stats=1"]
# A large input's call takes a second or more, too slow for libFuzzer's
# usual start from inputs of a few bytes: the recipes need a few dozen.
TARGET_FLAGS = {"large": ["-max_len=64", "-len_control=0"]}
STATUS = re.compile(r"#(\d+)\s+(INITED|DONE)\s+cov: (\d+) ft: (\d+)")


def environment(python, runtime):
    env = dict(os.environ)
    env.update(
        # the merge runs each target again as a program: its #! line finds
        # the fuzz venv's interpreter first
        PATH=os.path.dirname(python) + os.pathsep + env.get("PATH", ""),
        LD_PRELOAD=runtime,
        ASAN_OPTIONS="detect_leaks=0:abort_on_error=1",
        UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1",
        PYTHONMALLOC="malloc",
    )
    return env


def stats(log):
    """Executions, coverage when the corpus was loaded and at the end."""
    text = open(log, errors="replace").read()
    executed = re.findall(r"stat::number_of_executed_units: (\d+)", text)
    inited = [m for m in STATUS.findall(text) if m[1] == "INITED"]
    done = [m for m in STATUS.findall(text) if m[1] == "DONE"]
    artifacts = re.findall(r"Test unit written to (\S+)", text)
    # a job that crashed prints no final counts: its last status line's
    statuses = re.findall(r"^#(\d+)\s", text, re.M)
    return {
        "executed": int(executed[-1]) if executed else int(statuses[-1]) if statuses else 0,
        "start": (int(inited[0][2]), int(inited[0][3])) if inited else None,
        "end": (int(done[-1][2]), int(done[-1][3])) if done else None,
        "artifacts": artifacts,
    }


def run_target(target, args, env, scratch):
    script = os.path.join(TOOLS, f"fuzz_{target}.py")
    flags = [f for f in FLAGS if f.split("=")[0] not in {t.split("=")[0] for t in TARGET_FLAGS.get(target, [])}]
    flags += TARGET_FLAGS.get(target, [])
    corpus = os.path.join(args.corpus, target)
    crashes = os.path.join(args.corpus, "crashes")
    os.makedirs(corpus, exist_ok=True)
    os.makedirs(crashes, exist_ok=True)
    before = len(os.listdir(corpus))
    limit = [f"-runs={math.ceil(args.runs / args.jobs)}"] if args.runs else [f"-max_total_time={args.seconds}"]
    jobs = []
    started, wall_start = time.monotonic(), time.time()
    for i in range(args.jobs):
        work = os.path.join(scratch, f"{target}-{i}")
        os.makedirs(work)
        log = os.path.join(scratch, f"{target}-{i}.log")
        command = [args.python, script, *flags, *limit, f"-artifact_prefix={crashes}/{target}-", work, corpus]
        with open(log, "w") as out:
            jobs.append((work, log, subprocess.Popen(command, env=env, stdout=out, stderr=subprocess.STDOUT, cwd=scratch)))
    statuses = [process.wait() for _, _, process in jobs]  # before any log is read
    found = [(work, stats(log), status) for (work, log, _), status in zip(jobs, statuses)]
    seconds = time.monotonic() - started
    added = sum(len(os.listdir(work)) for work, _, _ in found)
    merged = None
    if args.keep_corpus:
        # Only what adds coverage to the kept corpus joins it, so that a run
        # shows in the repository as a few new files; --minimise instead
        # replaces it with the smallest set that covers it all.
        log = os.path.join(scratch, f"{target}-merge.log")
        into = os.path.join(scratch, f"{target}-merged") if args.minimise else corpus
        sources = ([corpus] if args.minimise else []) + [w for w, _, _ in found]
        os.makedirs(into, exist_ok=True)
        with open(log, "w") as out:
            merge_flags = [f for f in flags if f.startswith(("-max_len=", "-timeout="))]
            subprocess.run([args.python, script, "-merge=1", *merge_flags, into, *sources],
                           env=env, stdout=out, stderr=subprocess.STDOUT, cwd=scratch, check=True)
        if args.minimise:
            shutil.rmtree(corpus)
            shutil.copytree(into, corpus)
        merged = len(os.listdir(corpus))
    crashes = [(log_stats["artifacts"], status) for _, log_stats, status in found if status != 0]
    # when each was written, from the jobs' start: how long the finding took
    found_after = sorted(round(os.path.getmtime(path) - wall_start) for paths, _ in crashes
                         for path in paths if os.path.exists(path))
    starts = [s["start"] for _, s, _ in found if s["start"]]
    ends = [s["end"] for _, s, _ in found if s["end"]]
    report = {
        "target": target,
        "jobs": args.jobs,
        "executions": sum(s["executed"] for _, s, _ in found),
        "seconds": round(seconds),
        # libFuzzer's counts: edges (native and harness) and features
        "coverage at start": max(starts) if starts else None,
        "coverage at end (best job)": max(ends) if ends else None,
        "new inputs found": added,
        "corpus": f"{before} -> {merged}" if merged is not None else before,
        "crashes": crashes,
        "crashes written after (s)": found_after,
    }
    for key, value in report.items():
        print(f"  {key}: {value}")
    for work, log_stats, status in found:
        if status != 0:
            print(f"  job log of a crash: {log_stats}")
    return not crashes


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("targets", nargs="+", choices=["textops", "seqops", "large"])
    parser.add_argument("--python", required=True, help="the fuzz venv's interpreter")
    parser.add_argument("--runtime", required=True, help="the preloaded fuzzer and sanitizer runtime")
    group = parser.add_mutually_exclusive_group(required=True)
    group.add_argument("--runs", type=int, help="executions per target, over all jobs")
    group.add_argument("--seconds", type=int, help="time per target")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--corpus", default=CORPUS,
                        help="the corpora's root: TARGET/ under it is the corpus, crashes/ the findings")
    parser.add_argument("--keep-corpus", action="store_true", help="merge what was found into tools/corpus")
    parser.add_argument("--minimise", action="store_true", help="with --keep-corpus: minimise the whole corpus anew")
    parser.add_argument("--logs", default=os.path.join(os.path.dirname(TOOLS), "build", "fuzz", "logs"),
                        help="where the jobs' logs are kept (emptied first)")
    args = parser.parse_args()
    args.python = os.path.abspath(args.python)
    args.corpus = os.path.abspath(args.corpus)  # the jobs run elsewhere; a venv's link, not resolved

    env = environment(args.python, os.path.abspath(args.runtime))
    ok = True
    shutil.rmtree(args.logs, ignore_errors=True)
    os.makedirs(args.logs)
    with tempfile.TemporaryDirectory() as scratch:
        for target in args.targets:
            print(f"fuzz {target}:", flush=True)
            ok = run_target(target, args, env, scratch) and ok
        for name in os.listdir(scratch):
            if name.endswith(".log"):
                shutil.copy(os.path.join(scratch, name), args.logs)
    print(f"fuzz: the jobs' logs are in {args.logs}")
    print("fuzz: " + ("no crash, no mismatch" if ok else "FAILED"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
