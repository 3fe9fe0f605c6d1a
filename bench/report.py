"""Turns bench.py's timings (and callgrind.py's counts, if present) into ratios.

Prints one table, writes it to bench/results/ratios.md and ratios.json, and
draws it as bench/results/ratios.png. Only ratios are reported, never a time.

    python bench/report.py [--quick] [--version X.Y] [--bench FILE] [--instructions FILE] [--out DIR]

The files are those of one interpreter's results directory (bench/results
for 3.12, bench/results/X.Y for another; this interpreter's by default).

Times: bench.py runs in rounds, the statements of a case next to each other
in each round. A ratio is taken within each round, from the medians of that
round's values less the empty loop, and the table gives the median over the
rounds with a 95% bootstrap interval over them. A target mark is "ok" when
the whole interval meets the target, "MISS" when none of it does, and "?"
when the interval straddles it (the run cannot tell). Instruction ratios are
exact and are marked plainly. The targets are targets.py's.
"""

import argparse
import json
import os
import random
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import cases  # noqa: E402
import targets  # noqa: E402

BOOTSTRAP_ROUNDS = 1000
MIN_ROUNDS = 5

# Each column, its title, and what targets.py compares it with (None: no target).
COLUMNS = [
    ("vs_python", "vantrel / Python", "python"),
    ("vs_floor", "vantrel / floor", "floor"),
    ("overhead", "call overhead / len's", None),
]
AGAINST = {column: against for column, _, against in COLUMNS}


def bound_for(column, name, size):
    """The target for this cell, or None."""
    return targets.bounds(name, size).get(AGAINST[column])


def all_cases():
    """Every (function, input) measured, in the tables' order."""
    return [(case, size) for case in cases.CASES for size in cases.sizes(case)]


# --- times -------------------------------------------------------------------

class Timings:
    """Each benchmark's values by round (bench.py's rounds; one round if the
    runs carry no round)."""

    def __init__(self, path):
        import pyperf
        self.rounds = {}   # name -> {round: [values]}
        for bench in pyperf.BenchmarkSuite.load(path).get_benchmarks():
            common = bench.get_metadata().get("bench_round", 0)
            by_round = self.rounds.setdefault(bench.get_name(), {})
            for run in bench.get_runs():
                if run.values:
                    k = run.get_metadata().get("bench_round", common)
                    by_round.setdefault(k, []).extend(run.values)
        self.rng = random.Random(0)

    def has(self, *names):
        return all(n in self.rounds for n in names)

    def ratio(self, expression, names):
        """The median over rounds of expression(each benchmark's median in
        that round), and a 95% bootstrap interval over the rounds."""
        common = set.intersection(*(set(self.rounds[n]) for n in names))
        per_round = []
        for k in sorted(common):
            try:
                per_round.append(expression(*[statistics.median(self.rounds[n][k]) for n in names]))
            except ZeroDivisionError:
                continue
        if not per_round:
            return float("nan"), None
        point = statistics.median(per_round)
        if len(per_round) < MIN_ROUNDS:
            return point, None   # too few rounds to say how sure it is
        draws = sorted(statistics.median(self.rng.choices(per_round, k=len(per_round)))
                       for _ in range(BOOTSTRAP_ROUNDS))
        return point, (draws[int(0.025 * (BOOTSTRAP_ROUNDS - 1))],
                       draws[int(0.975 * (BOOTSTRAP_ROUNDS - 1))])


def time_ratios(timings):
    rows = {}
    for case, size in all_cases():
        v, p = (cases.bench_name(case.name, size, x) for x in ("vantrel", "python"))
        loop = cases.loop_name(size)
        if not timings.has(v, p, loop):
            continue
        row = {"vs_python": timings.ratio(lambda v, p, e: (v - e) / (p - e), [v, p, loop])}
        f = cases.bench_name(case.name, size, "floor")
        if "floor" in cases.variants(size) and timings.has(f):
            row["vs_floor"] = timings.ratio(lambda v, f, e: (v - e) / (f - e), [v, f, loop])
            call, bare = cases.builtin_name(case.kind, "call"), cases.builtin_name(case.kind, "bare")
            if not cases.is_large(size) and timings.has(call, bare):
                row["overhead"] = timings.ratio(lambda v, f, c, b: (v - f) / (c - b),
                                                [v, f, call, bare])
        rows[(case.name, size)] = row
    return rows


# --- instruction counts ------------------------------------------------------

def instruction_ratios(counts):
    """Ratios of per-call instruction counts (already net of the loop)."""
    rows = {}
    for case, size in all_cases():
        v, p, f = (counts.get(cases.bench_name(case.name, size, x)) for x in cases.VARIANTS)
        if v is None:
            continue
        row = {"vantrel": v, "python": p, "floor": f}
        if p is not None:
            row["vs_python"] = v / p
        if f is not None:
            row["vs_floor"] = v / f
            call = counts.get(cases.builtin_name(case.kind, "call"))
            bare = counts.get(cases.builtin_name(case.kind, "bare"))
            if not cases.is_large(size) and call is not None and bare is not None:
                row["overhead"] = (v - f) / (call - bare)
        rows[(case.name, size)] = row
    return rows


