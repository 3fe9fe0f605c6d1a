"""Times vantrel against what a user would pick instead, as time ratios.

For each function and input: vantrel, the same function in Python, the
inline floor (bench/cases.py's), and the peers a user might reach for
(`string.capwords`, `"".join(reversed(s))`, numpy's `unique`, `max`/`min`
and `mean` on the list, `statistics.fmean`, `math.fsum(d) / len(d)`;
numpy's only where it is installed), and for `reverse_string` a plain copy
of as many bytes as the string holds. Beside them, `process_list`'s time
per item over a sweep of list sizes.

Method: interleaved rounds. Each round times every contender once on the
same input, in an order that rotates from round to round, each sample
enough repetitions of one statement to last SAMPLE_NS (perf_counter_ns
around the loop, the collector off). The empty loop, timed in the same
round, is taken off each statement. The figure for a pair is the median
over the rounds of that round's ratio, with the interquartile range of
those ratios; no absolute time is reported.

    python bench/peers.py [--quick] [--allow-missed-targets] [--rounds R] [--out DIR]

Writes peers.md and peers.json to the interpreter's results directory
(bench/results for 3.12, bench/results/X.Y for another; quick/ below it
with --quick). The full run fails when a target of targets.py's
PEER_TARGETS or PEER_GROWTH_TARGETS does not hold, unless
--allow-missed-targets is given; --quick uses small inputs and few rounds,
judges nothing, and only proves the benchmark runs.
"""

import argparse
import datetime
import gc
import json
import math
import os
import platform
import statistics
import string
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import cases  # noqa: E402
import interpreter  # noqa: E402 - tests/, on the path through cases
import peer_stats  # noqa: E402
import targets  # noqa: E402

try:
    import numpy
except ImportError:
    numpy = None

import vantrel  # noqa: E402
import vantrel.seqops  # noqa: E402, F401 - looked up by module name
import vantrel.textops  # noqa: E402, F401

# What each mode measures. A full run takes a few minutes (one core); a
# quick one a few seconds.
FULL = {"text": 10**6, "data": 10**6, "sweep": (10**3, 10**4, 10**5, 10**6, 10**7),
        "rounds": 15, "sample_ns": 20_000_000}
QUICK = {"text": 10**4, "data": 10**4, "sweep": (10**3, 10**4, 10**5),
         "rounds": 3, "sample_ns": 1_000_000}


# --- the inputs ------------------------------------------------------------------

# A short sentence (43 characters of ASCII), where the call's overhead shows.
SMALL_TEXT = "the quick brown fox jumps over the lazy dog"

# Each large text is of one string kind throughout: its words all fit the
# kind, and at least one of them needs it.
_LATIN1_WORDS = ("élan café naïve über straße façade mañana déjà smörgåsbord "
                 "garçon señor øre fjörð").split()
_UCS2_WORDS = ("λόγος κόσμος θάλασσα ψυχή 東京 漢字 日本語 中文 ёлка "
               "élan über").split()
_UCS4_WORDS = ("𝔘𝔫𝔦𝔠𝔬𝔡𝔢 𝒜𝓁𝓅𝒽𝒶 😀 𠜎𠜱𠝹 λόγος 東京 élan über").split()

TEXT_INPUTS = ("small", "small-u", "1M", "1M-latin1", "1M-ucs2", "1M-ucs4")
DATA_INPUTS = ("small", "small-f", "1M", "1M-f")

# The largest code point each text may hold, and the least it must reach.
_KIND_RANGE = {"1M": (0, 0x7F), "1M-latin1": (0x80, 0xFF),
               "1M-ucs2": (0x100, 0xFFFF), "1M-ucs4": (0x10000, 0x10FFFF)}


