"""Line and branch coverage of src/ from a coverage run's gcov data.

    python tools/coverage/report.py BUILD_DIR [--json OUT]

Reads the data with gcovr and prints, per file of src/, the lines run and
the branches taken, then every line not run and every branch not taken with
its source line. Template instances and the two libraries (each has its own
copy of the frame) are merged: a line ran if any copy ran it, a branch was
taken if any copy took it.

A line whose source carries a comment "// unreachable..." says why its
untaken branches cannot be taken (and, if it never runs, why it cannot):
they are listed apart, with the comment, and left out of the "runnable"
figures; the raw figures count everything. A marked line that leaves
nothing to excuse is wrong, and the report fails (exit 1) naming it: one
without branches that ran, or one that ran and took every branch.
"""

import argparse
import collections
import json
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MARKER = re.compile(r"// unreachable\b")


def gcovr_json(build_dir):
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "coverage.json")
        gcovr = os.path.join(os.path.dirname(sys.executable), "gcovr")
        subprocess.run(
            [gcovr, "--root", ROOT, "--filter", os.path.join(ROOT, "src") + "/",
             # branches the compiler adds where no source decides anything
             "--exclude-unreachable-branches", "--exclude-throw-branches",
             "--json", out, build_dir],
            check=True,
        )
        with open(out) as f:
            return json.load(f)


def merge(data):
    """{file: {line: (count, [taken per branch])}}, merged over copies."""
    files = {}
    for entry in data["files"]:
        lines = files.setdefault(entry["file"], {})
        # per line: the branch lists of each function (copy) that has it
        per_line = collections.defaultdict(list)
        for line in entry["lines"]:
            number = line["line_number"]
            count, _ = lines.get(number, (0, []))
            lines[number] = (count + line["count"], [])
            if line["branches"]:
                per_line[number].append([b["count"] > 0 for b in line["branches"]])
        for number, copies in per_line.items():
            width = max(len(c) for c in copies)
            taken = [any(i < len(c) and c[i] for c in copies) for i in range(width)]
            lines[number] = (lines[number][0], taken)
    return files


def source_lines(path):
    with open(os.path.join(ROOT, path)) as f:
        return f.read().splitlines()


def judge(files):
    """Per file its figures, and the lines not run or not taken: unmarked,
    marked (excused), and marked but run or taken (the marker is wrong)."""
    rows, missing, excluded, refuted = [], [], [], []
    for path in sorted(files):
        text = source_lines(path)
        figures = collections.Counter()
        for number, (count, taken) in sorted(files[path].items()):
            source = text[number - 1]
            marked = MARKER.search(source) is not None
            figures["lines"] += 1
            figures["lines run"] += count > 0
            if count == 0:
                (excluded if marked else missing).append((path, number, "line not run", source))
            # a marked line that never ran is one that cannot run
            figures["runnable lines"] += not (marked and count == 0)
            figures["runnable lines run"] += count > 0
            untaken = [i for i, t in enumerate(taken) if not t]
            figures["branches"] += len(taken)
            figures["branches taken"] += len(taken) - len(untaken)
            figures["runnable branches"] += len(taken) - (len(untaken) if marked else 0)
            figures["runnable branches taken"] += len(taken) - len(untaken)
            if untaken and count > 0:
                what = f"branch {', '.join(map(str, untaken))} of {len(taken)} not taken"
                (excluded if marked else missing).append((path, number, what, source))
            if marked and count > 0 and not untaken:
                what = (f"marked unreachable, but all {len(taken)} branches were taken" if taken
                        else "marked unreachable, but it ran")
                refuted.append((path, number, what, source))
        rows.append((path, figures))
    return rows, missing, excluded, refuted


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build_dir")
    parser.add_argument("--json", help="also write the figures here")
    args = parser.parse_args()

    rows, missing, excluded, refuted = judge(merge(gcovr_json(args.build_dir)))
    totals = collections.Counter()
    for _, figures in rows:
        totals.update(figures)
    rows.append(("TOTAL", totals))

    def pct(a, b):
        return f"{100 * a / b:5.1f}%" if b else "    -"

    print(f"{'file':28} {'lines':>15} {'branches':>15}   {'runnable lines':>16} {'runnable branches':>18}")
    for path, f in rows:
        print(f"{path:28} {f['lines run']:4}/{f['lines']:<4} {pct(f['lines run'], f['lines'])}"
              f" {f['branches taken']:4}/{f['branches']:<4} {pct(f['branches taken'], f['branches'])}"
              f"   {f['runnable lines run']:4}/{f['runnable lines']:<4} {pct(f['runnable lines run'], f['runnable lines'])}"
              f"  {f['runnable branches taken']:4}/{f['runnable branches']:<4} {pct(f['runnable branches taken'], f['runnable branches'])}")
    for title, items in (("Not run or not taken:", missing), ("Unreachable (their comments say why):", excluded),
                         ("Marked unreachable, but run or taken (FAIL):", refuted)):
        print(f"\n{title} {len(items)}")
        for path, number, what, source in items:
            print(f"  {path}:{number}: {what}: {source.strip()}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({path: dict(figures) for path, figures in rows}, f, indent=1)
    if refuted:
        for path, number, what, _ in refuted:
            print(f"report.py: {path}:{number}: {what}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