# --- the table ---------------------------------------------------------------

def mark_interval(value, interval, bound):
    if bound is None:
        return ""
    if interval is None:
        return " ?"
    low, high = interval
    if high <= bound:
        return " ok"
    if low > bound:
        return " MISS"
    return " ?"


def mark_exact(value, bound):
    if bound is None:
        return ""
    return " ok" if value <= bound else " MISS"


def build_table(times, instructions):
    header = ["function", "input"]
    header += [title for _, title, _ in COLUMNS]
    if instructions:
        header += [f"Ir: {title}" for _, title, _ in COLUMNS]
        header += ["Ir/call vantrel", "Ir/call Python", "Ir/call floor"]
    lines = []
    for case, size in all_cases():
        key = (case.name, size)
        if key not in times and key not in instructions:
            continue
        cells = [case.name, size]
        for column, _, _ in COLUMNS:
            entry = times.get(key, {}).get(column)
            if entry is None:
                cells.append("")
                continue
            value, interval = entry
            bound = bound_for(column, case.name, size)
            spread = "" if interval is None else f" [{interval[0]:.3f}, {interval[1]:.3f}]"
            cells.append(f"{value:.3f}{spread}" + mark_interval(value, interval, bound))
        if instructions:
            counted = instructions.get(key, {})
            for column, _, _ in COLUMNS:
                value = counted.get(column)
                if value is None:
                    cells.append("")
                    continue
                bound = bound_for(column, case.name, size)
                cells.append(f"{value:.4f}" + mark_exact(value, bound))
            for variant in ("vantrel", "python", "floor"):
                value = counted.get(variant)
                cells.append("" if value is None else f"{value:,.0f}")
        lines.append(cells)
    return header, lines


def markdown(header, lines):
    out = ["| " + " | ".join(header) + " |",
           "|" + "|".join("---" for _ in header) + "|"]
    out += ["| " + " | ".join(cells) + " |" for cells in lines]
    return "\n".join(out)


def plain(header, lines):
    widths = [max(len(str(row[i])) for row in [header] + lines) for i in range(len(header))]
    fmt = lambda row: "  ".join(str(c).ljust(w) for c, w in zip(row, widths)).rstrip()
    return "\n".join([fmt(header), fmt(["-" * w for w in widths])] + [fmt(r) for r in lines])


LEGEND = f"""\
Ratios of one call's cost, measured in the same run; no absolute time is
reported. `vantrel / Python`: against the same function written in Python.
`vantrel / floor`: against the bare expression inline, with no call.
`call overhead / len's` (small inputs): (vantrel - floor) divided by
(`len(x)` - `x`), the overhead of the cheapest one-argument builtin call;
negative means vantrel is cheaper than the inline expression.

Time columns: a ratio per round of the run (the statements of a case are
timed next to each other in each round, from the medians of the round's
values less the empty loop), then the median over the rounds with a 95%
bootstrap interval over them; "ok" when the whole interval meets the target,
"MISS" when none of it does, "?" when it cannot tell. `Ir` columns: instructions
per call from callgrind (N against 2N calls, loop subtracted), exact.

Inputs: `small` and `large` are ASCII text and lists of ints; `-u` is text
of accented Latin, Greek and CJK words, `-f` lists of floats; `false` is the
empty list, which has no floor (the Python functions answer it before any
work).

Targets (bench/targets.py, for instruction counts; the time columns are
marked against the same bounds): the cases that file names have their own
bounds, marked in their cells; every other case: vantrel / Python <=
{targets.DEFAULT_PYTHON:g}, and vantrel / floor <= {targets.DEFAULT_LARGE_FLOOR:g} on large inputs.
The call overhead has no target.
"""


# --- the chart ---------------------------------------------------------------