def make_input(kind, name, mode):
    if kind == "text":
        if name == "small":
            return SMALL_TEXT
        if name == "small-u":
            return cases.argument("text", "small-u")
        words = {"1M-latin1": _LATIN1_WORDS, "1M-ucs2": _UCS2_WORDS,
                 "1M-ucs4": _UCS4_WORDS}.get(name)
        text = cases.make_text(mode["text"], words) if words else cases.make_text(mode["text"])
        low, high = _KIND_RANGE[name]
        assert low <= ord(max(text)) <= high, f"{name}: not of its string kind"
        return text
    if name.startswith("small"):
        return cases.argument("data", name)
    return cases.make_data(mode["data"]) if name == "1M" else cases.make_floats(mode["data"])


def kind_width(text):
    """Bytes per character of the string's storage."""
    return interpreter.str_storage(text)[0]


# --- the contenders --------------------------------------------------------------

class Contender:
    """One statement timed, in terms of the locals f (vantrel's function), py
    (the Python function), s or d (the input), b (bytes as long as the
    string's storage) and the modules np, string, statistics and math.
    `check`: "equal" or "close" to vantrel's result, or None (it computes
    something else, such as the plain copy)."""

    def __init__(self, key, stmt, check="equal", needs_numpy=False, shown=None):
        self.key = key
        self.stmt = stmt
        self.shown = shown or f"`{stmt}`"
        self.check = check
        self.needs_numpy = needs_numpy


def contenders(case, with_numpy=numpy is not None):
    """Everything timed for one function, vantrel first."""
    a = case.arg
    out = [Contender("vantrel", f"f({a})"),
           Contender("python", f"py({a})", shown="the Python function"),
           Contender("floor", case.floor, shown=f"`{case.floor}` (floor)")]
    out += {
        "reverse_string": [Contender("join-reversed", '"".join(reversed(s))'),
                           Contender("copy", "b[1:]", check=None,
                                     shown="a plain copy of the same bytes")],
        "capitalize_words": [Contender("capwords", "string.capwords(s)")],
        "remove_spaces": [],
        "process_list": [Contender("np.unique", "np.unique(np.asarray(d)).tolist()",
                                   needs_numpy=True)],
        "find_max_min": [Contender("np.max-min", "(np.max(d), np.min(d))", needs_numpy=True)],
        "calculate_average": [Contender("fmean", "statistics.fmean(d)", check="close"),
                              Contender("fsum", "math.fsum(d) / len(d)", check="close"),
                              Contender("np.mean", "np.mean(d)", check="close",
                                        needs_numpy=True)],
    }[case.name]
    return [c for c in out if with_numpy or not c.needs_numpy]


def inputs_of(case):
    return TEXT_INPUTS if case.kind == "text" else DATA_INPUTS


def bindings(case, arg):
    return {
        "f": getattr(getattr(vantrel, case.module), case.name),
        "py": getattr(cases, case.name),
        case.arg: arg,
        "b": bytes(len(arg) * kind_width(arg)) if case.kind == "text" else None,
        "np": numpy, "string": string, "statistics": statistics, "math": math,
    }


# --- timing ----------------------------------------------------------------------

_LOOP = "(empty loop)"

_TEMPLATE = """\
def run(_reps, _clock, {names}):
    _t0 = _clock()
    for _ in range(_reps):
        {stmt}
    return _clock() - _t0
"""


def compile_timer(stmt, names):
    """A function timing `_reps` runs of stmt, with every name a local, as
    timeit does."""
    namespace = {}
    exec(compile(_TEMPLATE.format(names=", ".join(names), stmt=stmt),
                 f"<timed: {stmt}>", "exec"), namespace)
    return namespace["run"]


class Timed:
    """A statement ready to sample: its timer, its arguments and its
    repetitions per sample."""

    def __init__(self, stmt, env):
        names = sorted(env)
        self.run = compile_timer(stmt, names)
        self.args = [env[n] for n in names]
        self.reps = 1

    def sample(self):
        return self.run(self.reps, time.perf_counter_ns, *self.args)

    def calibrate(self, sample_ns):
        """Repetitions enough for one sample to last sample_ns."""
        self.reps = 1
        while True:
            elapsed = self.sample()
            if elapsed >= sample_ns:
                return
            scale = sample_ns / max(elapsed, 1)
            self.reps = max(self.reps * 2, int(self.reps * min(scale, 100) * 1.05))


def interleaved_rounds(timed, rounds, sample_ns):
    """{key: Timed} -> one {key: net time per call} per round, each round
    timing every statement once, in rotating order."""
    timed = dict(timed)
    timed[_LOOP] = Timed("pass", {})
    enabled = gc.isenabled()
    gc.disable()
    try:
        for t in timed.values():
            t.calibrate(sample_ns)
        keys = list(timed)
        out = []
        for r in range(rounds):
            raw = {key: timed[key].sample() for key in peer_stats.rotation(keys, r)}
            loop = raw.pop(_LOOP)
            out.append({key: peer_stats.net_per_call(ns, timed[key].reps, loop, timed[_LOOP].reps)
                        for key, ns in raw.items()})
        return out
    finally:
        if enabled:
            gc.enable()


def check_results(case, name, env, chosen):
    """Each contender that computes the same thing must give vantrel's result:
    otherwise the table would compare different work. Returns the problems."""
    def run(stmt):
        return eval(stmt, dict(env))
    ours = run(f"f({case.arg})")
    problems = []
    for c in chosen:
        if c.check is None or c.key == "vantrel":
            continue
        theirs = run(c.stmt)
        same = theirs == ours if c.check == "equal" else math.isclose(theirs, ours, rel_tol=1e-9)
        if not same:
            problems.append(f"{case.name}/{name}: {c.stmt} does not give vantrel's result")
    return problems


# --- the plan --------------------------------------------------------------------

def measure_cases(mode, rounds, log):
    """Every (function, input) against each of its contenders."""
    rows, problems = [], []
    for case in cases.CASES:
        chosen = contenders(case)
        for name in inputs_of(case):
            log(f"{case.name}/{name}")
            arg = make_input(case.kind, name, mode)
            env = bindings(case, arg)
            problems += check_results(case, name, env, chosen)
            timed = {c.key: Timed(c.stmt, env) for c in chosen}
            per_round = interleaved_rounds(timed, rounds, mode["sample_ns"])
            for c in chosen[1:]:
                ratios = peer_stats.round_ratios(per_round, "vantrel", c.key)
                if ratios:
                    rows.append({"function": case.name, "input": name, "against": c.key,
                                 "shown": c.shown, **peer_stats.Summary(ratios).as_dict()})
    return rows, problems


# The sweep times vantrel and the floor, sorted(set(d)), at each size.
SWEEP_KINDS = {"ints": cases.make_data, "floats": cases.make_floats,
               "random ints": cases.make_random_ints, "random floats": cases.make_random_floats}


def measure_sweep(mode, rounds, log):
    """process_list's time per item at each size, over that at the smallest."""
    rows = []
    case = next(c for c in cases.CASES if c.name == "process_list")
    for kind, make in SWEEP_KINDS.items():
        log(f"process_list sweep, {kind}")
        timed = {}
        for size in mode["sweep"]:
            env = bindings(case, make(size))
            timed["vantrel", size] = Timed("f(d)", env)
            timed["floor", size] = Timed(case.floor, env)
        per_round = interleaved_rounds(timed, rounds, mode["sample_ns"])
        for who in ("vantrel", "floor"):
            by_size = [{size: times[who, size] for size in mode["sweep"]} for times in per_round]
            for size, ratios in peer_stats.growth_ratios(by_size, mode["sweep"]).items():
                rows.append({"function": "process_list", "kind": kind, "who": who,
                             "items": size, **peer_stats.Summary(ratios).as_dict()})
    return rows


# --- the targets -----------------------------------------------------------------