def draw(times, instructions, path, version):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.ticker import FuncFormatter

    every = [(case.name, size) for case, size in all_cases()]
    floored = [(case.name, size) for case, size in all_cases() if "floor" in cases.variants(size)]
    panels = [
        ("vs_python", "vantrel / Python function", every),
        ("vs_floor", "vantrel / floor (inline expression)", floored),
        ("overhead", "call overhead / len's (small inputs)",
         [key for key in floored if not cases.is_large(key[1])]),
    ]
    fig, axes = plt.subplots(1, 3, figsize=(17, 2.5 + 0.3 * len(every)),
                             constrained_layout=True)
    height = 0.38
    for ax, (column, title, keys) in zip(axes, panels):
        ys = list(range(len(keys)))[::-1]
        bars = [("time", "#4878a8", height / 2, [], [])]
        if instructions:
            bars.append(("instructions", "#e8a33c", -height / 2, [], []))
        for key in keys:
            entry = times.get(key, {}).get(column)
            value, interval = entry if entry else (float("nan"), None)
            low, high = interval or (value, value)
            bars[0][3].append(value)
            bars[0][4].append((value - low, high - value))
            if instructions:
                bars[1][3].append(instructions.get(key, {}).get(column, float("nan")))
                bars[1][4].append((0, 0))
        for label, color, offset, values, errors in bars:
            at = [y + offset for y in ys]
            ax.barh(at, values, height, color=color,
                    xerr=list(zip(*errors)) if label == "time" else None,
                    capsize=2, error_kw={"elinewidth": 0.8})
            for y, value, (down, up) in zip(at, values, errors):
                if value != value:  # NaN: not measured
                    continue
                end = value + up if value >= 0 else value - down  # past the error bar
                ax.annotate(f"{value:.2f}", (end, y),
                            xytext=(4 if value >= 0 else -4, 0), textcoords="offset points",
                            va="center", fontsize=7, ha="left" if value >= 0 else "right")
        if column == "overhead":
            # Differences of small costs spread widely: linear near the target,
            # logarithmic beyond it.
            ax.set_xscale("symlog", linthresh=2)
            ends = [v - d for _, _, _, vs, es in bars for v, (d, u) in zip(vs, es) if v == v]
            ends += [v + u for _, _, _, vs, es in bars for v, (d, u) in zip(vs, es) if v == v]
            low, high = min(ends + [-1.0]), max(ends + [2.0])
            ax.set_xlim(low * 3 if low < -2 else -4, high * 3 if high > 2 else 4)  # room for labels
            ticks = [t for t in (-100, -20, -5, -1, 0, 1, 5, 20, 100) if low * 3 <= t <= high * 3]
            ax.set_xticks(ticks)
            ax.xaxis.set_major_formatter(FuncFormatter(lambda x, _: f"{x:g}"))
        ax.set_yticks(ys)
        ax.set_yticklabels([f"{name} ({size})" for name, size in keys], fontsize=9)
        ax.set_title(title, fontsize=11)
        ax.axvline(1.0, color="black", linewidth=0.8)
        ax.axvline(0.0, color="grey", linewidth=0.5)
        for y, key in zip(ys, keys):
            bound = bound_for(column, *key)
            if bound is not None:
                ax.plot([bound, bound], [y - 0.48, y + 0.48], color="#c0392b", linewidth=2)
        if column != "overhead":
            ax.margins(x=0.12)
        ax.grid(axis="x", alpha=0.3)
    handles = [plt.Rectangle((0, 0), 1, 1, color="#4878a8"),
               plt.Line2D([], [], color="#c0392b", linewidth=2)]
    names = ["time (pyperf, median over rounds, 95% interval)", "target (at most)"]
    if instructions:
        handles.insert(1, plt.Rectangle((0, 0), 1, 1, color="#e8a33c"))
        names.insert(1, "instructions (callgrind)")
    fig.legend(handles, names, loc="outside lower center", ncol=len(names), fontsize=9)
    fig.suptitle(f"vantrel on Python {version}: the cost of one call as a ratio, lower is "
                 "faster (all figures of one run)", fontsize=13)
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true",
                        help="report the quick run's files (quick/ in the results directory)")
    parser.add_argument("--version", default=cases.version_of(sys.version_info),
                        help="X.Y: whose results directory (default: this interpreter's)")
    parser.add_argument("--bench", help="pyperf JSON (default: bench.json in the results)")
    parser.add_argument("--instructions", help="callgrind.py's JSON (default: instructions.json there)")
    parser.add_argument("--out", help="directory for ratios.md/.json/.png (default: the results)")
    parser.add_argument("--no-chart", action="store_true")
    args = parser.parse_args(argv)
    results = cases.results_dir(args.version, args.quick)
    args.bench = args.bench or os.path.join(results, "bench.json")
    args.instructions = args.instructions or os.path.join(results, "instructions.json")
    args.out = args.out or results

    times = time_ratios(Timings(args.bench)) if os.path.exists(args.bench) else {}
    instructions = {}
    if os.path.exists(args.instructions):
        with open(args.instructions) as f:
            instructions = instruction_ratios(json.load(f)["per_call"])
    if not times and not instructions:
        sys.exit(f"nothing to report: neither {args.bench} nor {args.instructions} exists")

    header, lines = build_table(times, instructions)
    banner = ("QUICK RUN: every statement ran about once, to show that the suite works; "
              "these figures mean nothing.\n\n" if args.quick else "")
    print(banner + plain(header, lines))

    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "ratios.md"), "w") as f:
        f.write(f"# vantrel: ratios, Python {args.version}\n\n" + banner + LEGEND + "\n" + markdown(header, lines) + "\n")
    serial = {
        f"{name}/{size}": {
            "time": {column: {"ratio": value, "interval": interval and list(interval)}
                     for column, (value, interval) in times.get((name, size), {}).items()},
            "instructions": instructions.get((name, size), {}),
        }
        for name, size in sorted(set(times) | set(instructions))
    }
    with open(os.path.join(args.out, "ratios.json"), "w") as f:
        json.dump(serial, f, indent=2, sort_keys=True)
    if not args.no_chart:
        draw(times, instructions, os.path.join(args.out, "ratios.png"), args.version)
    print(f"\nwritten: {os.path.join(args.out, 'ratios.md')}, ratios.json"
          + ("" if args.no_chart else ", ratios.png"))


if __name__ == "__main__":
    main()