def validate_targets():
    """Every target names a function, input and contender that this file measures."""
    known = {(case.name, name, key) for case in cases.CASES
             for name in inputs_of(case) for key in [c.key for c in contenders(case, True)]}
    unknown = sorted(set(targets.PEER_TARGETS) - known)
    assert not unknown, f"peer targets for pairs that are not measured: {unknown}"
    unknown = sorted(set(targets.PEER_GROWTH_TARGETS) - {("process_list", k) for k in SWEEP_KINDS})
    assert not unknown, f"growth targets for sweeps that are not measured: {unknown}"


SKIPPED = "skipped: numpy is not installed"


def judge_rows(rows, sweep, mode, judged=True):
    """Marks each row that has a target; returns the targets' verdicts. A
    quick run's rows get their targets but no verdict."""

    def verdict(row):
        return peer_stats.judge(row, row["target"]) if judged else "not judged"

    verdicts = []
    measured = set()
    for row in rows:
        key = (row["function"], row["input"], row["against"])
        if key in targets.PEER_TARGETS:
            measured.add(key)
            row["target"] = targets.PEER_TARGETS[key]
            row["verdict"] = verdict(row)
            verdicts.append((" / ".join(key), row["median"], row["target"], row["verdict"]))
    largest = max(mode["sweep"])
    for row in sweep:
        key = (row["function"], row["kind"])
        if row["who"] == "vantrel" and row["items"] == largest and key in targets.PEER_GROWTH_TARGETS:
            row["target"] = targets.PEER_GROWTH_TARGETS[key]
            row["verdict"] = verdict(row)
            verdicts.append((f"process_list {row['kind']}: time per item, {min(mode['sweep'])} -> "
                             f"{largest} items", row["median"], row["target"], row["verdict"]))
    for key in sorted(set(targets.PEER_TARGETS) - measured):
        # Without numpy its rows are skipped; any other row missing means no
        # round gave a ratio, which is a failure to measure, not a pass.
        absent = numpy is None and key[2].startswith("np.")
        verdicts.append((" / ".join(key), math.nan, targets.PEER_TARGETS[key],
                         SKIPPED if absent else "MISS (no round gave a ratio)"))
    return verdicts


# --- the record ------------------------------------------------------------------

def machine():
    model = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    usable = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    return f"{os.cpu_count()} cores ({usable} usable by this process), {model}"


INPUT_LEGEND = (
    "Inputs: `small` is a 43-character ASCII sentence, `small-u` a short text of "
    "accented Latin, Greek and CJK; `1M` 10^6 characters of ASCII words, `1M-latin1`, "
    "`1M-ucs2`, `1M-ucs4` as many of words that make a string of one, two and four "
    "bytes a character. For the list functions `small` is five ints, `small-f` five "
    "floats, `1M` and `1M-f` 10^6 ints and floats (about half of them distinct).")

METHOD = (
    "Each figure is vantrel's time over the other statement's, the median over "
    "{rounds} interleaved rounds (every statement timed once a round, in rotating "
    "order, the empty loop taken off) with the interquartile range of the rounds' "
    "ratios; lower is faster. A target is judged by the median; `?` marks one whose "
    "interquartile range straddles the bound.")


def fmt(x):
    """Three significant digits, trailing zeros kept (1.00, not 1)."""
    return "n/a" if math.isnan(x) else f"{x:#.3g}"


def markdown(rows, sweep, verdicts, rounds, quick, mode):
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    lines = [f"# vantrel against its peers: time ratios, Python {cases.version_of(sys.version_info)}", ""]
    if quick:
        lines += ["QUICK RUN: small inputs (10^4 where the full run has 10^6) and few rounds, "
                  "to show that the benchmark works; these figures mean nothing.", ""]
    lines += [f"Measured {now}; Python {sys.version.split()[0]} ({platform.python_implementation()}); "
              f"{machine()}; numpy {numpy.__version__ if numpy else 'not installed'}.", "",
              METHOD.format(rounds=rounds), "", INPUT_LEGEND, "",
              "| function | input | against | vantrel / it | IQR | target |",
              "|---|---|---|---|---|---|"]
    for row in rows:
        target = f"≤ {row['target']:g}: {row['verdict']}" if "target" in row else ""
        lines.append(f"| `{row['function']}` | {row['input']} | {row['shown']} | "
                     f"{fmt(row['median'])} | {fmt(row['q1'])}–{fmt(row['q3'])} | {target} |")
    lines += ["", f"`process_list`: time per item at each size over that at {min(mode['sweep'])} "
                  "items (per round, then the median), for vantrel and for `sorted(set(d))`:", "",
              "| items | kind | vantrel | IQR | `sorted(set(d))` | IQR | target |",
              "|---|---|---|---|---|---|---|"]
    by = {(r["kind"], r["who"], r["items"]): r for r in sweep}
    for kind in SWEEP_KINDS:
        for size in mode["sweep"]:
            v, p = by[kind, "vantrel", size], by[kind, "floor", size]
            target = f"≤ {v['target']:g}: {v['verdict']}" if "target" in v else ""
            lines.append(f"| {size:,} | {kind} | {fmt(v['median'])} | {fmt(v['q1'])}–{fmt(v['q3'])} | "
                         f"{fmt(p['median'])} | {fmt(p['q1'])}–{fmt(p['q3'])} | {target} |")
    if verdicts:
        held = sum(peer_stats.holds(v[3]) for v in verdicts)
        skipped = sum(v[3] == SKIPPED for v in verdicts)
        lines += ["", "Targets: not judged (quick run)." if quick
                  else f"Targets: {held} of {len(verdicts)} hold"
                  + (f" ({skipped} skipped: numpy is not installed)." if skipped else ".")]
    return "\n".join(lines) + "\n"


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small inputs, few rounds: proves it runs")
    parser.add_argument("--allow-missed-targets", action="store_true",
                        help="record missed targets but do not fail on them")
    parser.add_argument("--rounds", type=int)
    parser.add_argument("--out", help="default: the interpreter's results directory")
    return parser.parse_args(argv)


def main(argv=None):
    args = parse_args(argv)
    validate_targets()
    mode = QUICK if args.quick else FULL
    rounds = args.rounds or mode["rounds"]
    out = args.out or cases.results_dir(cases.version_of(sys.version_info), args.quick)

    def log(what):
        print(f"peers: {what}", file=sys.stderr, flush=True)

    rows, problems = measure_cases(mode, rounds, log)
    sweep = measure_sweep(mode, rounds, log)
    verdicts = judge_rows(rows, sweep, mode, judged=not args.quick)

    text = markdown(rows, sweep, verdicts, rounds, args.quick, mode)
    print(text)
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "peers.md"), "w") as f:
        f.write(text)
    with open(os.path.join(out, "peers.json"), "w") as f:
        json.dump({"rows": rows, "sweep": sweep, "rounds": rounds, "quick": args.quick,
                   "python": sys.version, "machine": machine()}, f, indent=2)
    print(f"written: {os.path.join(out, 'peers.md')}, peers.json")

    status = 0
    for problem in problems:
        print(f"peers.py: {problem}", file=sys.stderr)
        status = 1
    missed = [v for v in verdicts if not peer_stats.holds(v[3]) and v[3] != SKIPPED]
    if missed and not args.quick:
        allowed = args.allow_missed_targets
        print(f"peers.py: {len(missed)} of {len(verdicts)} targets missed"
              + (" (allowed by --allow-missed-targets)" if allowed else ""), file=sys.stderr)
        for what, value, bound, verdict in missed:
            print(f"  {what}: {fmt(value)} against ≤ {bound:g} ({verdict})", file=sys.stderr)
        if not allowed:
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
